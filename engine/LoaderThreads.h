#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace QM
{
    // A bounded set of helper threads for the bulk work of a matrix load (spreading the
    // file into the cells, transforming the partitions). They live as long as the object,
    // which the loading thread creates for one load; the engines' workers are never used.
    class LoaderThreads
    {
    public:
        // job (index, slot): slot is 0 .. slots() - 1, one per thread, for per-thread scratch.
        using Job = std::function<void (int index, int slot)>;

        explicit LoaderThreads (int helperCount = defaultHelperCount());
        ~LoaderThreads();
        LoaderThreads (const LoaderThreads&) = delete;
        LoaderThreads& operator= (const LoaderThreads&) = delete;

        // Runs job for every index in [0, count), the calling thread helping; returns when done.
        void run (int count, Job job);

        // The same on the helpers alone, so that the caller can do other work meanwhile;
        // finish() waits for it. One batch at a time.
        void start (int count, Job job);
        void finish();

        // Scratch slots a job may be handed: one per helper and one for the caller.
        int slots() const noexcept { return static_cast<int> (helpers.size()) + 1; }

        // One thread fewer than the machine has (the loading thread is the last), at most 7.
        static int defaultHelperCount();

    private:
        void helperLoop (int slot);
        void runClaims (int slot);

        std::mutex lock;
        std::condition_variable wake, done;
        std::uint64_t batch = 0; // bumped by every start
        Job job;
        int count = 0;
        int next = 0;           // next index to claim
        int unfinished = 0;     // indices claimed or unclaimed that have not completed
        bool quitting = false;
        std::vector<std::thread> helpers;
    };
}
