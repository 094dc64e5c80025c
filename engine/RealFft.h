#pragma once

#include <fftw3.h>

namespace QM
{
    // One real FFT of size N without normalisation: inverse (forward (x)) == N * x.
    // Spectra use the packed layout: float 0 = DC, float 1 = Nyquist, then re/im pairs.
    // Set-up and release run off the audio thread; forward and inverse may run on any
    // thread, but one object is used by one thread at a time (its work buffer is scratch).
    class RealFft
    {
    public:
        RealFft() = default;
        ~RealFft();
        RealFft (const RealFft&) = delete;
        RealFft& operator= (const RealFft&) = delete;

        // Sets up the power of two nearest to n (1536 -> 2048); size stays 0 if that fails.
        void init (int n);
        void forward (const float* samples, float* spectrum) const noexcept;
        void inverse (const float* spectrum, float* samples) const noexcept;
        void release();

        int size = 0;

        // Planner rigour for every later init of the process (FFTW_ESTIMATE by default).
        static void setPlannerFlags (unsigned flags);
        static unsigned plannerFlags();

    private:
        void executeInverse (float* samples) const noexcept; // from the FFTW bins in workBuffer

        fftwf_plan forwardPlan = nullptr;
        fftwf_plan inversePlan = nullptr;
        float* workBuffer = nullptr;     // N + 2 floats: the N/2 + 1 complex bins FFTW uses
        float* alignedSamples = nullptr; // N floats, for callers whose buffers are not SIMD-aligned
    };
}
