// Offline throughput of the engine pair against zita-convolver on the same signals.
//
//   quillmere-bench --all [--seconds S]
//   quillmere-bench --preset 64x64 [--seconds S]
//   quillmere-bench --ins 8 --outs 8 --len 8192 --block 512 --fft 1024 --diag 0 --seconds 10
//   quillmere-bench --load
//   quillmere-bench --switch [--len 16000] [--steady] [--caller-normal] [--instances K]
//
// Every config prints RESULT lines for both engines, a RATIO line, the audio thread's
// waiting (SPIN), zita's partitioning (ZITA), a SANITY comparison of the two outputs, the
// memory-bandwidth ROOFLINE with the share of it reached and the single-thread cost of
// the inverse FFTs (IFFT_ONLY).
// The exit status is 1 when a config fails or the two engines disagree. --load times matrix
// loads instead (LoadBench.h), --switch the cycles around engine switches (SwitchBench.h).

#include "LoadBench.h"
#include "BenchMatrixFile.h"
#include "SwitchBench.h"

#include "engine/PropertiesBase.h"
#include "engine/Arrays.h"
#include "engine/Convolver.h"
#include "engine/RealFft.h"
#include "engine/StatusCode.h"

#include <zita-convolver.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <utility>
#include <time.h>
#include <vector>

namespace
{
    // Every time base below uses this rate: block counts, capture lengths and cycles per audio
    // second.
    constexpr int sampleRate = 48000;
    // The aligned outputs of the two engines may differ by at most this share of zita's peak
    // before SANITY fails.
    constexpr double relativeErrorLimit = 1.0e-5;

    //==============================================================================
    struct Config
    {
        std::string name = "custom";
        int ins = 8;
        int outs = 8;
        int len = 8192;
        int block = 512;
        int fft = 1024;
        bool diag = false;
    };

    const std::vector<Config>& presets()
    {
        // Fields in order: name, ins, outs, len, block, fft, diag. For example, 64x64-48k has
        // (48000 + 4095) / 4096 = 12 partitions per cell.
        static const std::vector<Config> table {
            { "8x8", 8, 8, 8192, 512, 1024, false },
            { "64x64", 64, 64, 8192, 512, 1024, false },
            { "64x64-48k", 64, 64, 48000, 512, 8192, false },
            { "diag64-96k", 64, 64, 96000, 512, 2048, true },
        };
        return table;
    }

    // n & (n - 1) clears the lowest set bit, so it is zero only for a power of two; n > 0 excludes
    // 0 and negative numbers.
    bool isPowerOfTwo (int n) { return n > 0 && (n & (n - 1)) == 0; }

    int partitionsFor (const Config& c)
    {
        const int half = c.fft / 2;
        // Each partition covers half an FFT. A response shorter than the FFT counts as one
        // partition; otherwise the count rounds up, for example 8192 samples at fft 1024 gives
        // (8192 + 511) / 512 = 16.
        return c.len < c.fft ? 1 : (c.len + half - 1) / half;
    }

    // Cells whose spectra the kernel reads every cycle.
    int cellsRead (const Config& c) { return c.diag ? c.outs : c.outs * c.ins; }

    std::string describe (const Config& c)
    {
        return "ins=" + std::to_string (c.ins) + " outs=" + std::to_string (c.outs) + " len=" + std::to_string (c.len)
             + " block=" + std::to_string (c.block) + " fft=" + std::to_string (c.fft) + " diag=" + (c.diag ? "1" : "0");
    }

    std::optional<std::string> invalidReason (const Config& c)
    {
        // The checks run in order, and only the first failing reason is reported.
        if (c.ins < 1 || c.ins > 64 || c.outs < 1 || c.outs > 64)
            return "ins and outs must be 1..64";
        if (c.diag && c.ins != c.outs)
            return "diag needs ins == outs";
        if (c.len < 1)
            return "len must be positive";
        if (! isPowerOfTwo (c.fft) || c.fft < 64)
            return "fft must be a power of two >= 64";
        // The block may be at most half an FFT, for example 512 at fft 1024.
        if (! isPowerOfTwo (c.block) || c.block < 64 || c.block > c.fft / 2)
            return "block must be a power of two, >= 64 (zita's smallest partition) and <= fft/2";
        return std::nullopt;
    }

    //==============================================================================
    struct Options
    {
        std::vector<Config> configs;
        double seconds = 10.0;
        int zitaMinPart = 0;      // 0: the block; -1: the largest whose latency is within Quillmere's
        int zitaMaxPart = 0;      // 0: min(8192, max(fft, block))
        int audioPriority = 0;    // > 0: the timed loops run SCHED_FIFO at this priority
        int bandwidthThreads = 0; // 0: hardware threads
        int bandwidthMiB = 1024;
    };

    void printUsage()
    {
        std::printf ("usage: quillmere-bench --load | --switch [--len L] [--steady] [--caller-normal] [--instances K]\n"
                     "       quillmere-bench [--all | --preset NAME] [--ins I] [--outs O] [--len L] [--block B]\n"
                     "                       [--fft N] [--diag 0|1] [--seconds S] [--zita-minpart P|matched] [--zita-maxpart P]\n"
                     "                       [--audio-rt PRIORITY] [--bw-threads T] [--bw-mib M]\n"
                     "presets:");
        for (const auto& p : presets())
            std::printf (" %s", p.name.c_str());
        std::printf ("\n");
    }

    // One --key value pair; false for an unknown key.
    bool applyFlag (const std::string& key, const std::string& value, Options& options, Config& single,
                    std::optional<std::string>& preset)
    {
        // stoi and stod throw on text that is not a number; the function-try-block of
        // parseArguments turns that into a usage error.
        if (key == "--preset")             preset = value;
        else if (key == "--ins")           single.ins = std::stoi (value);
        else if (key == "--outs")          single.outs = std::stoi (value);
        else if (key == "--len")           single.len = std::stoi (value);
        else if (key == "--block")         single.block = std::stoi (value);
        else if (key == "--fft")           single.fft = std::stoi (value);
        else if (key == "--diag")          single.diag = std::stoi (value) != 0;
        else if (key == "--seconds")       options.seconds = std::stod (value);
        else if (key == "--zita-minpart")  options.zitaMinPart = value == "matched" ? -1 : std::stoi (value);
        else if (key == "--zita-maxpart")  options.zitaMaxPart = std::stoi (value);
        else if (key == "--audio-rt")      options.audioPriority = std::clamp (std::stoi (value), 0, 99);
        else if (key == "--bw-threads")    options.bandwidthThreads = std::stoi (value);
        else if (key == "--bw-mib")        options.bandwidthMiB = std::max (4, std::stoi (value));
        else return false;
        return true;
    }

    std::vector<Config> selectConfigs (bool all, const std::optional<std::string>& preset, const Config& single)
    {
        // --all wins over --preset, and a preset ignores any single-config flags given with it.
        if (all)
            return presets();
        if (! preset.has_value())
            return { single };
        std::vector<Config> chosen;
        for (const auto& p : presets())
            if (p.name == *preset)
                chosen.push_back (p);
        // An unknown preset name returns an empty list, which parseArguments rejects.
        return chosen;
    }

    std::optional<Options> parseArguments (int argc, char** argv)
    try
    {
        Options options;
        Config single;
        bool all = false;
        std::optional<std::string> preset;

        for (int a = 1; a < argc; ++a)
        {
            const std::string key = argv[a];
            if (key == "--all")
                all = true;
            else if (a + 1 >= argc || ! applyFlag (key, argv[++a], options, single, preset))
                return std::nullopt;
        }

        options.configs = selectConfigs (all, preset, single);
        // An empty config list or a non-positive duration both lead to the usage text.
        if (options.configs.empty() || options.seconds <= 0.0)
            return std::nullopt;
        return options;
    }
    catch (const std::exception&) // a value that is not a number
    {
        return std::nullopt;
    }

    //==============================================================================
    double clockSeconds (clockid_t id)
    {
        timespec ts {};
        // A clock that cannot be read leaves ts zeroed, which reads as 0 seconds.
        clock_gettime (id, &ts);
        return static_cast<double> (ts.tv_sec) + 1.0e-9 * static_cast<double> (ts.tv_nsec);
    }

    // Wall time, CPU time of all threads of the process and of the calling thread.
    struct Stopwatch
    {
        // All three clocks start at construction; the accessors return the time elapsed since
        // then.
        Stopwatch()
            : wall (std::chrono::steady_clock::now()),
              processCpu (clockSeconds (CLOCK_PROCESS_CPUTIME_ID)),
              threadCpu (clockSeconds (CLOCK_THREAD_CPUTIME_ID)) {}

        double wallSeconds() const { return std::chrono::duration<double> (std::chrono::steady_clock::now() - wall).count(); }
        double processCpuSeconds() const { return clockSeconds (CLOCK_PROCESS_CPUTIME_ID) - processCpu; }
        double threadCpuSeconds() const { return clockSeconds (CLOCK_THREAD_CPUTIME_ID) - threadCpu; }

        std::chrono::steady_clock::time_point wall;
        double processCpu, threadCpu;
    };

    struct Timing
    {
        double wall = 0.0, cpu = 0.0, threadCpu = 0.0;
        long preemptions = 0; // involuntary context switches of the calling thread
    };

    long involuntarySwitches()
    {
        rusage usage {};
        getrusage (RUSAGE_THREAD, &usage);
        return usage.ru_nivcsw;
    }

    // Thread CPU, process CPU and wall time are each the time since the stopwatch was built.
    // preemptions is the rise in involuntary switches since the count taken before it.
    Timing readStopwatch (const Stopwatch& s, long switchesBefore)
    {
        Timing t;
        t.threadCpu = s.threadCpuSeconds();
        t.cpu = s.processCpuSeconds();
        t.wall = s.wallSeconds();
        t.preemptions = involuntarySwitches() - switchesBefore;
        return t;
    }

    // A host runs its audio thread at real-time priority; without that, the engine's
    // real-time workers keep a normal calling thread off the CPU.
    class ScopedAudioPriority
    {
    public:
        explicit ScopedAudioPriority (int priority)
        {
            // A zero priority leaves the thread as it is, and the destructor then restores
            // nothing.
            if (priority <= 0)
                return;
            pthread_getschedparam (pthread_self(), &oldPolicy, &oldParam);
            sched_param param {};
            param.sched_priority = priority;
            // The old policy and priority are restored only if this switch succeeded.
            active = pthread_setschedparam (pthread_self(), SCHED_FIFO, &param) == 0;
            if (! active)
                std::printf ("WARNING --audio-rt %d refused (no privilege); the run stays SCHED_OTHER\n", priority);
        }

        ~ScopedAudioPriority()
        {
            if (active)
                pthread_setschedparam (pthread_self(), oldPolicy, &oldParam);
        }

        ScopedAudioPriority (const ScopedAudioPriority&) = delete;
        ScopedAudioPriority& operator= (const ScopedAudioPriority&) = delete;

    private:
        bool active = false;
        int oldPolicy = SCHED_OTHER;
        sched_param oldParam {};
    };

    std::string loadAverage()
    {
        std::ifstream file ("/proc/loadavg");
        std::string line;
        std::getline (file, line);
        return line;
    }

    //==============================================================================
    // White noise decaying by 60 dB over the response; one seed per cell.
    void makeResponse (int output, int input, std::vector<float>& ir)
    {
        // One seed per cell, 1000 + output × 64 + input, so makeResponse gives the same response
        // to both engines and to the direct reference.
        std::mt19937 rng (1000u + static_cast<unsigned> (output * 64 + input));
        std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
        // The envelope falls by 10^-3 over the whole response: from 0.1 to 1e-4, 60 dB, whatever
        // its length.
        const double decayPerSample = std::pow (10.0, -3.0 / static_cast<double> (ir.size()));
        double envelope = 0.1;
        for (auto& x : ir)
        {
            x = static_cast<float> (envelope) * noise (rng);
            envelope *= decayPerSample;
        }
    }

    // A loop of input noise (a whole number of blocks) that the runs cycle through.
    struct InputSignals
    {
        InputSignals (int channels, int loopLength) : length (loopLength)
        {
            samples.resize (static_cast<std::size_t> (channels) * static_cast<std::size_t> (length));
            for (int i = 0; i < channels; ++i)
            {
                // One seed per input channel, 7 + i, so both engines receive identical input.
                std::mt19937 rng (7u + static_cast<unsigned> (i));
                std::uniform_real_distribution<float> noise (-0.5f, 0.5f);
                float* const row = channel (i);
                for (int t = 0; t < length; ++t)
                    row[t] = noise (rng);
            }
        }

        float* channel (int i) { return samples.data() + static_cast<std::size_t> (i) * static_cast<std::size_t> (length); }
        // The position wraps modulo the loop. A caller reading a whole block from here stays
        // inside the row only when the loop length is a whole number of blocks, as runConfig makes
        // it.
        const float* at (int i, std::int64_t position) const
        {
            return samples.data() + static_cast<std::size_t> (i) * static_cast<std::size_t> (length)
                 + static_cast<std::size_t> (position % length);
        }

        int length;
        std::vector<float> samples;
    };

    // The first samples of every output, for comparing the two engines.
    struct Capture
    {
        Capture (int channels, int samplesToKeep)
            : length (samplesToKeep), samples (static_cast<std::size_t> (channels) * static_cast<std::size_t> (samplesToKeep), 0.0f) {}

        void store (int o, std::int64_t position, const float* src, int n)
        {
            if (position >= length)
                return;
            // Only the part of a block that falls inside the kept length is copied; a block
            // starting past it stores nothing.
            const int count = static_cast<int> (std::min<std::int64_t> (n, length - position));
            std::copy (src, src + count, row (o) + position);
        }

        float* row (int o) { return samples.data() + static_cast<std::size_t> (o) * static_cast<std::size_t> (length); }
        const float* row (int o) const { return samples.data() + static_cast<std::size_t> (o) * static_cast<std::size_t> (length); }

        int length;
        std::vector<float> samples;
    };

    struct RunShape
    {
        std::int64_t totalSamples = 0;
        int captureLength = 0;
        int zitaMinPart = 0;
        int zitaMaxPart = 0;
        int audioPriority = 0;

        double audioSeconds() const { return static_cast<double> (totalSamples) / sampleRate; }
    };

    //==============================================================================
    class BenchSettings : public QM::PropertiesBase
    {
    public:
        explicit BenchSettings (const Config& c) : config (c) {}

        int getNumInputs() const override { return config.ins; }
        int getNumOutputs() const override { return config.outs; }
        int getFftSize() const override { return config.fft; }
        int getNumMatrixRows() const override { return config.outs; }
        int getSamplesPerBlock() const override { return config.block; }
        int getSampleRate() const override { return sampleRate; }
        // Mode 1 for a diagonal matrix, where only cell (i, i) holds a response.
        int getMode() const override { return config.diag ? 1 : 0; }
        bool getZeroLatency() const override { return false; }
        // Only the configured size is accepted, so the engine cannot move to another FFT size
        // during the run.
        bool setFftSize (int size) override { return size == config.fft; }

    private:
        const Config config;
    };

    struct PoolCounters
    {
        std::int64_t waitedNanos = 0;
        std::int64_t helpedOutputs = 0;
    };

    PoolCounters readPools (const QM::Convolver& c)
    {
        PoolCounters total;
        // The counters of both engines are summed and are cumulative, so runQuillmere reports the
        // difference across the timed loop.
        for (int e = 0; e < 2; ++e)
        {
            total.waitedNanos += c.engines[(std::size_t) e].pool.waitedNanoseconds();
            total.helpedOutputs += c.engines[(std::size_t) e].pool.outputsComputedByCaller();
        }
        return total;
    }

    struct QuillmereResult
    {
        Timing timing;
        double waitedSeconds = 0.0;
        std::int64_t helpedOutputs = 0;
        int latency = 0;
        bool ok = false;
    };

    void loadResponses (QM::Convolver& c, const Config& config)
    {
        std::vector<float> ir (static_cast<std::size_t> (config.len));
        // The responses go into the standby filter's cells; loadMatrix is then called in
        // runQuillmere with an empty path and counts of -1.
        QM::FilterMT& standby = *c.standbyFilter();
        for (int o = 0; o < config.outs; ++o)
            for (int i = 0; i < config.ins; ++i)
                if (! config.diag || i == o)
                {
                    makeResponse (o, i, ir);
                    standby.matrix.cell (o, i)->setSamples (ir.data(), config.len);
                }
    }

    // Silent blocks until the armed switch has completed; false if it never does.
    // Until the switch is through and the new matrix's ring has caught up: the timed run
    // is steady cycles only (a switch's cost is --switch's to measure).
    bool settle (QM::Convolver& c, float* const* channels, int numChannels, const Config& config)
    {
        // Steady means the switch is idle and the active filter's ring has caught up.
        const auto steady = [&c] { return c.switchState() == QM::Convolver::Switch::idle && c.activeFilter()->ringCaughtUp(); };
        // The guard grows with the partitions and blocks per cycle; for the default 8x8 config it
        // is 1000 + 4 × 18 × 3 = 1216 calls. After the loop, steady() is checked once more.
        const int guard = 1000 + 4 * (partitionsFor (config) + 2) * (config.fft / config.block + 1);
        for (int call = 0; call < guard; ++call)
        {
            if (steady() && call > 0)
                return true;
            for (int ch = 0; ch < numChannels; ++ch)
                std::fill (channels[ch], channels[ch] + config.block, 0.0f);
            c.process (channels, channels, config.block);
        }
        return steady();
    }

    QuillmereResult runQuillmere (const Config& config, const RunShape& shape, const InputSignals& in, Capture& capture)
    {
        QuillmereResult result;
        BenchSettings settings (config);
        auto convolver = std::make_unique<QM::Convolver>();
        convolver->createEngines (settings);
        loadResponses (*convolver, config);

        // A result of zero or less is treated as a refusal, and the returned result keeps ok false
        // and a zero wall time.
        if (convolver->loadMatrix ({}, -1, -1) <= 0)
        {
            std::printf ("ERROR quillmere loadMatrix refused the matrix\n");
            return result;
        }

        // Inputs and outputs share rows processed in place, so there are as many rows as the
        // larger of the two counts.
        const int numChannels = std::max (config.ins, config.outs);
        QM::ArrayOfArrays<float> io;
        io.resize (numChannels, config.block);
        std::vector<float*> channels;
        for (int ch = 0; ch < numChannels; ++ch)
            channels.push_back (io.row (ch));

        if (! settle (*convolver, channels.data(), numChannels, config))
        {
            std::printf ("ERROR quillmere engine switch did not complete\n");
            return result;
        }

        // Quillmere's latency is taken as the partition length; printSanity uses it as the lag for
        // this engine's output.
        result.latency = convolver->activeFilter()->partitionLength;
        const PoolCounters before = readPools (*convolver);
        // Real-time priority is raised only for the timed loop and dropped when the function
        // returns.
        const ScopedAudioPriority priority (shape.audioPriority);
        const long switchesBefore = involuntarySwitches();
        const Stopwatch stopwatch;

        for (std::int64_t pos = 0; pos < shape.totalSamples; pos += config.block)
        {
            for (int i = 0; i < config.ins; ++i)
                std::memcpy (channels[(std::size_t) i], in.at (i, pos), sizeof (float) * (std::size_t) config.block);
            convolver->process (channels.data(), channels.data(), config.block);
            // Only the first captureLength samples are kept; the check skips the copy for the rest
            // of the run.
            if (pos < capture.length)
                for (int o = 0; o < config.outs; ++o)
                    capture.store (o, pos, channels[(std::size_t) o], config.block);
        }

        result.timing = readStopwatch (stopwatch, switchesBefore);
        const PoolCounters after = readPools (*convolver);
        result.waitedSeconds = 1.0e-9 * static_cast<double> (after.waitedNanos - before.waitedNanos);
        result.helpedOutputs = after.helpedOutputs - before.helpedOutputs;

        // An error code set during the run fails the config even though the timings are printed.
        const int status = convolver->errorCode.load();
        if (status != QM::statusOk)
            std::printf ("WARNING quillmere status=0x%x after the run\n", status);
        result.ok = status == QM::statusOk;
        return result;
    }

    //==============================================================================
    struct ZitaResult
    {
        Timing timing;
        int latency = 0;
        bool ok = false;
    };

    // zita stops and joins its threads only through stop_process + cleanup.
    struct ZitaDeleter
    {
        void operator() (Convproc* p) const
        {
            if (p->state() == Convproc::ST_PROC)
                p->stop_process();
            p->cleanup();
            delete p;
        }
    };

    bool configureZita (Convproc& zita, const Config& config, const RunShape& shape)
    {
        // Density is the share of non-empty cells, zita's cost model; 0 means 1 / min(ins, outs).
        const float density = config.diag ? 0.0f : 1.0f;
        zita.set_options (Convproc::OPT_FFTW_MEASURE | Convproc::OPT_VECTOR_MODE);
        // The arguments are inputs, outputs, maximum response length, the quantum (one block), min
        // and max partition, and density. A nonzero return is a refusal.
        const int rc = zita.configure ((uint32_t) config.ins, (uint32_t) config.outs, (uint32_t) config.len, (uint32_t) config.block,
                                       (uint32_t) shape.zitaMinPart, (uint32_t) shape.zitaMaxPart, density);
        if (rc != 0)
        {
            std::printf ("ERROR zita configure refused ins=%d outs=%d len=%d quantum=%d minpart=%d maxpart=%d (rc=%d)\n",
                         config.ins, config.outs, config.len, config.block, shape.zitaMinPart, shape.zitaMaxPart, rc);
            return false;
        }

        std::vector<float> ir (static_cast<std::size_t> (config.len));
        for (int o = 0; o < config.outs; ++o)
            for (int i = 0; i < config.ins; ++i)
                if (! config.diag || i == o)
                {
                    makeResponse (o, i, ir);
                    // Input i, output o, step 1, the whole response from offset 0; the cells are
                    // the same ones, with the same seeds, that loadResponses fills.
                    if (zita.impdata_create ((uint32_t) i, (uint32_t) o, 1, ir.data(), 0, config.len) != 0)
                    {
                        std::printf ("ERROR zita impdata_create failed for cell (%d, %d)\n", o, i);
                        return false;
                    }
                }
        return true;
    }

    // zita runs its first partition inside process() when it equals the quantum (no delay);
    // a threaded first partition delivers 2 * minpart - quantum late (measured, sync mode).
    int zitaLatency (int minPart, int quantum) { return minPart == quantum ? 0 : 2 * minPart - quantum; }

    // Its level threads mark themselves running only once scheduled; until then process()
    // computes their share inline, in another phase. Give them time, then flush with silence.
    void warmUpZita (Convproc& zita, const Config& config, const RunShape& shape)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (200));
        // Enough silent blocks to flush the response plus four of the largest partitions; for the
        // default 8x8 config, (8192 + 4096) / 512 + 8 = 32.
        const int blocks = (config.len + 4 * shape.zitaMaxPart) / config.block + 8;
        for (int b = 0; b < blocks; ++b)
        {
            for (int i = 0; i < config.ins; ++i)
                std::fill (zita.inpdata ((uint32_t) i), zita.inpdata ((uint32_t) i) + config.block, 0.0f);
            zita.process (true);
        }
    }

    ZitaResult runZita (const Config& config, const RunShape& shape, const InputSignals& in, Capture& capture)
    {
        ZitaResult result;
        const std::unique_ptr<Convproc, ZitaDeleter> zita (new Convproc());
        if (! configureZita (*zita, config, shape))
            return result;

        // Its level threads sit below the caller's priority when the caller is real-time.
        const int rc = shape.audioPriority > 0 ? zita->start_process (shape.audioPriority, SCHED_FIFO)
                                               : zita->start_process (0, SCHED_OTHER);
        if (rc != 0)
        {
            std::printf ("ERROR zita start_process failed (rc=%d)\n", rc);
            return result;
        }

        warmUpZita (*zita, config, shape);
        // The latency follows only from minpart and quantum, by the rule of zitaLatency.
        result.latency = zitaLatency (shape.zitaMinPart, config.block);
        const std::size_t bytes = sizeof (float) * (std::size_t) config.block;
        const ScopedAudioPriority priority (shape.audioPriority);
        const long switchesBefore = involuntarySwitches();
        const Stopwatch stopwatch;

        for (std::int64_t pos = 0; pos < shape.totalSamples; pos += config.block)
        {
            for (int i = 0; i < config.ins; ++i)
                std::memcpy (zita->inpdata ((uint32_t) i), in.at (i, pos), bytes);
            zita->process (true);
            if (pos < capture.length)
                for (int o = 0; o < config.outs; ++o)
                    capture.store (o, pos, zita->outdata ((uint32_t) o), config.block);
        }

        result.timing = readStopwatch (stopwatch, switchesBefore);
        // A run counts as good only when zita is still processing at the end.
        result.ok = zita->state() == Convproc::ST_PROC;
        if (! result.ok)
            std::printf ("WARNING zita stopped during the run (state=%u)\n", zita->state());
        return result;
    }

    //==============================================================================
    // Largest difference of the aligned outputs, relative to zita's peak.
    double alignedError (const Capture& q, int lagQ, const Capture& z, int lagZ, int outputs, int count)
    {
        double peak = 0.0, error = 0.0;
        for (int o = 0; o < outputs; ++o)
        {
            const float* a = q.row (o) + lagQ;
            const float* b = z.row (o) + lagZ;
            for (int t = 0; t < count; ++t)
            {
                // The peak is taken from zita's output alone; if it is all zeros, the absolute
                // error is returned.
                peak = std::max (peak, (double) std::abs (b[t]));
                error = std::max (error, (double) std::abs (a[t] - b[t]));
            }
        }
        return peak > 0.0 ? error / peak : error;
    }

    // Only on failure: output 0 of a direct convolution of the first samples, and the lag
    // at which each engine's capture matches it best.
    std::vector<double> directReference (const Config& config, const InputSignals& in, int count)
    {
        // A direct sum over t and k, costing count × len per input; with diag set, only input 0
        // feeds output 0.
        std::vector<double> reference ((std::size_t) count, 0.0);
        std::vector<float> ir ((std::size_t) config.len);
        for (int i = 0; i < config.ins; ++i)
        {
            if (config.diag && i != 0)
                continue;
            makeResponse (0, i, ir);
            const float* x = in.at (i, 0);
            for (int t = 0; t < count; ++t)
                for (int k = 0; k <= std::min (t, config.len - 1); ++k)
                    reference[(std::size_t) t] += (double) ir[(std::size_t) k] * x[t - k];
        }
        return reference;
    }

    std::pair<int, double> bestLag (const Capture& capture, const std::vector<double>& reference, int maxLag)
    {
        // The starting error of 1e30 lets the first lag tried win; -1 remains when not even lag 0
        // fits in the capture.
        std::pair<int, double> best { -1, 1.0e30 };
        double peak = 0.0;
        for (const double r : reference)
            peak = std::max (peak, std::abs (r));
        // A lag is tried only while the reference still fits inside the capture after shifting.
        for (int lag = 0; lag <= maxLag && lag + (int) reference.size() <= capture.length; ++lag)
        {
            double error = 0.0;
            for (std::size_t t = 0; t < reference.size(); ++t)
                error = std::max (error, std::abs ((double) capture.row (0)[(std::size_t) lag + t] - reference[t]));
            if (error / peak < best.second)
                best = { lag, error / peak };
        }
        return best;
    }

    bool printSanity (const Config& config, const InputSignals& in, const Capture& q, int lagQ, const Capture& z, int lagZ)
    {
        // At most one second of samples after the larger lag; for the default 8x8 config,
        // min(48000, 50560 - 512) = 48000.
        const int count = std::min (sampleRate, q.length - std::max (lagQ, lagZ));
        if (count <= 0)
        {
            std::printf ("SANITY skipped: run shorter than the latency\n");
            return true;
        }
        const double error = alignedError (q, lagQ, z, lagZ, config.outs, count);
        const bool ok = error <= relativeErrorLimit;
        std::printf ("SANITY quillmere_lag=%d zita_lag=%d compared_samples=%d outputs=%d max_abs_diff_rel=%.3e ok=%d\n",
                     lagQ, lagZ, count, config.outs, error, ok ? 1 : 0);
        if (! ok)
        {
            const auto reference = directReference (config, in, std::min (2048, in.length));
            // The search reaches twice the larger assumed lag plus two blocks, so a lag that is
            // off by up to that much is still found.
            const int maxLag = 2 * std::max (lagQ, lagZ) + 2 * config.block;
            const auto bq = bestLag (q, reference, maxLag);
            const auto bz = bestLag (z, reference, maxLag);
            std::printf ("SANITY_HINT output=0 direct_reference_samples=%d quillmere_best_lag=%d rel_err=%.3e zita_best_lag=%d rel_err=%.3e\n",
                         (int) reference.size(), bq.first, bq.second, bz.first, bz.second);
        }
        return ok;
    }

    //==============================================================================
    // The engine's workers run first-in-first-out at the lowest real-time priority where the
    // system allows it; measured as plain threads on a busy machine, the bandwidth would be
    // that of a share of it.
    bool runAsRealtimeWorker()
    {
        sched_param param {};
        // The lowest SCHED_FIFO priority; false when the system refuses it.
        param.sched_priority = sched_get_priority_min (SCHED_FIFO);
        return pthread_setschedparam (pthread_self(), SCHED_FIFO, &param) == 0;
    }

    // Streaming read of a large buffer by every hardware thread: the bandwidth the
    // kernels could at best draw from memory.
    double measureReadBandwidth (std::size_t bytes, int threads)
    {
        std::atomic<bool> allRealtime { true };
        // Threads claim 4 MiB chunks, so one that the scheduler parks (a loaded machine)
        // does not hold the whole pass back.
        constexpr std::size_t chunkWords = (std::size_t (4) << 20) / sizeof (std::uint64_t);
        // Chunks are 524288 words, 4 MiB, so the default 1024 MiB gives 256 chunks. The buffer is
        // at least one chunk, and a size that is not a multiple of 4 MiB is rounded down.
        const std::size_t chunks = std::max<std::size_t> (1, bytes / sizeof (std::uint64_t) / chunkWords);
        std::unique_ptr<std::uint64_t[]> buffer (new std::uint64_t[chunks * chunkWords]);
        std::vector<std::uint64_t> sums ((std::size_t) threads, 0);
        std::atomic<std::size_t> nextChunk { 0 };

        auto runAll = [&] (auto&& chunkJob)
        {
            // Reset before every pass, so each pass hands out every chunk exactly once through
            // fetch_add.
            nextChunk = 0;
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; ++t)
                pool.emplace_back ([&, t] {
                    if (! runAsRealtimeWorker())
                        allRealtime = false;
                    for (std::size_t c; (c = nextChunk.fetch_add (1)) < chunks;)
                        chunkJob (t, buffer.get() + c * chunkWords);
                });
            for (auto& th : pool)
                th.join();
        };

        // The first pass writes every word, so page faults fall here and not in the timed passes.
        runAll ([] (int, std::uint64_t* p) {
            for (std::size_t k = 0; k < chunkWords; ++k)
                p[k] = k;
        });

        double best = 0.0;
        // The fastest of five passes is kept, so a pass slowed by other load does not lower the
        // result.
        for (int pass = 0; pass < 5; ++pass)
        {
            const auto start = std::chrono::steady_clock::now();
            runAll ([&] (int t, const std::uint64_t* p) {
                // Eight separate sums keep the adds independent. The loop steps by 8, which
                // divides the chunk size exactly.
                std::uint64_t acc[8] = {};
                for (std::size_t k = 0; k < chunkWords; k += 8)
                    for (std::size_t j = 0; j < 8; ++j)
                        acc[j] += p[k + j];
                for (const auto x : acc)
                    sums[(std::size_t) t] += x;
            });
            const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
            best = std::max (best, static_cast<double> (chunks * chunkWords * sizeof (std::uint64_t)) / seconds);
        }

        std::uint64_t check = 0;
        for (const auto x : sums)
            check += x;
        // Printing the checksum uses every sum, so the reads cannot be dropped as dead code.
        std::printf ("BANDWIDTH read_GBps=%.2f threads=%d realtime=%d buffer_MiB=%zu checksum=%llx\n", best * 1.0e-9, threads,
                     allRealtime.load() ? 1 : 0,
                     (chunks * chunkWords * sizeof (std::uint64_t)) >> 20, (unsigned long long) check);
        return best;
    }

    // Single-thread cost of the inverse transforms the engine runs per cycle: one per
    // output (the partitions are summed in the output's spectral slots first).
    void printInverseFftCost (const Config& config)
    {
        QM::RealFft fft;
        fft.init (config.fft);
        QM::ArrayOf<float> spectrum (config.fft), samples (config.fft);
        std::mt19937 rng (3);
        std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
        for (int k = 0; k < config.fft; ++k)
            spectrum.data[k] = noise (rng);

        const int perCycle = config.outs;
        const double cyclesPerSecond = static_cast<double> (sampleRate) / (config.fft / 2);
        const Stopwatch stopwatch;
        int cycles = 0;
        // A do-while runs at least one cycle and repeats until 0.3 s of this thread's CPU time.
        do
        {
            for (int k = 0; k < perCycle; ++k)
                fft.inverse (spectrum.data, samples.data);
            ++cycles;
        } while (stopwatch.threadCpuSeconds() < 0.3);

        // For example, at fft 1024 there are 48000 / 512 = 93.75 cycles per audio second, so 0.1
        // ms per cycle costs 0.0094 s per audio second.
        const double perCycleSeconds = stopwatch.threadCpuSeconds() / cycles;
        std::printf ("IFFT_ONLY ffts_per_cycle=%d cycles_per_audio_s=%.3f cpu_per_audio_s=%.4f\n", perCycle,
                     cyclesPerSecond, perCycleSeconds * cyclesPerSecond);
    }

    // Bytes the engine moves through memory in one cycle, N floats per spectrum.
    struct CycleTraffic
    {
        explicit CycleTraffic (const Config& c)
        {
            // 4 bytes for each of the N floats; for the default 8x8 config, spectra = 64 × 16 ×
            // 4096 = 4194304 bytes per cycle.
            const double spectrum = 4.0 * c.fft;
            const double partitions = partitionsFor (c);
            spectra = cellsRead (c) * partitions * spectrum;
            // Every slot is read and written back; advance clears one more per output.
            slots = c.outs * (2.0 * partitions + 1.0) * spectrum;
            // Input spectra written and read once; each output's block of N/2 samples
            // written by its worker and read by the output call.
            blocks = c.ins * 2.0 * spectrum + c.outs * spectrum;
        }

        double total() const { return spectra + slots + blocks; }

        double spectra = 0.0, slots = 0.0, blocks = 0.0;
    };

    void printRoofline (const Config& config, double readBandwidth, double quillmereRtf)
    {
        const CycleTraffic traffic (config);
        const double cyclesPerSecond = static_cast<double> (sampleRate) / (config.fft / 2);
        const double bytesPerSecond = traffic.total() * cyclesPerSecond;
        // The real-time factor if memory bandwidth were the only limit; reached_pct is Quillmere's
        // measured factor as a share of it.
        const double rooflineRtf = readBandwidth / bytesPerSecond;
        std::printf ("ROOFLINE partitions=%d spectra_bytes_per_cycle=%.4e slot_bytes_per_cycle=%.4e other_bytes_per_cycle=%.4e"
                     " bytes_per_audio_s=%.4e read_GBps=%.2f roofline_rtf=%.2f quillmere_rtf=%.2f reached_pct=%.1f\n",
                     partitionsFor (config), traffic.spectra, traffic.slots, traffic.blocks, bytesPerSecond,
                     readBandwidth * 1.0e-9, rooflineRtf, quillmereRtf, 100.0 * quillmereRtf / rooflineRtf);
    }

    //==============================================================================
    void printResult (const char* engine, const Config& config, double audioSeconds, const Timing& t)
    {
        // rtf is audio seconds per wall second, so above 1 is faster than real time.
        std::printf ("RESULT engine=%s %s audio_s=%.3f wall_s=%.4f cpu_s=%.4f rtf=%.2f cpu_per_audio_s=%.4f\n", engine,
                     describe (config).c_str(), audioSeconds, t.wall, t.cpu, audioSeconds / t.wall, t.cpu / audioSeconds);
    }

    RunShape shapeFor (const Config& config, const Options& options)
    {
        RunShape shape;
        // The run is rounded up to whole blocks, at least one. For example, 10 s at block 512
        // gives ceil(937.5) = 938 blocks, 480256 samples.
        const auto blocks = static_cast<std::int64_t> (std::ceil (options.seconds * sampleRate / config.block));
        shape.totalSamples = std::max<std::int64_t> (1, blocks) * config.block;
        shape.audioPriority = options.audioPriority;
        // An explicit positive minpart is used as given; 0 and the -1 for matched both start from
        // the block.
        shape.zitaMinPart = options.zitaMinPart > 0 ? options.zitaMinPart : config.block;
        // matched doubles the partition while its latency stays within half an FFT and it stays at
        // most 16 blocks. At block 512 and fft 8192: 1024 (latency 1536), then 2048 (latency
        // 3584); 4096 would give 7680 and stops.
        if (options.zitaMinPart < 0)
            while (zitaLatency (shape.zitaMinPart * 2, config.block) <= config.fft / 2 && shape.zitaMinPart * 2 <= 16 * config.block)
                shape.zitaMinPart *= 2;
        shape.zitaMaxPart = options.zitaMaxPart > 0 ? options.zitaMaxPart
                                                    : std::min (8192, std::max (config.fft, config.block));
        // One second for comparison, plus the larger latency, plus four blocks; capped by the
        // length of the run.
        const std::int64_t wanted = sampleRate + std::max (config.fft / 2, zitaLatency (shape.zitaMinPart, config.block)) + 4 * config.block;
        shape.captureLength = static_cast<int> (std::min (shape.totalSamples, wanted));
        return shape;
    }

    // False when the config is invalid, an engine failed or the outputs disagree.
    bool runConfig (const Config& config, const Options& options, double readBandwidth)
    {
        std::printf ("CONFIG name=%s %s seconds=%.3f audio_rt=%d load=\"%s\"\n", config.name.c_str(), describe (config).c_str(),
                     options.seconds, options.audioPriority, loadAverage().c_str());
        std::fflush (stdout);
        if (const auto reason = invalidReason (config))
        {
            std::printf ("ERROR invalid config: %s\n", reason->c_str());
            return false;
        }

        const RunShape shape = shapeFor (config, options);
        // About four seconds of input looped in whole blocks; at block 512, (375 + 1) × 512 =
        // 192512 samples.
        const int loopLength = static_cast<int> (std::min<std::int64_t> (shape.totalSamples, (4 * sampleRate / config.block + 1) * config.block));
        const InputSignals in (config.ins, loopLength);
        Capture quillmereOut (config.outs, shape.captureLength), zitaOut (config.outs, shape.captureLength);

        // One engine at a time: the largest configs hold gigabytes of spectra each.
        const QuillmereResult q = runQuillmere (config, shape, in, quillmereOut);
        // A zero wall time means the engine never reached the timed loop, so its lines are
        // skipped.
        if (q.timing.wall > 0.0)
        {
            printResult ("quillmere", config, shape.audioSeconds(), q.timing);
            std::printf ("SPIN engine=quillmere %s audio_thread_cpu_s=%.4f waited_s=%.4f wait_share=%.4f helped_outputs=%lld"
                         " audio_thread_offcpu_s=%.4f preemptions=%ld\n",
                         describe (config).c_str(), q.timing.threadCpu, q.waitedSeconds, q.waitedSeconds / q.timing.wall,
                         (long long) q.helpedOutputs, q.timing.wall - q.timing.threadCpu, q.timing.preemptions);
        }
        std::fflush (stdout);

        const ZitaResult z = runZita (config, shape, in, zitaOut);
        if (z.timing.wall > 0.0)
        {
            printResult ("zita", config, shape.audioSeconds(), z.timing);
            std::printf ("ZITA quantum=%d minpart=%d maxpart=%d latency=%d quillmere_latency=%d\n", config.block,
                         shape.zitaMinPart, shape.zitaMaxPart, z.latency, q.latency);
        }

        bool sane = false;
        if (q.timing.wall > 0.0 && z.timing.wall > 0.0)
        {
            // The rtf ratio is zita's wall time over Quillmere's, so above 1 means Quillmere ran
            // faster; the CPU ratio is Quillmere's over zita's.
            std::printf ("RATIO quillmere/zita rtf=%.3f cpu_per_audio_s=%.3f\n", z.timing.wall / q.timing.wall,
                         q.timing.cpu / z.timing.cpu);
            // Outputs are compared only when both engines ran, each shifted by its own latency.
            sane = printSanity (config, in, quillmereOut, q.latency, zitaOut, z.latency);
        }
        // With no Quillmere run, the roofline is still printed, with a reached share of 0.
        printRoofline (config, readBandwidth, q.timing.wall > 0.0 ? shape.audioSeconds() / q.timing.wall : 0.0);
        printInverseFftCost (config);
        std::fflush (stdout);
        // A config passes only when the outputs agree and both engines end without error.
        return sane && q.ok && z.ok;
    }
}

int main (int argc, char** argv)
{
    // --load runs only when it is the sole argument.
    if (argc == 2 && std::string (argv[1]) == "--load")
        return runLoadBench();
    if (argc >= 2 && std::string (argv[1]) == "--switch")
    {
        // --switch [--len N] [--steady] [--caller-normal] [--instances K]: a shorter response;
        // the same run without switches, what the switches are measured against; the host
        // thread at normal priority; K instances at once.
        SwitchBenchOptions switchOptions;
        for (int a = 2; a < argc; ++a)
        {
            const std::string key = argv[a];
            if (key == "--len" && a + 1 < argc)
                switchOptions.responseLength = std::max (1024, std::atoi (argv[++a]));
            else if (key == "--instances" && a + 1 < argc)
                switchOptions.instances = std::clamp (std::atoi (argv[++a]), 1, 16);
            else if (key == "--steady")
                switchOptions.switches = false;
            else if (key == "--caller-normal")
                switchOptions.callerRealtime = false;
            else
            {
                // Any unknown --switch argument, or a value flag with no value, prints usage and
                // exits with 2.
                printUsage();
                return 2;
            }
        }
        return runSwitchBench (switchOptions);
    }

    const auto options = parseArguments (argc, argv);
    if (! options.has_value())
    {
        printUsage();
        return 2;
    }

    // hardware_concurrency may return 0; at least one thread is assumed.
    const int hardwareThreads = (int) std::max (1u, std::thread::hardware_concurrency());
    std::printf ("MACHINE hardware_threads=%d load=\"%s\"\n", hardwareThreads, loadAverage().c_str());
    const int threads = options->bandwidthThreads > 0 ? options->bandwidthThreads : hardwareThreads;
    // Bandwidth is measured once, before any config, and every config's roofline uses it.
    const double readBandwidth = measureReadBandwidth ((std::size_t) options->bandwidthMiB << 20, threads);

    bool allOk = true;
    for (const auto& config : options->configs)
        allOk = runConfig (config, *options, readBandwidth) && allOk;

    std::printf ("DONE ok=%d load=\"%s\"\n", allOk ? 1 : 0, loadAverage().c_str());
    return allOk ? 0 : 1;
}
