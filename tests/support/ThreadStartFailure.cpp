/*
 * Replaces pthread_create so tests can make thread starts fail: while armed, each call uses up one
 * allowance, and once none are left it counts a refusal and returns EAGAIN instead of calling the
 * real function.
 */
#include "support/ThreadStartFailure.h"

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <pthread.h>

namespace
{
    std::atomic<bool> armed { false };
    std::atomic<int> allowedLeft { 0 };
    std::atomic<int> refusedCount { 0 };

    using CreateFunction = int (*) (pthread_t*, const pthread_attr_t*, void* (*) (void*), void*);
}

extern "C" int pthread_create (pthread_t* thread, const pthread_attr_t* attributes, void* (*body) (void*), void* argument)
{
    // Looked up once, on the first call, as the next definition after this one.
    static const auto real = reinterpret_cast<CreateFunction> (dlsym (RTLD_NEXT, "pthread_create"));
    if (armed.load() && allowedLeft.fetch_sub (1) <= 0)
    {
        refusedCount.fetch_add (1);
        return EAGAIN;
    }
    return real (thread, attributes, body, argument);
}

namespace QM::Test
{
ThreadStartFailure::ThreadStartFailure (int allowed)
{
    allowedLeft = allowed;
    refusedCount = 0;
    // Armed last, so the counters are already set when calls begin checking them.
    armed = true;
}

ThreadStartFailure::~ThreadStartFailure() { armed = false; }
int ThreadStartFailure::refused() const { return refusedCount.load(); }
}
