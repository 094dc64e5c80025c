#pragma once

// Counts heap allocations and mutex acquisitions made by the calling thread while a
// probe is armed: the audio thread must make none. Allocations are counted on every path
// into the heap (operator new, malloc, calloc, realloc, aligned_alloc, posix_memalign,
// memalign, and so the kit's aligned allocator and FFTW's) in every build: through the
// sanitizer's allocation hook under AddressSanitizer, by replacing the malloc family in
// plain builds. ThreadSanitizer's hook misses the aligned allocations (aligned_alloc,
// posix_memalign, memalign); it sees the rest. Linking this file also replaces the pthread mutex lock
// functions to count locks, except under ThreadSanitizer, which owns them.
namespace QM::Test
{
    struct RealtimeProbe
    {
        RealtimeProbe();  // armed, counts at zero
        ~RealtimeProbe();
        RealtimeProbe (const RealtimeProbe&) = delete;
        RealtimeProbe& operator= (const RealtimeProbe&) = delete;

        void arm();      // counts go on from where they were
        void disarm();

        long allocations() const;
        long locks() const;
        static bool countsLocks(); // false where a sanitizer owns the mutex functions
        static bool countsAlignedAllocations(); // false under ThreadSanitizer
    };
}
