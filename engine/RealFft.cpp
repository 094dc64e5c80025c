#include "engine/RealFft.h"

#include "engine/SignalKit.h"

#include <atomic>
#include <cmath>
#include <mutex>

namespace QM
{
namespace
{
    // FFTW's planner is not thread-safe; executing existing plans is. The library is shared
    // with every other user of it in the host process, which our mutex does not cover: FFTW
    // serialises its own planner once told to, before the first plan.
    std::mutex& plannerMutex()
    {
        static const bool plannerShared = []
        {
            fftwf_make_planner_thread_safe();
            return true;
        }();
        static std::mutex m;
        (void) plannerShared;
        return m;
    }

    // ESTIMATE: measured as fast as MEASURE at 1024..16384, plans in ~2 ms instead of
    // 0.25..0.8 s, and picks the same algorithm every time (bit-identical runs).
    std::atomic<unsigned> plannerFlagsSetting { FFTW_ESTIMATE };

    bool isSimdAligned (const void* p) { return fftwf_alignment_of (const_cast<float*> (static_cast<const float*> (p))) == 0; }
}

void RealFft::setPlannerFlags (unsigned flags) { plannerFlagsSetting = flags; }
unsigned RealFft::plannerFlags() { return plannerFlagsSetting; }

RealFft::~RealFft() { release(); }

void RealFft::release()
{
    {
        const std::lock_guard<std::mutex> lock (plannerMutex());
        if (forwardPlan != nullptr)
            fftwf_destroy_plan (forwardPlan);
        if (inversePlan != nullptr)
            fftwf_destroy_plan (inversePlan);
    }
    forwardPlan = inversePlan = nullptr;
    Kit::freeFloats (workBuffer);
    Kit::freeFloats (alignedSamples);
    workBuffer = alignedSamples = nullptr;
    size = 0;
}

void RealFft::init (int n)
{
    release();
    if (n < 2)
        return;

    const int order = static_cast<int> (std::log (static_cast<double> (n)) / std::log (2.0) + 0.5);
    if (order < 1 || order > 24)
        return;
    const int newSize = 1 << order;

    workBuffer = Kit::allocateFloats (newSize + 2);
    alignedSamples = Kit::allocateFloats (newSize);
    if (workBuffer == nullptr || alignedSamples == nullptr)
    {
        release();
        return;
    }
    // Resident before any transform: the first one may run inside an audio cycle.
    Kit::zero (workBuffer, newSize + 2);
    Kit::zero (alignedSamples, newSize);

    {
        const std::lock_guard<std::mutex> lock (plannerMutex());
        const unsigned flags = plannerFlagsSetting.load();
        auto* bins = reinterpret_cast<fftwf_complex*> (workBuffer);
        forwardPlan = fftwf_plan_dft_r2c_1d (newSize, alignedSamples, bins, flags);
        inversePlan = fftwf_plan_dft_c2r_1d (newSize, bins, alignedSamples, flags);
    }

    if (forwardPlan == nullptr || inversePlan == nullptr)
    {
        release();
        return;
    }
    size = newSize;
}

void RealFft::forward (const float* samples, float* spectrum) const noexcept
{
    if (size == 0)
        return;

    const float* in = samples;
    if (! isSimdAligned (samples))
    {
        Kit::copy (samples, alignedSamples, size);
        in = alignedSamples;
    }
    fftwf_execute_dft_r2c (forwardPlan, const_cast<float*> (in), reinterpret_cast<fftwf_complex*> (workBuffer));

    // FFTW's bins 0..N/2 -> packed: DC and Nyquist real parts first, then bins 1..N/2-1.
    spectrum[0] = workBuffer[0];
    spectrum[1] = workBuffer[size];
    Kit::copy (workBuffer + 2, spectrum + 2, size - 2);
}

void RealFft::inverse (const float* spectrum, float* samples) const noexcept
{
    if (size == 0)
        return;

    workBuffer[0] = spectrum[0];
    Kit::copy (spectrum + 2, workBuffer + 2, size - 2);
    workBuffer[size] = spectrum[1];
    executeInverse (samples);
}

void RealFft::executeInverse (float* samples) const noexcept
{
    workBuffer[1] = 0.0f;
    workBuffer[size + 1] = 0.0f;

    auto* bins = reinterpret_cast<fftwf_complex*> (workBuffer);
    if (isSimdAligned (samples))
    {
        fftwf_execute_dft_c2r (inversePlan, bins, samples);
    }
    else
    {
        fftwf_execute_dft_c2r (inversePlan, bins, alignedSamples);
        Kit::copy (alignedSamples, samples, size);
    }
}
}
