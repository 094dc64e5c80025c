#include "engine/Filter.h"

#include "engine/PropertiesBase.h"
#include "engine/Convolver.h"
#include "engine/InputDataBuffer.h"
#include "engine/StatusCode.h"
#include "engine/WorkerScheduling.h"

namespace QM
{
namespace
{
    // Per output a slot for each partition: the block heard next (position 0) and those
    // that the newest input's later partitions build up ahead.
    int ringSlots (int partitions) noexcept { return std::max (2, partitions); }

    constexpr int maxBlockSize = 16384;
    constexpr int minFftSize = 16;
    constexpr int maxFftSize = 1 << 16;

    // The later round's claims: several per core, so that a thread that starts late leaves
    // little for the others to wait for. Spectra are cut into spans for that, never below a
    // length that memory still streams well.
    constexpr int laterClaimsWanted = 32;
    constexpr int minSpanFloats = 2048;

    int nextPowerOfTwo (int n) noexcept
    {
        int p = 1;
        while (p < n && p < maxFftSize)
            p <<= 1;
        return p;
    }
}

int engineBlockSize (const PropertiesBase& settings)
{
    const int block = settings.getSamplesPerBlock();
    return block <= 0 ? 512 : std::min (block, maxBlockSize);
}

// Transforms must be powers of two to match the buffers: a zero-latency block that is
// not one gets the next power of two above twice the block (L >= block).
int engineFftSize (const PropertiesBase& settings)
{
    const int requested = settings.getZeroLatency() ? 2 * engineBlockSize (settings) : settings.getFftSize();
    return std::clamp (nextPowerOfTwo (requested), minFftSize, maxFftSize);
}

//==============================================================================
Filter::Filter() = default;
Filter::~Filter() = default;

void Filter::setup (Convolver* owningConvolver, PropertiesBase& settings, int engineId)
{
    convolver = owningConvolver;
    id = engineId;
    logger = convolver->logger;

    numInputs = std::clamp (settings.getNumInputs(), 1, maxEngineChannels);
    numOutputs = std::clamp (settings.getNumMatrixRows(), 1, maxEngineChannels);
    mode = (settings.getMode() == 1 && numInputs == numOutputs) ? 1 : 0;
    blockSize = engineBlockSize (settings);

    fftSize = engineFftSize (settings);
    invFftSize = 1.0f / static_cast<float> (fftSize);
    workerScale = invFftSize;
    if (filterLength < fftSize)
        filterLength = fftSize / 2;

    resizeBuffers();

    matrix.allocate (numOutputs, numInputs, filterLength, fftSize);
    partitionCount = std::max (1, matrix.cell (0, 0)->partitionCount);
    inputBuffer = &convolver->inputBuffer;
    outputBuffer.setup (numOutputs, ringSlots (partitionCount), partitionLength, blockSize);
    rebuildKernelTables();
}

void Filter::resizeBuffers()
{
    partitionLength = fftSize / 2;
    fft.init (fftSize);
}

bool Filter::prepare (float gain)
{
    const bool diagonalOnly = isDiagonal();
    filterLength = matrix.pad (diagonalOnly);
    if (! matrix.hasCells())
        matrix.allocate (numOutputs, numInputs, filterLength, fftSize);
    matrix.partitionCells (filterLength, fft, gain, diagonalOnly);

    const int cellPartitions = std::max (1, matrix.cell (0, 0)->partitionCount);
    const bool partitionCountChanged = cellPartitions != partitionCount;
    partitionCount = cellPartitions;
    if (inputBuffer != nullptr)
        inputBuffer->history.reserve (historyNeeded());
    if (outputBuffer.slotCount() != ringSlots (partitionCount))
        outputBuffer.setup (numOutputs, ringSlots (partitionCount), partitionLength, blockSize);
    // An engine that plays without priming (a rebuild) starts from silence: nothing to catch up.
    ringCycles = catchUpCycles();

    rebuildKernelTables();
    return partitionCountChanged;
}

// The spectrum of partition p of cell (o, i) when the cell holds a response and the engine
// can read it (a matrix of other dimensions or fewer partitions lacks it); else null.
const float* Filter::partitionSpectrum (int o, int i, int p) const noexcept
{
    if (o >= matrix.rows || i >= matrix.cols)
        return nullptr;
    const FilterCell& cell = *matrix.cell (o, i);
    if (! cell.loaded || p >= cell.partitions.count || cell.partitions[p].floats() != fftSize)
        return nullptr;
    return cell.partitions[p].data;
}

void Filter::rebuildKernelTables()
{
    const int channels = inputBuffer != nullptr ? inputBuffer->history.channelCount() : 0;
    const auto rows = static_cast<std::size_t> (numOutputs) * static_cast<std::size_t> (partitionCount);
    multiTermCounts.assign (rows, 0);
    multiChannels.assign (rows * static_cast<std::size_t> (numInputs), 0);
    multiPartitions.assign (rows * static_cast<std::size_t> (numInputs), nullptr);
    diagonalPartitions.assign (rows, nullptr);

    for (int o = 0; o < numOutputs; ++o)
    {
        for (int p = 0; p < partitionCount; ++p)
        {
            const std::size_t row = termRow (o, p);
            for (int i = 0; i < std::min (numInputs, channels); ++i)
            {
                const float* const h = partitionSpectrum (o, i, p);
                if (h == nullptr)
                    continue;
                const auto term = row * static_cast<std::size_t> (numInputs) + static_cast<std::size_t> (multiTermCounts[row]++);
                multiChannels[term] = i;
                multiPartitions[term] = h;
            }
            if (o < channels)
                diagonalPartitions[row] = partitionSpectrum (o, o, p);
        }
    }
    rebuildLaterTiles();
}

// Spans are a power of two, so that N divides into spans of whole vectors.
void Filter::rebuildLaterTiles()
{
    const int maxSpans = std::max (1, fftSize / minSpanFloats);
    int spans = 1;
    while (spans < maxSpans && spans * numOutputs < laterClaimsWanted)
        spans *= 2;
    const int span = fftSize / spans;
    laterTiles.clear();
    for (int o = 0; o < numOutputs; ++o)
        for (int s = 0; s < spans; ++s)
            laterTiles.push_back ({ o, s * span, (s + 1) * span });
}

//==============================================================================
void FilterMT::setup (Convolver* owningConvolver, PropertiesBase& settings, int engineId)
{
    Filter::setup (owningConvolver, settings, engineId);
    pool.owner = this;
    pool.init();
    pool.start();
}

// Audio thread.
void FilterMT::process (const float* const* inputs, float* const* outputs, int numSamples)
{
    Convolver& c = *convolver;
    if (numSamples > partitionLength)
    {
        silence (outputs, numSamples);
        c.errorCode.store (bufferTooLarge, std::memory_order_relaxed);
        return;
    }

    c.errorCode.store (statusOk, std::memory_order_relaxed);
    c.sampleCounter.fetch_add (numSamples, std::memory_order_relaxed);
    float gain = outputGain.load (std::memory_order_relaxed);
    if (c.muteSamples.load (std::memory_order_relaxed) > 0)
    {
        gain = 0.000001f;
        c.muteSamples.fetch_sub (numSamples, std::memory_order_relaxed);
    }

    // A call is cut at the cycle boundary it crosses; an engine switch made there hands
    // the rest of the call to the new engine.
    for (int offset = 0; offset < numSamples;)
    {
        const int count = std::min (numSamples - offset, inputBuffer->spaceLeft());
        c.activeFilter()->processChunk (inputs, outputs, offset, count, gain);
        offset += count;
    }
}

// Audio thread.
void FilterMT::processChunk (const float* const* inputs, float* const* outputs, int offset, int count, float gain) noexcept
{
    const bool windowComplete = inputBuffer->write (inputs, offset, count);
    writeChunkOutput (outputs, offset, count, gain);
    if (windowComplete)
        runCycle();
}

// Audio thread. The blocks it reads were completed by the call that dispatched their cycle.
void FilterMT::writeChunkOutput (float* const* outputs, int offset, int count, float gain) noexcept
{
    const int written = convolver->writeCrossfade (outputBuffer, outputs, offset, count, gain);
    if (written < count)
        outputBuffer.writeOutput (outputs, offset + written, count - written, gain);
}

// Audio thread: one cycle. Nothing that a pending cycle reads or writes (input history,
// slot ring) changes before that cycle is complete. Output position 0 holds what the
// partitions heard later added for this cycle; the block heard next adds partition 0 of the
// new input, and the later partitions add theirs to the blocks heard after it.
void FilterMT::runCycle() noexcept
{
    Convolver& c = *convolver;
    FilterMT& standby = *partner;
    pool.finishCycle();
    ringCycles = std::min (ringCycles + 1, catchUpCycles());
    const bool switching = c.settleStandby();
    const bool realtime = WorkerScheduling::callerIsRealtime(); // once per cycle: a system call

    inputBuffer->completeCycle (fft);
    outputBuffer.advance();
    workerScale = invFftSize;

    if (switching)
    {
        // The standby's block heard next was built up in the last cycle: it plays from
        // here, and this engine's last block is the crossfade's other half. Its later
        // partitions go out once both blocks heard now are complete: a worker busy with
        // them would keep a core from those.
        standby.outputBuffer.advance();
        standby.workerScale = standby.invFftSize;
        standby.ringCycles = 0;
        standby.pool.dispatch (CycleRounds::heardOnly, realtime);
        pool.dispatch (CycleRounds::heardOnly, realtime);
        standby.pool.finishHeardBlock();
        pool.finishHeardBlock();
        standby.pool.dispatch (CycleRounds::laterOnly, realtime);
        c.swapEngines (outputBuffer);
        return;
    }

    pool.dispatch (CycleRounds::heardAndLater, realtime);
    pool.finishHeardBlock();
    if (c.primeStandby())
    {
        // The new matrix's block for the next cycle, from the history both engines share,
        // in the time the later partitions of this cycle have.
        standby.workerScale = standby.invFftSize;
        standby.ringCycles = -1;
        standby.pool.dispatch (CycleRounds::laterOnly, realtime);
    }
}

// Any thread that claimed `output` for the current cycle: partition 0 of the newest input
// completes the block heard next; it is transformed back at once, while still in cache.
void FilterMT::completeHeardBlock (int output, KernelScratch& scratch) noexcept
{
    const int half = partitionLength;
    float* const inverse = scratch.inverseBuffer.data;
    scratch.countProducts (addPartitionProducts ({ output, 0, fftSize }, 0, 0, 0, scratch));
    scratch.fft.inverse (outputBuffer.slot (output, 0), inverse);
    Kit::multiplyByConstant (inverse + half, workerScale, outputBuffer.currentBlock (output), half);
}

// Any thread that claimed a tile of the current cycle's later round. A partition p >= 1 in
// the ring adds its product with the newest input to the block heard p cycles on, so a
// steady cycle reads one input spectrum per channel. Products the ring of a new matrix
// lacks, of input older than the cycle its partition joined the ring, are read from the
// history for the next block instead.
void FilterMT::addLaterPartitions (int claim, KernelScratch& scratch) noexcept
{
    const Tile& tile = laterTiles[static_cast<std::size_t> (claim)];
    const bool primed = ringCycles >= 0;
    const int ringEnd = primed ? std::min (partitionCount, ringCycles / catchUpPace + 2) : 1;
    const int historyFrom = primed ? (ringCycles + 1 + catchUpPace) / (catchUpPace + 1) + 1 : 1;
    const int historyEnd = std::min (partitionCount, inputBuffer->history.capacity() + 1);

    int products = 0;
    for (int p = 1; p < ringEnd; ++p)
        products += addPartitionProducts (tile, p, 0, p, scratch);
    for (int p = historyFrom; p < historyEnd; ++p)
        products += addPartitionProducts (tile, p, p - 1, 1, scratch);
    scratch.countProducts (tile.from == 0 ? products : 0); // a product counts once, in its first span
}

// Slot `slot` of the tile's output += partition p's product with the input of `age` cycles
// ago; in Multi summed over the inputs. Returns the spectrum products it took.
int FilterMT::addPartitionProducts (const Tile& tile, int p, int age, int slot, KernelScratch& scratch) noexcept
{
    const CycleHistory& history = inputBuffer->history;
    float* const acc = outputBuffer.slot (tile.output, slot);
    if (isDiagonal())
    {
        const float* const* const h = diagonalPartition (tile.output, p);
        if (*h == nullptr)
            return 0;
        const float* const x = history.spectrum (tile.output, age);
        Kit::multiplyAccumulateSpectra (&x, h, 1, acc, tile.from, tile.to);
        return 1;
    }

    const int count = termCount (tile.output, p);
    const int* const channels = termChannels (tile.output, p);
    for (int k = 0; k < count; ++k)
        scratch.termInputs[static_cast<std::size_t> (k)] = history.spectrum (channels[k], age);
    Kit::multiplyAccumulateSpectra (scratch.termInputs.data(), termPartitions (tile.output, p), count, acc, tile.from, tile.to);
    return count;
}

void FilterMT::silence (float* const* outputs, int numSamples) const noexcept
{
    for (int o = 0; o < numOutputs; ++o)
        Kit::zero (outputs[o], numSamples);
}
}
