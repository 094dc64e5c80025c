#pragma once

#include "engine/ArrayOfFilters.h"
#include "engine/EngineLimits.h"
#include "engine/FilterWorkerPool.h"
#include "engine/OutputDataBuffer.h"
#include "engine/RealFft.h"
#include "engine/VectorDumper.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <vector>

namespace QM
{
    class Convolver;
    class InputDataBuffer;
    class PropertiesBase;
    class FilterMT;

    // One uniformly partitioned overlap-save convolver for a matrix of
    // numOutputs x numInputs impulse responses. Terms: N = fftSize, L = N/2, P partitions;
    // a cycle runs each time L new samples per input have gathered.
    class Filter
    {
    public:
        Filter();
        virtual ~Filter();
        Filter (const Filter&) = delete;
        Filter& operator= (const Filter&) = delete;

        virtual void process (const float* const* inputs, float* const* outputs, int numSamples) = 0;
        virtual bool prepare (float gain);
        virtual void resizeBuffers();
        virtual void setup (Convolver* owningConvolver, PropertiesBase& settings, int engineId);

        int id = 1;
        int numInputs = 1;
        int numOutputs = 1;
        int filterLength = 1024;
        int fftSize = 2048;
        int partitionLength = 1024;
        int blockSize = 512;
        std::atomic<int> mode { 0 };
        float invFftSize = 1.0f / 2048.0f;
        ArrayOfFilters matrix;
        RealFft fft;
        InputDataBuffer* inputBuffer = nullptr;
        OutputDataBuffer outputBuffer;
        int partitionCount = 1;
        std::atomic<float> outputGain { 1.0f };
        float workerScale = 1.0f / 2048.0f;
        Convolver* convolver = nullptr;
        FilterMT* partner = nullptr;
        std::shared_ptr<juce::FileLogger> logger;

        // Flat views the kernels stream through, rebuilt off the audio thread whenever the
        // matrix is. "Multi": for output o and partition p, the input channels and partition
        // spectra of the cells that hold a response, termCount (o, p) of them from index
        // (o * P + p) * numInputs. "Diagonal": the spectrum of partition p of cell (o, o), or
        // null, as a one-term list. A cell without a response is never read: it adds nothing,
        // and its storage may not even be mapped.
        int termCount (int o, int p) const noexcept { return multiTermCounts[termRow (o, p)]; }
        const int* termChannels (int o, int p) const noexcept { return multiChannels.data() + termRow (o, p) * static_cast<std::size_t> (numInputs); }
        const float* const* termPartitions (int o, int p) const noexcept { return multiPartitions.data() + termRow (o, p) * static_cast<std::size_t> (numInputs); }
        const float* const* diagonalPartition (int o, int p) const noexcept { return diagonalPartitions.data() + termRow (o, p); }

        // What one claim of the later round computes: floats [from, to) of an output's
        // spectra. Few outputs are split into spans, so that a cycle still spreads over the
        // workers.
        struct Tile
        {
            int output = 0;
            int from = 0;
            int to = 0;
        };
        int laterClaimCount() const noexcept { return static_cast<int> (laterTiles.size()); }

        bool isDiagonal() const noexcept { return mode.load (std::memory_order_relaxed) == 1 && numInputs == numOutputs; }

        // Every cell the engine's mode plays holds a loaded response (an empty matrix too).
        bool holdsCompleteMatrix() const noexcept { return matrix.allCellsLoaded (isDiagonal()); }

        // Cycles of input history a new matrix reads while its ring catches up.
        int historyNeeded() const noexcept { return std::max (1, partitionCount - 1); }

        // A new matrix moves its partitions from the history to its output ring one by one,
        // partition p from the (p - 1) * catchUpPace-th cycle after its switch: what the ring
        // lacks meanwhile is read from the history for the next block. Each partition moved
        // costs its products with the input its ring missed, so moving them all at once
        // would double the cycles after a switch; this way they cost at most a
        // 1 / (catchUpPace + 1) share more, over a few times P cycles.
        static constexpr int catchUpPace = 3;

        // Cycles since the switch that made this engine's matrix play, up to the catch-up's
        // end; -1 while a new matrix builds its first block from the history alone. Written
        // by the audio thread between rounds, or by the loader that holds the standby.
        int ringCycles = 0;
        int catchUpCycles() const noexcept { return std::max (0, (partitionCount - 2) * (catchUpPace + 1)); }
        bool ringCaughtUp() const noexcept { return ringCycles >= catchUpCycles(); }

        VectorDumper dumper;

    protected:
        void rebuildKernelTables();

    private:
        std::size_t termRow (int o, int p) const noexcept { return static_cast<std::size_t> (o) * static_cast<std::size_t> (partitionCount) + static_cast<std::size_t> (p); }
        const float* partitionSpectrum (int o, int i, int p) const noexcept;
        void rebuildLaterTiles();

        std::vector<int> multiTermCounts;
        std::vector<int> multiChannels;
        std::vector<const float*> multiPartitions;
        std::vector<const float*> diagonalPartitions;

    protected:
        std::vector<Tile> laterTiles;
    };

    // The settings an engine is built with: block length within what hosts send, and a
    // power-of-two FFT size (twice the block, rounded up, with zero latency).
    int engineBlockSize (const PropertiesBase& settings);
    int engineFftSize (const PropertiesBase& settings);

    // The multi-threaded engine: the Filter plus its pool of worker threads.
    class FilterMT : public Filter
    {
    public:
        FilterMT() = default;

        void process (const float* const* inputs, float* const* outputs, int numSamples) override;
        // prepare is the Filter's: the workers depend on N and the output count only, which
        // a new matrix leaves as they are.
        void setup (Convolver* owningConvolver, PropertiesBase& settings, int engineId) override;
        void waitUntilIdle() noexcept { pool.waitUntilIdle(); }

        // The kernels' work for one claim of the current cycle (any thread that claimed
        // it): the block heard next of an output, and a tile of the later partitions.
        void completeHeardBlock (int output, KernelScratch& scratch) noexcept;
        void addLaterPartitions (int claim, KernelScratch& scratch) noexcept;

        FilterWorkerPool pool;

    private:
        friend class Convolver;
        void processChunk (const float* const* inputs, float* const* outputs, int offset, int count, float gain) noexcept;
        void runCycle() noexcept;
        int addPartitionProducts (const Tile& tile, int p, int age, int slot, KernelScratch& scratch) noexcept;
        void writeChunkOutput (float* const* outputs, int offset, int count, float gain) noexcept;
        void silence (float* const* outputs, int numSamples) const noexcept;
    };
}
