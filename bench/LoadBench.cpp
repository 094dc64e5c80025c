/*
 * Times loading a 64 x 64 matrix into the convolver and measures the memory each load needs. Two
 * seeded matrix files are written to a per-process temp folder, and a plain libsndfile read gives
 * the floor. The engines are created, then a first load, a second load, five alternating reloads
 * and a rebuild at a larger FFT size are each wrapped by measure(). measure() runs a MemoryProbe
 * sampler thread and reads the process CPU time around the step. Between loads, settle() runs
 * silent blocks so each requested switch completes first. Results print as LOAD_STEP lines and one
 * LOAD summary line.
 */
#include "LoadBench.h"

#include "BenchMatrixFile.h"

#include "engine/Convolver.h"

#include <juce_core/juce_core.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace
{
    using QM::Bench::writeMatrixFile;
    using LoadSettings = QM::Bench::MatrixSettings;
    constexpr int channels = QM::Bench::matrixChannels;
    constexpr int responseLength = QM::Bench::matrixResponseLength;
    constexpr int frames = QM::Bench::matrixFrames;
    // The engines are created at 4096; rebuildKeepingMatrix moves the loaded matrix to 8192.
    constexpr int firstFftSize = 4096;
    constexpr int rebuiltFftSize = 8192;
    constexpr int block = QM::Bench::matrixBlock;

    // Only the first line of /proc/loadavg is returned; it is empty where that file cannot be
    // read.
    std::string loadAverage()
    {
        std::ifstream file ("/proc/loadavg");
        std::string line;
        std::getline (file, line);
        return line;
    }

    double secondsSince (std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    }

    // The floor: the whole file once through libsndfile into one fresh buffer, or into one
    // whose pages were touched beforehand (the read alone, without first-touch faults).
    double timeReadFloor (const juce::File& file, bool touchedBefore)
    {
        SF_INFO info {};
        SNDFILE* const in = sf_open (file.getFullPathName().toRawUTF8(), SFM_READ, &info);
        if (in == nullptr)
            return -1.0;
        // For the benchmark file this is 1536000 frames × 64 channels = 98304000 floats, 375 MiB.
        const auto floats = static_cast<std::size_t> (info.frames * info.channels);
        std::unique_ptr<float[]> buffer (new float[floats]);
        // Zeroing writes every page, so the timed read no longer pays the first-touch page faults.
        if (touchedBefore)
            std::fill (buffer.get(), buffer.get() + floats, 0.0f);

        const auto start = std::chrono::steady_clock::now();
        const auto got = sf_readf_float (in, buffer.get(), info.frames);
        const double seconds = secondsSince (start);
        sf_close (in);
        // -1 marks a short read as well as a failed open.
        return got == info.frames ? seconds : -1.0;
    }

    std::int64_t heapInUse()
    {
        const auto m = mallinfo2();
        // glibc counts allocated arena bytes and mmapped blocks separately; their sum is the heap
        // in use.
        return static_cast<std::int64_t> (m.uordblks + m.hblkhd);
    }

    long residentKiB (const char* field)
    {
        std::ifstream status ("/proc/self/status");
        for (std::string line; std::getline (status, line);)
            if (line.rfind (field, 0) == 0)
                return std::stol (line.substr (std::string (field).size()));
        // -1 when the field is absent.
        return -1;
    }

    // Heap in use and resident memory around one operation: the peak above what the process
    // holds before and after it is the operation's transient memory.
    struct MemoryProbe
    {
        MemoryProbe()
        {
            // Writing 5 resets the kernel's VmHWM to the current resident size, so VmHWM read in
            // finish() is the peak during this operation only.
            std::ofstream ("/proc/self/clear_refs") << "5"; // restart the resident high-water mark
            before = heapInUse();
            rssBefore = residentKiB ("VmRSS:");
            peak = before;
            // The heap peak is the highest of samples taken about every 0.5 ms, plus the value
            // taken in finish().
            sampler = std::thread ([this] {
                while (! done.load())
                {
                    peak = std::max (peak.load(), heapInUse());
                    std::this_thread::sleep_for (std::chrono::microseconds (500));
                }
            });
        }

        void finish()
        {
            // The sampler must be joined before after and peak are read, because it writes peak
            // until done is seen.
            done = true;
            sampler.join();
            after = heapInUse();
            peak = std::max (peak.load(), after);
            rssAfter = residentKiB ("VmRSS:");
            rssPeak = residentKiB ("VmHWM:");
        }

        // Only memory above the larger of the start and end levels counts; for example, before
        // 100, after 120 and peak 500 MiB give 380 MiB.
        double extraMiB() const { return static_cast<double> (peak - std::max (before, after)) / 1048576.0; }
        double heapGrowthMiB() const { return static_cast<double> (after - before) / 1048576.0; }
        double rssExtraMiB() const { return static_cast<double> (rssPeak - std::max (rssBefore, rssAfter)) / 1024.0; }

        std::int64_t before = 0, after = 0;
        std::atomic<std::int64_t> peak { 0 };
        long rssBefore = 0, rssAfter = 0, rssPeak = 0;
        std::atomic<bool> done { false };
        std::thread sampler;
    };

    struct Measured
    {
        double seconds = -1.0;
        double extraMiB = 0.0, heapGrowthMiB = 0.0, rssExtraMiB = 0.0;
        double userSeconds = 0.0, systemSeconds = 0.0; // all threads: page faults show as system time
    };

    std::pair<double, double> processCpu()
    {
        rusage usage {};
        getrusage (RUSAGE_SELF, &usage);
        // timeval splits seconds and microseconds; both are folded into one double.
        const auto seconds = [] (const timeval& t) { return static_cast<double> (t.tv_sec) + 1.0e-6 * static_cast<double> (t.tv_usec); };
        return { seconds (usage.ru_utime), seconds (usage.ru_stime) };
    }

    template <typename Operation>
    Measured measure (Operation&& operation)
    {
        MemoryProbe probe;
        const auto cpuBefore = processCpu();
        const auto start = std::chrono::steady_clock::now();
        // A false result turns seconds into -1, which the callers test as failure.
        const bool ok = operation();
        const double seconds = secondsSince (start);
        // The CPU times are read before the probe is joined, so the sampler's final wake-up is
        // inside them while the join is not.
        const auto cpuAfter = processCpu();
        probe.finish();
        return { ok ? seconds : -1.0, probe.extraMiB(), probe.heapGrowthMiB(), probe.rssExtraMiB(),
                 cpuAfter.first - cpuBefore.first, cpuAfter.second - cpuBefore.second };
    }

    void printMeasured (const char* what, const Measured& m)
    {
        std::printf ("LOAD_STEP %s s=%.3f user_s=%.3f sys_s=%.3f peak_extra_heap_mb=%.1f heap_growth_mb=%.1f peak_extra_rss_mb=%.1f\n",
                     what, m.seconds, m.userSeconds, m.systemSeconds, m.extraMiB, m.heapGrowthMiB, m.rssExtraMiB);
        std::fflush (stdout);
    }

    // Silent blocks until the requested switch is done, as a host's audio thread would run.
    bool settle (QM::Convolver& c)
    {
        // All 64 rows are both input and output, and are zeroed before every call, so the engine
        // always sees silence.
        QM::ArrayOfArrays<float> io;
        io.resize (channels, block);
        std::vector<float*> rows;
        for (int ch = 0; ch < channels; ++ch)
            rows.push_back (io.row (ch));
        for (int call = 0; call < 10000; ++call)
        {
            // The call > 0 check forces at least one block even when the state already reads idle.
            // After 10000 blocks, about 107 s of audio at 512 samples, it gives up.
            if (c.switchState() == QM::Convolver::Switch::idle && call > 0)
                return true;
            io.zero();
            c.process (rows.data(), rows.data(), block);
        }
        return false;
    }

    // What the processor does when a setting changes the FFT size: the active matrix moves
    // into a new engine pair, which is prepared for the new size.
    bool rebuildKeepingMatrix (QM::Convolver& c)
    {
        QM::ArrayOfFilters kept;
        // The matrix is moved out only once the active filter is idle.
        c.activeFilter()->waitUntilIdle();
        // The samples live in kept while createEngines replaces the pair, and are then moved into
        // the new active filter.
        kept.moveFrom (c.activeFilter()->matrix);
        LoadSettings settings (rebuiltFftSize);
        const auto start = std::chrono::steady_clock::now();
        c.createEngines (settings);
        const double created = secondsSince (start);
        c.activeFilter()->matrix.moveFrom (kept);
        c.activeFilter()->prepare (1.0f);
        std::printf ("LOAD_STEP rebuild_parts create_engines_s=%.3f prepare_s=%.3f\n", created, secondsSince (start) - created);
        // Success means the new filter split the responses at the new size: (24000 + 4095) / 4096
        // = 6 partitions.
        return c.activeFilter()->partitionCount == (responseLength + rebuiltFftSize / 2 - 1) / (rebuiltFftSize / 2);
    }
}

int runLoadBench()
{
    // The process id in the folder name keeps runs that execute at the same time apart.
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("quillmere-bench-load-" + juce::String (static_cast<int> (getpid())));
    folder.createDirectory();
    const auto fileA = folder.getChildFile ("matrixA.wav");
    const auto fileB = folder.getChildFile ("matrixB.wav");
    // Different seeds give the two files different samples.
    if (! writeMatrixFile (fileA, 1u) || ! writeMatrixFile (fileB, 2u))
    {
        std::printf ("ERROR cannot write the matrix files to %s\n", folder.getFullPathName().toRawUTF8());
        // The folder is removed on this failure path as well as at the end.
        folder.deleteRecursively();
        return 1;
    }

    std::printf ("LOAD_CONFIG ins=%d outs=%d len=%d fft=%d rebuild_fft=%d block=%d hardware_threads=%u load=\"%s\"\n", channels,
                 channels, responseLength, firstFftSize, rebuiltFftSize, block, std::thread::hardware_concurrency(),
                 loadAverage().c_str());
    std::fflush (stdout);

    const double readFloor = timeReadFloor (fileA, false);
    const double readTouched = timeReadFloor (fileA, true);
    std::printf ("LOAD_STEP read_floor s=%.3f into_touched_buffer_s=%.3f\n", readFloor, readTouched);

    auto convolver = std::make_unique<QM::Convolver>();
    LoadSettings settings (firstFftSize);
    const auto createStart = std::chrono::steady_clock::now();
    convolver->createEngines (settings);
    std::printf ("LOAD_STEP create_engines s=%.3f\n", secondsSince (createStart));

    const auto load = [&] (const juce::File& file) {
        // The inner lambda holds references to the convolver and to fileA or fileB, which outlive
        // every measure() call. Only a positive loadMatrix result counts as a success.
        return [&convolver, &file] { return convolver->loadMatrix (file.getFullPathName(), channels, channels) > 0; };
    };

    // first: a fresh pair; second: the other file into the pair's still empty standby;
    // again: the usual case, the files in turn into a standby that held a matrix of the
    // same size (the median of a few; the first of them is the first to replace one).
    const Measured first = measure (load (fileA));
    printMeasured ("first", first);
    // settle() runs only when the load succeeded, and any failure keeps ok false for the rest of
    // the run.
    bool ok = first.seconds >= 0.0 && settle (*convolver);
    const Measured second = measure (load (fileB));
    printMeasured ("second", second);
    ok = ok && second.seconds >= 0.0 && settle (*convolver);

    constexpr int reloads = 5;
    std::vector<Measured> again;
    for (int k = 0; k < reloads; ++k)
    {
        // k = 0, 2, 4 load file A and k = 1, 3 load file B, so the files alternate after the
        // second load of B.
        again.push_back (measure (load (k % 2 == 0 ? fileA : fileB)));
        printMeasured ("again", again.back());
        ok = ok && again.back().seconds >= 0.0 && settle (*convolver);
    }
    std::vector<double> againSeconds;
    double worstExtra = std::max (first.extraMiB, second.extraMiB);
    for (const auto& m : again)
    {
        againSeconds.push_back (m.seconds);
        worstExtra = std::max (worstExtra, m.extraMiB);
    }
    // With five sorted reloads, index 2 is the median reported as again_s, and the last is the
    // slowest.
    std::sort (againSeconds.begin(), againSeconds.end());

    const Measured rebuild = measure ([&] { return rebuildKeepingMatrix (*convolver); });
    printMeasured ("rebuild", rebuild);
    ok = ok && rebuild.seconds >= 0.0;

    const double fileMiB = static_cast<double> (fileA.getSize()) / 1048576.0;
    std::printf ("LOAD file_mb=%.1f first_s=%.3f again_s=%.3f rebuild_s=%.3f read_floor_s=%.3f second_s=%.3f again_max_s=%.3f"
                 " read_touched_s=%.3f peak_extra_mb=%.1f samples_mb=%.1f ok=%d load=\"%s\"\n",
                 fileMiB, first.seconds, againSeconds[reloads / 2], rebuild.seconds, readFloor, second.seconds, againSeconds.back(), readTouched,
                 worstExtra, static_cast<double> (frames) * channels * sizeof (float) / 1048576.0, ok ? 1 : 0, loadAverage().c_str());

    // The engines are destroyed before the folder is deleted.
    convolver.reset();
    folder.deleteRecursively();
    return ok ? 0 : 1;
}
