/*
 * Implements RealtimeProbe by counting, per thread, each heap allocation and mutex lock taken
 * while armed. Sanitizer builds count allocations through the sanitizer's malloc hook. Other
 * builds count them through replacement definitions of the malloc family, which forward to glibc's
 * internal allocators. Locks are counted by wrapping pthread_mutex_lock and trylock, except under
 * ThreadSanitizer. The probe's methods only flip the armed flag and read or clear the counters.
 */
#include "support/RealtimeProbe.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <dlfcn.h>
#include <pthread.h>

namespace
{
    // thread_local keeps other threads' allocations and locks out of the calling thread's counts.
    thread_local bool armed = false;
    thread_local long allocationCount = 0;
    thread_local long lockCount = 0;

    void countAllocation() noexcept
    {
        if (armed)
            ++allocationCount;
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer owns the malloc family; its hook sees every user allocation, whatever
// function made it.
extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*) (const volatile void*, std::size_t),
                                                          void (*) (const volatile void*));
namespace
{
    void allocationHook (const volatile void*, std::size_t) { countAllocation(); }
    // Frees are not counted, so this hook does nothing.
    void releaseHook (const volatile void*) {}
    [[maybe_unused]] const int hookInstalled = __sanitizer_install_malloc_and_free_hooks (allocationHook, releaseHook); // both or none
}
#else
// operator new and the C++ library's aligned new come here too.
extern "C"
{
    void* __libc_malloc (std::size_t);
    void* __libc_calloc (std::size_t, std::size_t);
    void* __libc_realloc (void*, std::size_t);
    void* __libc_memalign (std::size_t, std::size_t);

    void* malloc (std::size_t size)
    {
        countAllocation();
        return __libc_malloc (size);
    }
    void* calloc (std::size_t n, std::size_t size)
    {
        countAllocation();
        return __libc_calloc (n, size);
    }
    void* realloc (void* p, std::size_t size)
    {
        countAllocation();
        return __libc_realloc (p, size);
    }
    void* memalign (std::size_t alignment, std::size_t size)
    {
        countAllocation();
        return __libc_memalign (alignment, size);
    }
    void* aligned_alloc (std::size_t alignment, std::size_t size)
    {
        countAllocation();
        return __libc_memalign (alignment, size);
    }
    int posix_memalign (void** out, std::size_t alignment, std::size_t size)
    {
        countAllocation();
        *out = __libc_memalign (alignment, size);
        // Reports failure through the return value, as posix_memalign must, rather than through
        // errno.
        return *out != nullptr ? 0 : ENOMEM;
    }
}
#endif

#if ! defined(__SANITIZE_THREAD__)
 #define QM_COUNT_LOCKS 1
namespace
{
    // RTLD_NEXT finds the next definition after this object, which is the library's own, so the
    // wrappers can forward to it.
    template <typename Function>
    Function realFunction (const char* name) { return reinterpret_cast<Function> (dlsym (RTLD_NEXT, name)); }
}

extern "C"
{
    int pthread_mutex_lock (pthread_mutex_t* m)
    {
        // Resolved once, on the first call, into a function-local static.
        static const auto real = realFunction<int (*) (pthread_mutex_t*)> ("pthread_mutex_lock");
        if (armed)
            ++lockCount;
        return real (m);
    }
    int pthread_mutex_trylock (pthread_mutex_t* m)
    {
        static const auto real = realFunction<int (*) (pthread_mutex_t*)> ("pthread_mutex_trylock");
        // A trylock is counted as an attempt whether or not it gets the mutex.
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
    // Counts are cleared before arming, so nothing from before the probe shows up.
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

bool RealtimeProbe::countsAlignedAllocations()
{
   #if defined(__SANITIZE_THREAD__)
    return false;
   #else
    return true;
   #endif
}
}
