#pragma once

// Counts heap allocations and mutex acquisitions made by the calling thread while a
// probe is armed: the audio thread must make none.
namespace QM::Test
{
    struct RealtimeProbe
    {
        RealtimeProbe();
        ~RealtimeProbe();
        RealtimeProbe (const RealtimeProbe&) = delete;
        RealtimeProbe& operator= (const RealtimeProbe&) = delete;

        long allocations() const;
        long locks() const;
        static bool countsLocks(); // false where a sanitizer owns the mutex functions
    };
}
