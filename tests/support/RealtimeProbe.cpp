#include "support/RealtimeProbe.h"

#include <cstddef>
#include <cstdlib>
#include <dlfcn.h>
#include <new>
#include <pthread.h>

namespace
{
    thread_local bool armed = false;
    thread_local long allocationCount = 0;
    thread_local long lockCount = 0;

    void* countedAllocation (std::size_t size, std::size_t alignment = 0)
    {
        if (armed)
            ++allocationCount;
        void* p = alignment > alignof (std::max_align_t) ? std::aligned_alloc (alignment, (size + alignment - 1) / alignment * alignment)
                                                         : std::malloc (size == 0 ? 1 : size);
        if (p == nullptr)
            throw std::bad_alloc();
        return p;
    }
}

void* operator new (std::size_t size) { return countedAllocation (size); }
void* operator new[] (std::size_t size) { return countedAllocation (size); }
void* operator new (std::size_t size, std::align_val_t a) { return countedAllocation (size, static_cast<std::size_t> (a)); }
void* operator new[] (std::size_t size, std::align_val_t a) { return countedAllocation (size, static_cast<std::size_t> (a)); }
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }

#if ! defined(__SANITIZE_THREAD__)
 #define QM_COUNT_LOCKS 1
extern "C" int pthread_mutex_lock (pthread_mutex_t* m)
{
    using Lock = int (*) (pthread_mutex_t*);
    static const Lock real = reinterpret_cast<Lock> (dlsym (RTLD_NEXT, "pthread_mutex_lock"));
    if (armed)
        ++lockCount;
    return real (m);
}
#else
 #define QM_COUNT_LOCKS 0
#endif

namespace QM::Test
{
RealtimeProbe::RealtimeProbe()
{
    allocationCount = 0;
    lockCount = 0;
    armed = true;
}

RealtimeProbe::~RealtimeProbe() { armed = false; }

long RealtimeProbe::allocations() const { return allocationCount; }
long RealtimeProbe::locks() const { return lockCount; }
bool RealtimeProbe::countsLocks() { return QM_COUNT_LOCKS != 0; }
}
