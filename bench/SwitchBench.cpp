#include "SwitchBench.h"

#include "BenchMatrixFile.h"

#include "engine/Convolver.h"
#include "engine/Residency.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
    using namespace QM::Bench;
    using Clock = std::chrono::steady_clock;

    constexpr int audioPriority = 80;      // where a DAW runs its audio thread
    constexpr int runSeconds = 30;
    constexpr int firstFftSize = 4096;
    constexpr int changedFftSize = 8192;
    constexpr int fftChangeSecond = 15;    // this second's load is an FFT size change instead
    constexpr double budgetMs = 1000.0 * matrixBlock / matrixSampleRate;
    constexpr std::size_t hostStackBytes = 256 * 1024;

    std::string loadAverage()
    {
        std::ifstream file ("/proc/loadavg");
        std::string line;
        std::getline (file, line);
        return line;
    }

    long faultsOfThisThread()
    {
        rusage usage {};
        getrusage (RUSAGE_THREAD, &usage);
        return usage.ru_minflt + usage.ru_majflt;
    }

    // Page faults of the engines' worker threads, read per thread from /proc. They are the
    // process's real-time threads below the audio thread's priority (the loaders' helpers
    // run at normal priority). A worker does nothing but cycles once it waits for its first
    // one, so what it faults after the first sample is faulted inside cycles.
    class WorkerFaults
    {
    public:
        void sample()
        {
            std::error_code error;
            for (const auto& task : std::filesystem::directory_iterator ("/proc/self/task", error))
            {
                const int tid = std::stoi (task.path().filename().string());
                if (! isWorker (tid))
                    continue;

                const long now = faultsOf (task.path() / "stat");
                const auto seen = last.find (tid);
                if (seen != last.end() && now >= seen->second)
                    total += now - seen->second;
                last[tid] = now; // a new thread (or a reused id) starts from here
            }
        }

        long faultsInCycles() const { return total; }
        std::size_t threadsSeen() const { return last.size(); }

    private:
        static bool isWorker (int tid)
        {
            const int policy = sched_getscheduler (tid);
            sched_param param {};
            return (policy == SCHED_FIFO || policy == SCHED_RR) && sched_getparam (tid, &param) == 0
                && param.sched_priority < audioPriority;
        }

        static long faultsOf (const std::filesystem::path& stat)
        {
            std::string line;
            std::getline (std::ifstream (stat), line);
            const auto close = line.rfind (')');
            if (close == std::string::npos)
                return 0;
            // After the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt
            std::istringstream fields (line.substr (close + 1));
            std::string skip;
            long minor = 0, childMinor = 0, major = 0;
            for (int f = 0; f < 7; ++f)
                fields >> skip;
            fields >> minor >> childMinor >> major;
            return minor + major;
        }

        std::map<int, long> last;
        long total = 0;
    };

    // The host's audio thread: a block every 512 samples of real time, each call timed and
    // its page faults counted. While suspended (an engine rebuild) it calls nothing.
    class AudioThread
    {
    public:
        explicit AudioThread (QM::Convolver& c) : convolver (c)
        {
            durationsMs.reserve (static_cast<std::size_t> (4 * runSeconds * matrixSampleRate / matrixBlock));
            io.assign (static_cast<std::size_t> (matrixChannels * matrixBlock), 0.0f);
            noise.resize (static_cast<std::size_t> (matrixChannels * noiseBlocks * matrixBlock));
            std::mt19937 rng (7u);
            std::uniform_real_distribution<float> dist (-0.5f, 0.5f);
            for (auto& x : noise)
                x = dist (rng);
            thread = std::thread ([this] { run(); });
        }

        ~AudioThread() { stop(); }

        void stop()
        {
            quit = true;
            if (thread.joinable())
                thread.join();
        }

        void suspend()
        {
            suspendRequested = true;
            while (! suspended)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }

        void resume() { suspendRequested = false; }

        // Set by the loader while it loads or rebuilds: late blocks are told apart by what ran.
        std::atomic<bool> loading { false };

        bool realtime = false;
        std::vector<double> durationsMs;
        int lateWhileLoading = 0, lateInSwitch = 0;
        long faults = 0;
        int switches = 0;
        int suspendedBlocks = 0;

    private:
        static constexpr int noiseBlocks = 64;

        void run()
        {
            sched_param param {};
            param.sched_priority = audioPriority;
            realtime = pthread_setschedparam (pthread_self(), SCHED_FIFO, &param) == 0;
            // A host's audio thread has been running before it calls the plug-in: its stack
            // is resident. What the engine faults in is then the engine's own doing.
            QM::Residency::touchStack (hostStackBytes);

            std::vector<float*> channels;
            for (int ch = 0; ch < matrixChannels; ++ch)
                channels.push_back (io.data() + ch * matrixBlock);

            const auto period = std::chrono::nanoseconds (1000000000LL * matrixBlock / matrixSampleRate);
            auto next = Clock::now();
            for (std::int64_t block = 0; ! quit; ++block)
            {
                if (suspendRequested)
                {
                    suspended = true;
                    ++suspendedBlocks;
                }
                else
                {
                    suspended = false;
                    playBlock (channels.data(), block);
                }

                next += period;
                const auto now = Clock::now();
                if (next < now - period)
                    next = now; // a host drops what it could not play
                std::this_thread::sleep_until (next);
            }
        }

        void playBlock (float* const* channels, std::int64_t block)
        {
            const float* source = noise.data() + (block % noiseBlocks) * matrixChannels * matrixBlock;
            std::copy (source, source + matrixChannels * matrixBlock, io.data());

            const int activeBefore = convolver.activeEngine.load();
            const bool switching = convolver.switchState() != QM::Convolver::Switch::idle;
            const bool loaderBusy = loading.load();
            const long faultsBefore = faultsOfThisThread();
            const auto start = Clock::now();
            convolver.process (channels, channels, matrixBlock);
            const auto end = Clock::now();
            faults += faultsOfThisThread() - faultsBefore;
            const double ms = std::chrono::duration<double, std::milli> (end - start).count();
            durationsMs.push_back (ms);
            if (ms > budgetMs)
            {
                lateWhileLoading += loaderBusy || loading.load() ? 1 : 0;
                lateInSwitch += switching || convolver.switchState() != QM::Convolver::Switch::idle ? 1 : 0;
            }
            if (convolver.activeEngine.load() != activeBefore)
                ++switches;
        }

        QM::Convolver& convolver;
        std::vector<float> io, noise;
        std::atomic<bool> quit { false }, suspendRequested { false }, suspended { false };
        std::thread thread;
    };

    double percentile (std::vector<double> values, double share)
    {
        if (values.empty())
            return 0.0;
        std::sort (values.begin(), values.end());
        const auto index = static_cast<std::size_t> (share * static_cast<double> (values.size() - 1) + 0.5);
        return values[std::min (index, values.size() - 1)];
    }
}

int runSwitchBench (int responseLength, bool switches)
{
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("quillmere-bench-switch-" + juce::String (static_cast<int> (getpid())));
    folder.createDirectory();
    const juce::File files[] = { folder.getChildFile ("matrixA.wav"), folder.getChildFile ("matrixB.wav") };
    if (! writeMatrixFile (files[0], 1u, responseLength) || ! writeMatrixFile (files[1], 2u, responseLength))
    {
        std::printf ("ERROR cannot write the matrix files to %s\n", folder.getFullPathName().toRawUTF8());
        folder.deleteRecursively();
        return 1;
    }

    std::printf ("SWITCH_CONFIG ins=%d outs=%d len=%d fft=%d changed_fft=%d block=%d budget_ms=%.2f seconds=%d load=\"%s\"\n",
                 matrixChannels, matrixChannels, responseLength, firstFftSize, changedFftSize, matrixBlock, budgetMs,
                 runSeconds, loadAverage().c_str());
    std::fflush (stdout);

    // As a host restores a session: the pair, the first matrix, then audio starts.
    QM::Convolver convolver;
    MatrixSettings first (firstFftSize);
    convolver.createEngines (first);
    if (convolver.loadMatrix (files[0].getFullPathName(), matrixChannels, matrixChannels) <= 0)
    {
        std::printf ("ERROR the first matrix did not load\n");
        folder.deleteRecursively();
        return 1;
    }

    WorkerFaults workerFaults;
    const auto settleThreads = [&workerFaults] {
        std::this_thread::sleep_for (std::chrono::milliseconds (5)); // new workers reach their first wait
        workerFaults.sample();
    };
    settleThreads();

    int loads = 0, refused = 0;
    MatrixSettings changed (changedFftSize);
    AudioThread audio (convolver);
    const auto start = Clock::now();
    for (int second = 1; second <= runSeconds; ++second)
    {
        std::this_thread::sleep_until (start + std::chrono::seconds (second));
        workerFaults.sample();
        if (! switches)
            continue;
        if (second == fftChangeSecond)
        {
            // What the processor does for a new FFT size: processing suspended meanwhile.
            audio.suspend();
            workerFaults.sample();
            audio.loading = true;
            convolver.rebuildKeepingMatrix (changed);
            audio.loading = false;
            settleThreads();
            audio.resume();
            continue;
        }

        ++loads;
        audio.loading = true;
        if (convolver.loadMatrix (files[second % 2].getFullPathName(), matrixChannels, matrixChannels) <= 0)
            ++refused;
        audio.loading = false;
        settleThreads();
    }
    std::this_thread::sleep_until (start + std::chrono::seconds (runSeconds + 1));
    audio.stop();
    workerFaults.sample();

    const auto& d = audio.durationsMs;
    const auto overBudget = std::count_if (d.begin(), d.end(), [] (double ms) { return ms > budgetMs; });
    const double maxMs = d.empty() ? 0.0 : *std::max_element (d.begin(), d.end());
    std::printf ("%s switches=%d blocks=%zu over_budget=%ld p99_ms=%.2f max_ms=%.2f faults_in_cycles=%ld\n",
                 switches ? "SWITCH" : "STEADY", audio.switches,
                 d.size(), static_cast<long> (overBudget), percentile (d, 0.99), maxMs, audio.faults + workerFaults.faultsInCycles());
    std::printf ("SWITCH_DETAIL audio_rt=%d audio_faults=%ld worker_faults=%ld loads=%d refused=%d suspended_blocks=%d"
                 " late_while_loading=%d late_in_switch=%d worker_threads_seen=%zu p50_ms=%.2f budget_ms=%.2f load=\"%s\"\n",
                 audio.realtime ? 1 : 0, audio.faults, workerFaults.faultsInCycles(), loads, refused, audio.suspendedBlocks,
                 audio.lateWhileLoading, audio.lateInSwitch, workerFaults.threadsSeen(), percentile (d, 0.5), budgetMs, loadAverage().c_str());
    if (! audio.realtime)
        std::printf ("WARNING SCHED_FIFO %d refused (no privilege); the audio thread ran SCHED_OTHER\n", audioPriority);
    std::fflush (stdout);

    folder.deleteRecursively();
    return 0;
}
