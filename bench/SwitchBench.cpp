#include "SwitchBench.h"

#include "BenchMatrixFile.h"
#include "HeardLoads.h"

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
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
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
    constexpr int maxLoaderLagSeconds = 5;
    constexpr double budgetMs = 1000.0 * matrixBlock / matrixSampleRate;
    constexpr double cycleMs = 1000.0 * (firstFftSize / 2) / matrixSampleRate; // one partition: a cycle's hop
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
    // its page faults counted. While suspended (an engine rebuild) it calls nothing. A call
    // that never returns is still timed, up to the moment the figures are read.
    class AudioThread
    {
    public:
        // loaderBusy: set by the loader while it loads or rebuilds, so that late blocks are
        // told apart by what ran.
        AudioThread (QM::Convolver& c, HeardLoads& h, const std::atomic<bool>& loaderBusy, bool realtimeWanted)
            : loading (loaderBusy), wantsRealtime (realtimeWanted), convolver (c), heard (h)
        {
            durationsMs.resize (static_cast<std::size_t> (4 * runSeconds * matrixSampleRate / matrixBlock));
            io.assign (static_cast<std::size_t> (matrixChannels * matrixBlock), 0.0f);
            noise.resize (static_cast<std::size_t> (matrixChannels * noiseBlocks * matrixBlock));
            std::mt19937 rng (7u);
            std::uniform_real_distribution<float> dist (-0.5f, 0.5f);
            for (auto& x : noise)
                x = dist (rng);
            thread = std::thread ([this] { run(); });
        }

        // A thread stuck in a call is never destroyed: the bench ends the process first.
        ~AudioThread()
        {
            stopWithin (std::chrono::seconds (2));
            thread.join();
        }

        // False when the thread is inside a call it did not leave within the bound.
        bool stopWithin (Clock::duration bound)
        {
            quit = true;
            return waitFor (finished, bound);
        }

        bool suspendWithin (Clock::duration bound)
        {
            suspendRequested = true;
            return waitFor (suspended, bound);
        }

        void resume() { suspendRequested = false; }

        // The calls made so far, with the one under way (if any) as long as it has taken.
        std::vector<double> callDurationsMs() const
        {
            const auto n = calls.load (std::memory_order_acquire);
            std::vector<double> ms (durationsMs.begin(), durationsMs.begin() + static_cast<std::ptrdiff_t> (n));
            if (const auto started = callStarted.load(); started != notInCall)
                ms.push_back (std::chrono::duration<double, std::milli> (Clock::now() - Clock::time_point (Clock::duration (started))).count());
            return ms;
        }

        bool realtime = false;
        int lateWhileLoading = 0, lateInSwitch = 0;
        long faults = 0;
        int switches = 0;
        int suspendedBlocks = 0;

    private:
        static constexpr int noiseBlocks = 64;
        static constexpr Clock::rep notInCall = -1;

        static bool waitFor (const std::atomic<bool>& flag, Clock::duration bound)
        {
            const auto deadline = Clock::now() + bound;
            while (! flag && Clock::now() < deadline)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            return flag;
        }

        void run()
        {
            sched_param param {};
            param.sched_priority = wantsRealtime ? audioPriority : 0;
            const bool scheduled = pthread_setschedparam (pthread_self(), wantsRealtime ? SCHED_FIFO : SCHED_OTHER, &param) == 0;
            realtime = wantsRealtime && scheduled;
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
            finished = true;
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
            callStarted = start.time_since_epoch().count();
            convolver.process (channels, channels, matrixBlock);
            const auto end = Clock::now();
            faults += faultsOfThisThread() - faultsBefore;
            const double ms = std::chrono::duration<double, std::milli> (end - start).count();
            if (const auto n = calls.load (std::memory_order_relaxed); n < durationsMs.size())
            {
                durationsMs[n] = ms;
                calls.store (n + 1, std::memory_order_release);
            }
            callStarted = notInCall;
            if (ms > budgetMs)
            {
                lateWhileLoading += loaderBusy || loading.load() ? 1 : 0;
                lateInSwitch += switching || convolver.switchState() != QM::Convolver::Switch::idle ? 1 : 0;
            }
            const int activeAfter = convolver.activeEngine.load();
            if (activeAfter != activeBefore)
                ++switches;
            heard.callEnded (end, activeAfter);
        }

        const std::atomic<bool>& loading;
        const bool wantsRealtime;
        QM::Convolver& convolver;
        HeardLoads& heard;
        std::vector<float> io, noise;
        std::vector<double> durationsMs;                   // the first `calls` are written
        std::atomic<std::size_t> calls { 0 };
        std::atomic<Clock::rep> callStarted { notInCall };
        std::atomic<bool> quit { false }, suspendRequested { false }, suspended { false }, finished { false };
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

    double maximum (const std::vector<double>& values)
    {
        return values.empty() ? 0.0 : *std::max_element (values.begin(), values.end());
    }

    // loadMatrix answers with the id of the engine that will play the matrix; the audio
    // thread sees which engine plays by its index. -1: the load put nothing in an engine.
    int engineIndexOf (const QM::Convolver& convolver, int engineId)
    {
        for (std::size_t index = 0; index < 2; ++index)
            if (convolver.engines[index].id == engineId)
                return static_cast<int> (index);
        return -1;
    }

    // One plug-in instance: its engine pair and the host thread that plays it, started once
    // the first matrix is in.
    struct Instance
    {
        QM::Convolver convolver;
        HeardLoads heard { runSeconds };
        std::unique_ptr<AudioThread> audio;
    };

    template <typename Field>
    std::vector<double> gathered (const std::vector<std::unique_ptr<Instance>>& instances, Field field)
    {
        std::vector<double> all;
        for (const auto& instance : instances)
        {
            const auto values = field (*instance);
            all.insert (all.end(), values.begin(), values.end());
        }
        return all;
    }
}

int runSwitchBench (const SwitchBenchOptions& options)
{
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("quillmere-bench-switch-" + juce::String (static_cast<int> (getpid())));
    folder.createDirectory();
    const juce::File files[] = { folder.getChildFile ("matrixA.wav"), folder.getChildFile ("matrixB.wav") };
    if (! writeMatrixFile (files[0], 1u, options.responseLength) || ! writeMatrixFile (files[1], 2u, options.responseLength))
    {
        std::printf ("ERROR cannot write the matrix files to %s\n", folder.getFullPathName().toRawUTF8());
        folder.deleteRecursively();
        return 1;
    }

    const int instanceCount = std::max (1, options.instances);
    std::printf ("SWITCH_CONFIG ins=%d outs=%d len=%d fft=%d changed_fft=%d block=%d budget_ms=%.2f seconds=%d load=\"%s\""
                 " instances=%d caller=%s\n",
                 matrixChannels, matrixChannels, options.responseLength, firstFftSize, changedFftSize, matrixBlock, budgetMs,
                 runSeconds, loadAverage().c_str(), instanceCount, options.callerRealtime ? "fifo" : "normal");
    std::fflush (stdout);

    // As a host restores a session: each instance's pair and first matrix, then audio starts.
    std::vector<std::unique_ptr<Instance>> instances;
    MatrixSettings first (firstFftSize);
    for (int i = 0; i < instanceCount; ++i)
    {
        auto& instance = *instances.emplace_back (std::make_unique<Instance>());
        instance.convolver.createEngines (first);
        if (instance.convolver.loadMatrix (files[0].getFullPathName(), matrixChannels, matrixChannels) <= 0)
        {
            std::printf ("ERROR the first matrix did not load\n");
            folder.deleteRecursively();
            return 1;
        }
    }

    WorkerFaults workerFaults;
    const auto settleThreads = [&workerFaults] {
        std::this_thread::sleep_for (std::chrono::milliseconds (5)); // new workers reach their first wait
        workerFaults.sample();
    };
    settleThreads();

    // One loader for all instances, as a DAW's message thread loads each plug-in's matrix in
    // turn: every second each instance loads the other file. A loader that has fallen more
    // than a few seconds behind (a frozen machine) skips loads, so that the run ends.
    int loads = 0, refused = 0, nothingLoaded = 0, skipped = 0, notSuspended = 0;
    std::atomic<bool> loaderBusy { false };
    MatrixSettings changed (changedFftSize);
    for (auto& instance : instances)
        instance->audio = std::make_unique<AudioThread> (instance->convolver, instance->heard, loaderBusy, options.callerRealtime);
    const auto start = Clock::now();
    for (int second = 1; second <= runSeconds; ++second)
    {
        std::this_thread::sleep_until (start + std::chrono::seconds (second));
        workerFaults.sample();
        if (! options.switches)
            continue;

        for (auto& instance : instances)
        {
            if (Clock::now() > start + std::chrono::seconds (second + maxLoaderLagSeconds))
            {
                ++skipped;
                continue;
            }

            auto& audio = *instance->audio;
            auto& convolver = instance->convolver;
            if (second == fftChangeSecond)
            {
                // What the processor does for a new FFT size: processing suspended meanwhile.
                instance->heard.withdraw(); // the engines are rebuilt: their indices tell nothing
                if (audio.suspendWithin (std::chrono::seconds (2)))
                {
                    workerFaults.sample();
                    loaderBusy = true;
                    convolver.rebuildKeepingMatrix (changed);
                    loaderBusy = false;
                    settleThreads();
                }
                else
                {
                    ++notSuspended; // stuck in a call: the pair cannot be rebuilt under it
                }
                audio.resume();
                continue;
            }

            ++loads;
            loaderBusy = true;
            const int load = instance->heard.request();
            const int engineId = convolver.loadMatrix (files[second % 2].getFullPathName(), matrixChannels, matrixChannels);
            loaderBusy = false;
            if (engineId < 0)
                ++refused;
            else if (const int engine = engineIndexOf (convolver, engineId); engine < 0)
                ++nothingLoaded;
            else
                instance->heard.loaded (load, engine, 1000.0 * convolver.activeFilter()->partitionLength / matrixSampleRate);
            settleThreads();
        }
    }
    std::this_thread::sleep_until (start + std::chrono::seconds (runSeconds + 1));
    int stuck = 0;
    for (auto& instance : instances)
        stuck += instance->audio->stopWithin (std::chrono::seconds (2)) ? 0 : 1;
    workerFaults.sample();

    std::vector<double> d;
    long audioFaults = 0;
    int switches = 0, suspendedBlocks = 0, lateWhileLoading = 0, lateInSwitch = 0, unheard = 0;
    bool allRealtime = true;
    for (const auto& instance : instances)
    {
        const auto& audio = *instance->audio;
        const auto calls = audio.callDurationsMs();
        d.insert (d.end(), calls.begin(), calls.end());
        audioFaults += audio.faults;
        switches += audio.switches;
        suspendedBlocks += audio.suspendedBlocks;
        lateWhileLoading += audio.lateWhileLoading;
        lateInSwitch += audio.lateInSwitch;
        allRealtime = allRealtime && audio.realtime;
        unheard += instance->heard.unheard();
    }
    const auto heardMs = gathered (instances, [] (const Instance& i) { return i.heard.heardMs(); });
    const auto loadMs = gathered (instances, [] (const Instance& i) { return i.heard.loadMs(); });
    const auto heardAfterLoadMs = gathered (instances, [] (const Instance& i) { return i.heard.heardAfterLoadMs(); });
    const auto heardAfterLoadCycles = gathered (instances, [] (const Instance& i) { return i.heard.heardAfterLoadCycles(); });

    const auto overBudget = std::count_if (d.begin(), d.end(), [] (double ms) { return ms > budgetMs; });
    const auto overTwiceBudget = std::count_if (d.begin(), d.end(), [] (double ms) { return ms > 2.0 * budgetMs; });
    std::printf ("%s switches=%d blocks=%zu over_budget=%ld p99_ms=%.2f max_ms=%.2f faults_in_cycles=%ld",
                 options.switches ? "SWITCH" : "STEADY", switches, d.size(), static_cast<long> (overBudget), percentile (d, 0.99),
                 maximum (d), audioFaults + workerFaults.faultsInCycles());
    if (options.switches)
    {
        if (heardMs.empty())
            std::printf (" heard_ms_p50=nan heard_ms_max=nan unheard=%d", unheard); // no load played
        else
            std::printf (" heard_ms_p50=%.1f heard_ms_max=%.1f unheard=%d", percentile (heardMs, 0.5), maximum (heardMs), unheard);
    }
    std::printf ("\n");
    std::printf ("SWITCH_DETAIL audio_rt=%d audio_faults=%ld worker_faults=%ld loads=%d refused=%d suspended_blocks=%d"
                 " late_while_loading=%d late_in_switch=%d worker_threads_seen=%zu p50_ms=%.2f budget_ms=%.2f load=\"%s\""
                 " nothing_loaded=%d heard=%zu load_ms_p50=%.1f load_ms_max=%.1f heard_after_load_ms_p50=%.1f"
                 " heard_after_load_ms_max=%.1f cycle_ms=%.2f over_2x_budget=%ld stuck_callers=%d skipped_loads=%d"
                 " rebuilds_not_suspended=%d heard_after_load_cycles_p50=%.2f heard_after_load_cycles_max=%.2f\n",
                 allRealtime ? 1 : 0, audioFaults, workerFaults.faultsInCycles(), loads, refused, suspendedBlocks,
                 lateWhileLoading, lateInSwitch, workerFaults.threadsSeen(), percentile (d, 0.5), budgetMs, loadAverage().c_str(),
                 nothingLoaded, heardMs.size(), percentile (loadMs, 0.5), maximum (loadMs), percentile (heardAfterLoadMs, 0.5),
                 maximum (heardAfterLoadMs), cycleMs, static_cast<long> (overTwiceBudget), stuck, skipped, notSuspended,
                 percentile (heardAfterLoadCycles, 0.5), maximum (heardAfterLoadCycles));
    if (options.callerRealtime && ! allRealtime)
        std::printf ("WARNING SCHED_FIFO %d refused (no privilege); the audio thread ran SCHED_OTHER\n", audioPriority);
    std::fflush (stdout);

    if (stuck > 0)
    {
        // A caller that never returns holds its engines: nothing can be torn down under it.
        std::printf ("WARNING %d audio thread(s) still inside a call after the run; the process ends here\n", stuck);
        std::fflush (stdout);
        folder.deleteRecursively();
        std::_Exit (3);
    }

    instances.clear();
    folder.deleteRecursively();
    return 0;
}
