#pragma once

// Counts heap allocations and mutex acquisitions made by the calling thread while a
// probe is armed: the audio thread must make none. Linking this file replaces the global
// operator new/delete, the malloc family (except under AddressSanitizer, which owns it)
// and the pthread mutex lock functions (except under ThreadSanitizer).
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
    };
}
