#pragma once

#include "engine/Arrays.h"
#include "engine/ComplexVector.h"
#include "engine/EngineLimits.h"
#include "engine/RealFft.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

namespace QM
{
    class FilterMT;
    class FilterWorkerPool;

    // What one thread needs to run the kernels: its own inverse transform with its work
    // buffer, and the transform's output (the overlap-save half is kept).
    struct KernelScratch
    {
        void setup (int fftSize);
        void release();

        // Spectrum products computed with this scratch (what a cycle costs, for the benches
        // and tests); written by its own thread only.
        void countProducts (int n) noexcept { products.fetch_add (n, std::memory_order_relaxed); }
        std::int64_t productsSoFar() const noexcept { return products.load (std::memory_order_relaxed); }

        RealFft fft;
        ArrayOf<float> inverseBuffer;
        std::array<const float*, maxEngineChannels> termInputs {}; // the input spectra of one partition's products

    private:
        std::atomic<std::int64_t> products { 0 };
    };

    // One worker thread of an engine's pool. Between cycles it sleeps on the pool's wake
    // counter; woken, it claims outputs until none is left (FilterWorkerPool::runClaims).
    class FilterWorker : public juce::Thread
    {
    public:
        FilterWorker();
        ~FilterWorker() override;

        void reset();
        void setup();
        void run() override;

        int number = 0;
        FilterMT* owner = nullptr;
        FilterWorkerPool* pool = nullptr;
        KernelScratch scratch;
        std::atomic<bool> busy { false }; // inside the claims of a cycle
        std::uint32_t wakeSeen = 0; // the pool's wake count when the thread was started
        std::atomic<bool> ready { false }; // started and about to wait for its first cycle

        // Process-wide count of workers ever constructed (the suffix of the thread name).
        static int workersCreated() noexcept;

    private:
        void followCaller (bool realtimeCaller);
        std::optional<bool> followsRealtime; // the scheduling class taken; the worker's own thread
    };
}
