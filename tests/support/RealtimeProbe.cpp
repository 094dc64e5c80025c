#include "support/RealtimeProbe.h"

#include <cerrno>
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

   #if defined(__SANITIZE_ADDRESS__)
    constexpr bool mallocCounts = false;
   #else
    constexpr bool mallocCounts = true; // operator new then counts through malloc below
   #endif

    void* countedAllocation (std::size_t size, std::size_t alignment = 0)
    {
        if (armed && ! mallocCounts)
            ++allocationCount;
        return alignment > alignof (std::max_align_t) ? std::aligned_alloc (alignment, (size + alignment - 1) / alignment * alignment)
                                                      : std::malloc (size == 0 ? 1 : size);
    }

    void* throwingAllocation (std::size_t size, std::size_t alignment = 0)
    {
        if (void* p = countedAllocation (size, alignment))
            return p;
        throw std::bad_alloc();
    }
}

void* operator new (std::size_t size) { return throwingAllocation (size); }
void* operator new[] (std::size_t size) { return throwingAllocation (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation (size); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation (size); }
void* operator new (std::size_t size, std::align_val_t a) { return throwingAllocation (size, static_cast<std::size_t> (a)); }
void* operator new[] (std::size_t size, std::align_val_t a) { return throwingAllocation (size, static_cast<std::size_t> (a)); }
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }

#if ! defined(__SANITIZE_ADDRESS__) && ! defined(__SANITIZE_THREAD__)
extern "C"
{
    void* __libc_malloc (std::size_t);
    void* __libc_calloc (std::size_t, std::size_t);
    void* __libc_realloc (void*, std::size_t);
    void* __libc_memalign (std::size_t, std::size_t);

    void* malloc (std::size_t size)
    {
        if (armed)
            ++allocationCount;
        return __libc_malloc (size);
    }
    void* calloc (std::size_t n, std::size_t size)
    {
        if (armed)
            ++allocationCount;
        return __libc_calloc (n, size);
    }
    void* realloc (void* p, std::size_t size)
    {
        if (armed)
            ++allocationCount;
        return __libc_realloc (p, size);
    }
    void* aligned_alloc (std::size_t alignment, std::size_t size)
    {
        if (armed)
            ++allocationCount;
        return __libc_memalign (alignment, size);
    }
    int posix_memalign (void** out, std::size_t alignment, std::size_t size)
    {
        if (armed)
            ++allocationCount;
        *out = __libc_memalign (alignment, size);
        return *out != nullptr ? 0 : ENOMEM;
    }
}
#endif

#if ! defined(__SANITIZE_THREAD__)
 #define QM_COUNT_LOCKS 1
namespace
{
    template <typename Function>
    Function realFunction (const char* name) { return reinterpret_cast<Function> (dlsym (RTLD_NEXT, name)); }
}

extern "C"
{
    int pthread_mutex_lock (pthread_mutex_t* m)
    {
        static const auto real = realFunction<int (*) (pthread_mutex_t*)> ("pthread_mutex_lock");
        if (armed)
            ++lockCount;
        return real (m);
    }
    int pthread_mutex_trylock (pthread_mutex_t* m)
    {
        static const auto real = realFunction<int (*) (pthread_mutex_t*)> ("pthread_mutex_trylock");
        if (armed)
            ++lockCount;
        return real (m);
    }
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
void RealtimeProbe::arm() { armed = true; }
void RealtimeProbe::disarm() { armed = false; }
long RealtimeProbe::allocations() const { return allocationCount; }
long RealtimeProbe::locks() const { return lockCount; }
bool RealtimeProbe::countsLocks() { return QM_COUNT_LOCKS != 0; }
}
