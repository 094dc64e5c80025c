#pragma once

namespace QM::Test
{
    // While one exists, thread creation in this process succeeds `allowed` more times and
    // then fails with EAGAIN, as when the system runs out of threads. Linking this file
    // replaces pthread_create; without a live object it only passes calls on.
    struct ThreadStartFailure
    {
        explicit ThreadStartFailure (int allowed);
        ~ThreadStartFailure();
        ThreadStartFailure (const ThreadStartFailure&) = delete;
        ThreadStartFailure& operator= (const ThreadStartFailure&) = delete;

        int refused() const; // creations refused so far
    };
}
