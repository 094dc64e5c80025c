#include "engine/Filter.h"

#include "engine/PropertiesBase.h"
#include "engine/Convolver.h"
#include "engine/InputDataBuffer.h"
#include "engine/StatusCode.h"

namespace QM
{
namespace
{
    constexpr int maxBlockSize = 16384;
    constexpr int minFftSize = 16;
    constexpr int maxFftSize = 1 << 16;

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
    outputBuffer.setup (numOutputs, partitionCount, partitionLength, blockSize);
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
    bool partitionCountChanged = false;
    if (cellPartitions != partitionCount)
    {
        partitionCount = cellPartitions;
        outputBuffer.setup (numOutputs, partitionCount, partitionLength, blockSize);
        partitionCountChanged = true;
    }
    else if (partner != nullptr && filterLength != partner->filterLength)
    {
        outputBuffer.setup (numOutputs, partitionCount, partitionLength, blockSize);
    }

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
    inputSpectrumTable.assign (static_cast<std::size_t> (numInputs), nullptr);
    if (inputBuffer != nullptr)
        for (int i = 0; i < std::min (numInputs, inputBuffer->spectra.count); ++i)
            if (inputBuffer->spectra[i].floats() == fftSize)
                inputSpectrumTable[static_cast<std::size_t> (i)] = inputBuffer->spectra[i].data;

    const auto rows = static_cast<std::size_t> (numOutputs) * static_cast<std::size_t> (partitionCount);
    multiTermCounts.assign (rows, 0);
    multiInputs.assign (rows * static_cast<std::size_t> (numInputs), nullptr);
    multiPartitions.assign (rows * static_cast<std::size_t> (numInputs), nullptr);
    diagonalPartitions.assign (rows, nullptr);

    for (int o = 0; o < numOutputs; ++o)
    {
        for (int p = 0; p < partitionCount; ++p)
        {
            const std::size_t row = termRow (o, p);
            for (int i = 0; i < numInputs; ++i)
            {
                const float* const h = partitionSpectrum (o, i, p);
                const float* const x = inputSpectrumTable[static_cast<std::size_t> (i)];
                if (h == nullptr || x == nullptr)
                    continue;
                const auto term = row * static_cast<std::size_t> (numInputs) + static_cast<std::size_t> (multiTermCounts[row]++);
                multiInputs[term] = x;
                multiPartitions[term] = h;
            }
            if (o < numInputs && inputSpectrumTable[static_cast<std::size_t> (o)] != nullptr)
                diagonalPartitions[row] = partitionSpectrum (o, o, p);
        }
    }
}

//==============================================================================
FilterMT::~FilterMT()
{
    pool.stop();
}

void FilterMT::setup (Convolver* owningConvolver, PropertiesBase& settings, int engineId)
{
    Filter::setup (owningConvolver, settings, engineId);
    pool.owner = this;
    pool.init();
    pool.start();
}

bool FilterMT::prepare (float gain)
{
    const bool partitionCountChanged = Filter::prepare (gain);
    if (partitionCountChanged)
    {
        pool.init();
        pool.start();
    }
    return partitionCountChanged;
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
    Convolver& c = *convolver;
    int written = 0;
    if (c.switchState() == Convolver::Switch::crossfading)
    {
        written = outputBuffer.writeCrossfaded (outputs, offset, count, partner->outputBuffer, gain, c.crossfadePosition);
        c.crossfadePosition += written;
        if (c.crossfadePosition >= outputBuffer.crossfadeLength())
            c.finishCrossfade();
    }
    if (written < count)
        outputBuffer.writeOutput (outputs, offset + written, count - written, gain);
}

// Audio thread: one cycle. Nothing that a pending cycle reads or writes (input spectra,
// slot ring) changes before that cycle is complete.
void FilterMT::runCycle() noexcept
{
    Convolver& c = *convolver;
    pool.finishCycle();
    partner->pool.finishCycle();

    inputBuffer->completeCycle (fft);
    outputBuffer.advance();
    workerScale = invFftSize;

    // A warm-up that a newer request outdated is dropped before its cycle is dispatched,
    // while this engine still computes every partition: no work goes to a matrix never heard.
    if (c.switchState() == Convolver::Switch::warming && c.standbyIsOutdated())
        c.releaseStandby (Convolver::Switch::warming);

    if (! c.standbyWarming())
    {
        pool.dispatch (CycleShare::whole (partitionCount));
        pool.finishHeardBlock();
        return;
    }

    // The switch comes at the end of the cycle in which warmupCyclesLeft reaches 0; the
    // output heard until then is this engine's, from then on the standby's. Partition p of
    // this cycle is heard p cycles from now: where the engines share the cycle, this one
    // computes the partitions heard up to the switch and the standby those heard from it on.
    const int cyclesToSwitch = warmupCyclesLeft - 1;
    const bool shared = c.shareCycleWithStandby (cyclesToSwitch);
    pool.dispatch (shared ? CycleShare::upTo (std::min (cyclesToSwitch + 1, partitionCount)) : CycleShare::whole (partitionCount));

    FilterMT& standby = *partner;
    if (c.partnerNeedsClear)
    {
        standby.outputBuffer.zero();
        c.partnerNeedsClear = false;
    }
    standby.outputBuffer.advance();
    standby.workerScale = standby.invFftSize;
    standby.pool.dispatch (CycleShare::from (std::min (cyclesToSwitch, standby.partitionCount), standby.partitionCount));
    pool.finishHeardBlock();
    standby.pool.finishHeardBlock();

    // The standby's delay line is complete once it has run one cycle per partition.
    if (--warmupCyclesLeft <= 0)
        c.swapEngines();
}

// Any thread that claimed `output` for the current cycle. Partition 0 completes the slot
// heard next; it is transformed back at once, while that slot is still in cache.
void FilterMT::completeHeardBlock (int output, KernelScratch& scratch) noexcept
{
    const int half = partitionLength;
    float* const inverse = scratch.inverseBuffer.data;
    scratch.countProducts (addPartitionProduct (output, 0));
    scratch.fft.inverse (outputBuffer.slot (output, 0), inverse);
    Kit::multiplyByConstant (inverse + half, workerScale, outputBuffer.currentBlock (output), half);
}

// Any thread that claimed `output` for the current cycle's later partitions: slot p is heard
// p cycles from now, so nothing waits for it before the next cycle.
void FilterMT::addLaterPartitions (int output, KernelScratch& scratch) noexcept
{
    const CycleShare share = pool.currentShare();
    int products = 0;
    for (int p = share.firstLaterPartition(); p < share.endPartition; ++p)
        products += addPartitionProduct (output, p);
    scratch.countProducts (products);
}

// Slot p of the output += partition p's product; in Multi summed over the inputs. Returns
// the spectrum products it took.
int FilterMT::addPartitionProduct (int output, int p) noexcept
{
    float* const slot = outputBuffer.slot (output, p);
    if (isDiagonal())
    {
        const float* const h = diagonalPartition (output, p);
        if (h == nullptr)
            return 0;
        Kit::multiplyAccumulateSpectra (inputSpectra() + output, &h, 1, slot, fftSize);
        return 1;
    }

    const int count = termCount (output, p);
    Kit::multiplyAccumulateSpectra (termInputs (output, p), termPartitions (output, p), count, slot, fftSize);
    return count;
}

void FilterMT::silence (float* const* outputs, int numSamples) const noexcept
{
    for (int o = 0; o < numOutputs; ++o)
        Kit::zero (outputs[o], numSamples);
}
}
