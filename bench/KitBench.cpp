// Micro-benchmarks of the signal-processing kit.
//
//   quillmere-kit-bench                       the AVX2/FMA variant (on CPUs that have it)
//   QM_BASELINE_ONLY=1 quillmere-kit-bench    the baseline x86-64 variant
//
// Transform and planning benchmarks take the FFT size and the planner rigour
// (measure = 0: FFTW_ESTIMATE, 1: FFTW_MEASURE).

#include "engine/Arrays.h"
#include "engine/RealFft.h"
#include "engine/SignalKit.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <memory>
#include <random>
#include <vector>

namespace QM
{
namespace
{
    // A fixed seed gives the same samples every run, so timings compare across runs and variants.
    void fillRandom (float* dst, int n, unsigned seed)
    {
        std::mt19937 rng (seed);
        std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
        for (int i = 0; i < n; ++i)
            dst[i] = dist (rng);
    }

    // Any nonzero second argument selects FFTW_MEASURE.
    unsigned plannerFlagsFor (int64_t measure) { return measure != 0 ? FFTW_MEASURE : FFTW_ESTIMATE; }

    // Registers ten cases, five sizes from 1024 to 16384 for each planner rigour, named so the
    // report shows N and measure.
    void fftArguments (benchmark::internal::Benchmark* b)
    {
        b->ArgNames ({ "N", "measure" });
        for (const int measure : { 0, 1 })
            for (const int n : { 1024, 2048, 4096, 8192, 16384 })
                b->Args ({ n, measure });
        b->Unit (benchmark::kMicrosecond);
    }

    //==============================================================================
    void forwardTransform (benchmark::State& state)
    {
        const int n = (int) state.range (0);
        // The planner flags are set through a static call before every transform is set up,
        // because an earlier case may have left the other rigour in place.
        RealFft::setPlannerFlags (plannerFlagsFor (state.range (1)));
        RealFft fft;
        fft.init (n);
        ArrayOf<float> x (n), spectrum (n);
        fillRandom (x.data, n, 1);

        for (auto _ : state)
        {
            fft.forward (x.data, spectrum.data);
            // DoNotOptimize and ClobberMemory stop the compiler from dropping the transform as
            // unused work.
            benchmark::DoNotOptimize (spectrum.data);
            benchmark::ClobberMemory();
        }
        // One item is one transform, so the reported rate is transforms per second.
        state.SetItemsProcessed (state.iterations());
    }

    void inverseTransform (benchmark::State& state)
    {
        const int n = (int) state.range (0);
        RealFft::setPlannerFlags (plannerFlagsFor (state.range (1)));
        RealFft fft;
        fft.init (n);
        ArrayOf<float> x (n), spectrum (n), y (n);
        fillRandom (x.data, n, 2);
        // The inverse input is a real spectrum from a forward pass, not arbitrary floats.
        fft.forward (x.data, spectrum.data);

        for (auto _ : state)
        {
            fft.inverse (spectrum.data, y.data);
            benchmark::DoNotOptimize (y.data);
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed (state.iterations());
    }

    // Set-up of one transform (forward and inverse plan) with FFTW's wisdom forgotten
    // first: what the first set-up of a size in a process costs.
    void planFirst (benchmark::State& state)
    {
        const int n = (int) state.range (0);
        RealFft::setPlannerFlags (plannerFlagsFor (state.range (1)));
        for (auto _ : state)
        {
            // Forgetting wisdom and constructing the object are kept outside the timing, so only
            // init(), the planning, is measured.
            state.PauseTiming();
            fftwf_forget_wisdom();
            RealFft fft;
            state.ResumeTiming();

            fft.init (n);
            benchmark::DoNotOptimize (fft.size);

            // The plans are released outside the timing too, so the next iteration starts from
            // nothing and its cost is not counted.
            state.PauseTiming();
            fft.release();
            state.ResumeTiming();
        }
    }

    // Set-up of a size that this process has planned before (FFTW reuses its wisdom):
    // what every later engine set-up and every worker's transform cost.
    void planAgain (benchmark::State& state)
    {
        const int n = (int) state.range (0);
        RealFft::setPlannerFlags (plannerFlagsFor (state.range (1)));
        {
            RealFft warm;
            warm.init (n);
        }
        for (auto _ : state)
        {
            RealFft fft;
            fft.init (n);
            benchmark::DoNotOptimize (fft.size);
        }
    }

    BENCHMARK (forwardTransform)->Apply (fftArguments);
    BENCHMARK (inverseTransform)->Apply (fftArguments);
    // Planning with FFTW_MEASURE takes far longer than a transform, so this case reports
    // milliseconds.
    BENCHMARK (planFirst)->Apply (fftArguments)->Unit (benchmark::kMillisecond);
    BENCHMARK (planAgain)->Apply (fftArguments);

    //==============================================================================
    // One worker's sum over inputs for one partition: acc += sum of count spectrum products.
    void multiplyAccumulateSpectra (benchmark::State& state)
    {
        const int count = (int) state.range (0);
        const int n = (int) state.range (1);
        // Every spectrum gets its own allocation, and a and b hold only pointers into them, as the
        // kit call takes arrays of pointers.
        std::vector<std::unique_ptr<ArrayOf<float>>> storage;
        std::vector<const float*> a, b;
        for (int k = 0; k < count; ++k)
        {
            storage.push_back (std::make_unique<ArrayOf<float>> (n));
            // Seeds 10+k and 100+k give every array different data for the counts used here, up to
            // 64.
            fillRandom (storage.back()->data, n, 10u + (unsigned) k);
            a.push_back (storage.back()->data);
            storage.push_back (std::make_unique<ArrayOf<float>> (n));
            fillRandom (storage.back()->data, n, 100u + (unsigned) k);
            b.push_back (storage.back()->data);
        }
        ArrayOf<float> acc (n);

        for (auto _ : state)
        {
            Kit::multiplyAccumulateSpectra (a.data(), b.data(), count, acc.data, 0, n);
            benchmark::DoNotOptimize (acc.data);
            benchmark::ClobberMemory();
        }
        // count × N/2 complex products per iteration; for example, count 64 and N 8192 give
        // 262144.
        state.SetItemsProcessed (state.iterations() * count * (n / 2)); // complex multiply-adds
    }

    BENCHMARK (multiplyAccumulateSpectra)
        ->ArgNames ({ "count", "N" })
        ->ArgsProduct ({ { 1, 4, 64 }, { 1024, 8192 } })
        ->Unit (benchmark::kMicrosecond);

    // The lengths the engine uses them at: half an FFT of 1024 .. 16384, and a host block.
    void multiplyByConstant (benchmark::State& state)
    {
        const int n = (int) state.range (0);
        ArrayOf<float> src (n), dst (n);
        fillRandom (src.data, n, 3);
        for (auto _ : state)
        {
            Kit::multiplyByConstant (src.data, 0.5f, dst.data, n);
            benchmark::DoNotOptimize (dst.data);
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed (state.iterations() * n);
    }

    void addProductWithConstant (benchmark::State& state)
    {
        const int n = (int) state.range (0);
        ArrayOf<float> src (n), dst (n);
        fillRandom (src.data, n, 4);
        for (auto _ : state)
        {
            Kit::addProductWithConstant (src.data, 1.0e-3f, dst.data, n);
            benchmark::DoNotOptimize (dst.data);
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed (state.iterations() * n);
    }

    // The sizes 256 and 512 stand for host blocks, and 4096 and 8192 for half an FFT.
    BENCHMARK (multiplyByConstant)->ArgName ("n")->Arg (256)->Arg (512)->Arg (4096)->Arg (8192)->Unit (benchmark::kNanosecond);
    BENCHMARK (addProductWithConstant)->ArgName ("n")->Arg (256)->Arg (512)->Arg (4096)->Arg (8192)->Unit (benchmark::kNanosecond);
}
}

int main (int argc, char** argv)
{
    // The dispatch is set up before usesAvx2() is asked and before any benchmark runs, so the
    // report names the variant the kernels actually used.
    QM::Kit::initialiseDispatch();
    // Stores the variant in the report's context, so baseline and AVX2 results can be told apart.
    benchmark::AddCustomContext ("qm_kit_variant", QM::Kit::usesAvx2() ? "avx2+fma" : "baseline");
    benchmark::Initialize (&argc, argv);
    // An unknown argument ends the run with status 1 instead of being ignored.
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
