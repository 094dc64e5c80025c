#include "engine/Convolver.h"

#include "engine/PropertiesBase.h"
#include "engine/Residency.h"
#include "engine/StatusCode.h"

#include <chrono>
#include <thread>

namespace QM
{
namespace
{
    std::atomic<int> engineIdCounter { 400 };
}

Convolver::Convolver() = default;

// The engines' workers read the input buffer, which is destroyed before them otherwise.
Convolver::~Convolver()
{
    deleteEngines();
}

void Convolver::deleteEngines()
{
    engines.reset();
}

void Convolver::log (const juce::String& line) const
{
    if (logger != nullptr)
        logger->logMessage (line);
}

FilterMT* Convolver::activeFilter() const noexcept
{
    return engines != nullptr ? &engines[activeEngine.load (std::memory_order_acquire)] : nullptr;
}

FilterMT* Convolver::standbyFilter() const noexcept
{
    return engines != nullptr ? &engines[activeEngine.load (std::memory_order_acquire) ^ 1] : nullptr;
}

//==============================================================================
void Convolver::createEngines (PropertiesBase& settings)
{
    deleteEngines();
    Residency::touchEngineCode();

    const int inputs = std::clamp (settings.getNumInputs(), 1, maxEngineChannels);
    const int n = engineFftSize (settings);
    inputBuffer.setup (inputs, n);
    inputBuffer.writePosition = n / 2;
    // Zero latency follows the prepared block, not an FFT-size setting: a longer block goes
    // in pieces of it at once.
    largestPartitionLength = settings.getZeroLatency() ? n / 2 : settings.getLargestFftSize() / 2;

    engines = std::make_unique<FilterMT[]> (2);
    engines[0].setup (this, settings, engineIdCounter.fetch_add (1));
    engines[1].setup (this, settings, engineIdCounter.fetch_add (1));
    engines[0].partner = &engines[1];
    engines[1].partner = &engines[0];

    fadingOut.setup (engines[0].numOutputs, 1, engines[0].partitionLength, engines[0].blockSize);

    // A switch that was under way belonged to the old pair; the new standby is empty.
    switchStatus.store (static_cast<int> (Switch::idle), std::memory_order_release);
    engineRequests[0] = 0;
    engineRequests[1] = 0;
    crossfadePosition = -1;
    standbyPrimed = false;

    log ("Created new multi threaded filtering engine (FFT size: " + juce::String (n) + ").");
}

bool Convolver::enginesMatch (const PropertiesBase& settings) const
{
    const FilterMT* a = activeFilter();
    return a != nullptr
        && engineBlockSize (settings) == a->blockSize
        && std::clamp (settings.getNumInputs(), 1, maxEngineChannels) == a->numInputs
        && std::clamp (settings.getNumMatrixRows(), 1, maxEngineChannels) == a->numOutputs
        && engineFftSize (settings) == a->fftSize;
}

void Convolver::updateEngines (PropertiesBase& settings)
{
    if (! enginesMatch (settings))
        createEngines (settings);
}

bool Convolver::rebuildKeepingMatrix (PropertiesBase& settings)
{
    if (engines == nullptr)
        return false;

    // Until a requested switch is through, the standby holds the newest matrix, unless a
    // newer request has outdated it.
    const auto state = switchState();
    const bool standbyIsNewer = (state == Switch::requested || state == Switch::priming) && ! standbyIsOutdated();
    FilterMT* const order[] = { standbyIsNewer ? standbyFilter() : activeFilter(),
                                standbyIsNewer ? activeFilter() : standbyFilter() };

    FilterMT* const source = order[0]->holdsCompleteMatrix() ? order[0]
                           : order[1]->holdsCompleteMatrix() ? order[1] : nullptr;
    if (source == nullptr)
        return false;

    // Either engine's workers may still finish the last cycle dispatched.
    engines[0].waitUntilIdle();
    engines[1].waitUntilIdle();
    ArrayOfFilters kept;
    kept.moveFrom (source->matrix);
    const auto keptRequest = requestOf (source).load();

    createEngines (settings);
    FilterMT& fresh = *activeFilter();
    fresh.matrix.moveFrom (kept);
    fresh.prepare (1.0f);
    inputBuffer.history.reserve (fresh.historyNeeded(), true); // no cycle runs meanwhile
    requestOf (&fresh) = keptRequest;
    return true;
}

//==============================================================================
// Loader side. A request the audio thread has not acted on is taken back; a standby being
// primed is abandoned: whoever changes the state first decides, so the audio thread never
// touches a standby a loader took, and no loader waits for audio. Only a swap that a call
// has begun is let finish, within that call.
void Convolver::claimStandby (bool& standbyHoldsNewest)
{
    standbyHoldsNewest = false;
    for (;;)
    {
        int state = switchStatus.load();
        switch (static_cast<Switch> (state))
        {
            case Switch::idle:
                standbyFilter()->waitUntilIdle();
                return;

            case Switch::requested:
                if (switchStatus.compare_exchange_strong (state, static_cast<int> (Switch::idle)))
                {
                    standbyHoldsNewest = true;
                    standbyFilter()->waitUntilIdle();
                    return;
                }
                continue;

            case Switch::priming:
                if (switchStatus.compare_exchange_strong (state, static_cast<int> (Switch::abandoning)))
                    standbyHoldsNewest = true;
                continue;

            case Switch::abandoning:
                if (switchStatus.compare_exchange_strong (state, static_cast<int> (Switch::idle)))
                {
                    // The call that began priming dispatches the standby's workers before it
                    // returns; then the block it was building, never heard, is dropped.
                    awaitCallUnderWay();
                    standbyFilter()->pool.cancelCycle();
                    standbyFilter()->waitUntilIdle();
                    return;
                }
                continue;

            case Switch::switching:
                break; // the call under way swaps the engines and lets go of the old one
        }

        std::this_thread::sleep_for (std::chrono::microseconds (50));
    }
}

// Loader side: bounded by the audio call under way, if any; never waits for a later one.
void Convolver::awaitCallUnderWay() const noexcept
{
    const auto ended = callsEnded.load (std::memory_order_acquire);
    while (engineBusy.load (std::memory_order_acquire) && callsEnded.load (std::memory_order_acquire) == ended)
        std::this_thread::sleep_for (std::chrono::microseconds (50));
}

namespace
{
    constexpr int noWriter = 0, loadWriter = 1, diagonalWriter = 2;
}

// Loader side: false when another load holds the standby (a second load is refused); a
// "Diagonal" copy, which is short, is waited for.
bool Convolver::beginStandbyWrite (int writer)
{
    for (;;)
    {
        int holder = noWriter;
        if (matrixChangeInProgress.compare_exchange_strong (holder, writer))
            return true;
        if (holder == loadWriter && writer == loadWriter)
            return false;
        std::this_thread::sleep_for (std::chrono::microseconds (100));
    }
}

void Convolver::endStandbyWrite() noexcept
{
    matrixChangeInProgress.exchange (noWriter);
}

// Loader side: the standby's first block is built from silence. Clearing it here keeps the
// audio thread's priming cycle as light as any other.
void Convolver::requestSwitch() noexcept
{
    standbyFilter()->outputBuffer.zero();
    requestedHistory.store (standbyFilter()->historyNeeded(), std::memory_order_relaxed);
    switchStatus.store (static_cast<int> (Switch::requested), std::memory_order_release);
}

std::atomic<std::uint64_t>& Convolver::requestOf (const FilterMT* engine) noexcept
{
    return engineRequests[engine == &engines[0] ? 0 : 1];
}

// Any thread.
bool Convolver::standbyIsOutdated() noexcept
{
    return requestOf (standbyFilter()).load() < newestRequest.load();
}

void Convolver::announceRequest (std::uint64_t request) noexcept
{
    auto newest = newestRequest.load();
    while (newest < request && ! newestRequest.compare_exchange_weak (newest, request)) {}
}

void Convolver::refuseLoad()
{
    log ("Cannot load new matrix. Filter change in progress.");
}

int Convolver::loadMatrix (const juce::String& path, int inputs, int outputs, std::uint64_t request)
{
    const std::int64_t startSample = sampleCounter.load();

    if (! beginStandbyWrite (loadWriter))
    {
        refuseLoad();
        return -1;
    }

    if (engines == nullptr)
    {
        refuseLoad();
        endStandbyWrite();
        return -1;
    }
    bool standbyHoldsNewest = false;
    claimStandby (standbyHoldsNewest);

    FilterMT& standby = *standbyFilter();
    if (path.isNotEmpty())
    {
        const int length = standby.matrix.loadFromFile (path, standby.mode.load() == 0, inputs, outputs);
        if (length == 0)
        {
            // The standby still holds the matrix that was on its way in: it goes on.
            if (standbyHoldsNewest)
                requestSwitch();
            endStandbyWrite();
            return 0;
        }
    }

    standby.prepare (1.0f);
    log ("matrix loaded in " + juce::String (sampleCounter.load() - startSample) + "/1024 blocks from "
         + juce::String (startSample) + " sample");

    requestOf (&standby) = request;
    requestSwitch();
    endStandbyWrite();
    noMatrixLoaded = false;
    return standby.id;
}

void Convolver::setMode (int newMode)
{
    if (engines == nullptr)
        return;

    if (newMode != 1)
    {
        engines[0].mode = newMode;
        engines[1].mode = newMode;
        return;
    }

    if (activeFilter()->numInputs != activeFilter()->numOutputs)
        return;

    // The engines play the diagonal from here on, whatever becomes of the copy below.
    engines[0].mode = 1;
    engines[1].mode = 1;

    beginStandbyWrite (diagonalWriter);
    bool standbyHoldsNewest = false;
    claimStandby (standbyHoldsNewest);

    const FilterMT& active = *activeFilter();
    FilterMT& standby = *standbyFilter();

    if (standbyHoldsNewest)
    {
        // The standby holds the newest matrix, not yet heard: keep its diagonal.
        for (auto& cell : standby.matrix.cells)
            if (cell->row != cell->col)
                cell->reset();
    }
    else
    {
        for (auto& cell : standby.matrix.cells)
            cell->reset();
        for (int i = 0; i < active.numInputs; ++i)
            if (i < std::min (active.matrix.rows, active.matrix.cols) && i < std::min (standby.matrix.rows, standby.matrix.cols))
                standby.matrix.cell (i, i)->copyFrom (*active.matrix.cell (i, i));
        standby.matrix.gain = active.matrix.gain;
        requestOf (&standby) = requestOf (&active).load();
    }

    standby.prepare (1.0f);
    requestSwitch();
    endStandbyWrite();
}

void Convolver::logOversizedBlocks()
{
    const int length = oversizedBlock.load (std::memory_order_relaxed);
    if (length == 0 || oversizedBlockLogged)
        return;

    oversizedBlockLogged = true;
    log ("Audio buffer of " + juce::String (length) + " samples is longer than the largest FFT size allows: processed in pieces of "
         + juce::String (activeFilter() != nullptr ? activeFilter()->partitionLength : 0) + " samples.");
}

//==============================================================================
// Audio thread. An overlapping call is turned away before it writes anything the call
// inside uses.
void Convolver::process (const float* const* inputs, float* const* outputs, int numSamples) noexcept
{
    if (engineBusy.exchange (true))
    {
        silenceOverlappingCall (outputs, numSamples);
        errorCode.store (xrunsDetected, std::memory_order_relaxed);
        return;
    }

    // The call computes outputs of a cycle too: denormals flushed, whatever the host's mode.
    const Kit::ScopedFlushDenormals noDenormals;

    // The host's thread may never have run this deep: the first call, not whichever one
    // first helps with a transform, faults its stack in. Later calls find it resident.
    Residency::touchStack (Residency::kernelStackBytes);

    if (engines != nullptr && numSamples > 0)
    {
        // A block longer than L is the host's to fix by a larger FFT size where one is offered;
        // where none is, it is played in pieces of L, at the same latency.
        const int piece = activeFilter()->partitionLength;
        if (numSamples > piece && numSamples > largestPartitionLength && piece > 0)
        {
            int expected = 0;
            oversizedBlock.compare_exchange_strong (expected, numSamples, std::memory_order_relaxed);
            processInPieces (inputs, outputs, numSamples, piece);
        }
        else
        {
            activeFilter()->process (inputs, outputs, numSamples);
        }
    }

    callsEnded.fetch_add (1, std::memory_order_release);
    engineBusy.store (false);
}

// Audio thread, the overlapping call's: reads only the channel count, which no call changes.
void Convolver::silenceOverlappingCall (float* const* outputs, int numSamples) const noexcept
{
    const FilterMT* const active = activeFilter();
    if (active == nullptr || numSamples <= 0)
        return;
    for (int o = 0; o < active->numOutputs; ++o)
        Kit::zero (outputs[o], numSamples);
}

// Audio thread.
void Convolver::processInPieces (const float* const* inputs, float* const* outputs, int numSamples, int piece) noexcept
{
    const int inputChannels = std::min (inputBuffer.channels, maxEngineChannels);
    const int outputChannels = std::min (activeFilter()->numOutputs, maxEngineChannels);

    for (int offset = 0; offset < numSamples; offset += piece)
    {
        for (int c = 0; c < inputChannels; ++c)
            pieceInputs[static_cast<std::size_t> (c)] = inputs[c] + offset;
        for (int c = 0; c < outputChannels; ++c)
            pieceOutputs[static_cast<std::size_t> (c)] = outputs[c] + offset;
        activeFilter()->process (pieceInputs.data(), pieceOutputs.data(), std::min (piece, numSamples - offset));
    }
}

// Audio thread, at a cycle boundary before the history moves on: the standby primed in the
// last cycle swaps in now, unless a newer request outdated it or a loader took it back.
// Then the block it was building is dropped, and no worker still reads the history when
// it moves on (a loader that took it back drops it too; each drops what it finds). True:
// swap in this cycle.
bool Convolver::settleStandby() noexcept
{
    if (! standbyPrimed)
        return false;
    standbyPrimed = false;

    FilterWorkerPool& pool = standbyFilter()->pool;
    int state = static_cast<int> (Switch::priming);
    if (! standbyIsOutdated()
        && switchStatus.compare_exchange_strong (state, static_cast<int> (Switch::switching), std::memory_order_acq_rel))
    {
        pool.finishCycle();
        return true;
    }

    if (state == static_cast<int> (Switch::priming) || state == static_cast<int> (Switch::abandoning))
        switchStatus.compare_exchange_strong (state, static_cast<int> (Switch::idle), std::memory_order_acq_rel);
    pool.cancelCycle();
    return false;
}

// Audio thread, after the history has the new cycle: a requested standby starts building
// its first block, once the history holds all it reads. An outdated one stays requested:
// the newer request's load takes it back.
bool Convolver::primeStandby() noexcept
{
    if (switchState() != Switch::requested || standbyIsOutdated()
        || ! inputBuffer.history.holds (requestedHistory.load (std::memory_order_relaxed)))
        return false;

    int expected = static_cast<int> (Switch::requested);
    if (! switchStatus.compare_exchange_strong (expected, static_cast<int> (Switch::priming), std::memory_order_acq_rel))
        return false;

    // A loader may have taken the request back and made a new one in between.
    if (inputBuffer.history.holds (requestedHistory.load (std::memory_order_relaxed)))
    {
        standbyPrimed = true;
        return true;
    }
    expected = static_cast<int> (Switch::priming);
    switchStatus.compare_exchange_strong (expected, static_cast<int> (Switch::requested), std::memory_order_acq_rel);
    return false;
}

// Audio thread, at the end of the swap cycle, once both engines' blocks heard next are
// complete: the left engine's block goes with the crossfade, so the left engine belongs to
// the loaders again at once.
void Convolver::swapEngines (const OutputDataBuffer& leaving) noexcept
{
    const int length = std::min (fadingOut.crossfadeLength(), leaving.slotLength);
    for (int o = 0; o < std::min (fadingOut.channels, leaving.channels); ++o)
        Kit::copy (leaving.currentBlock (o), fadingOut.currentBlock (o), length);
    crossfadePosition = 0;
    activeEngine.store (activeEngine.load (std::memory_order_relaxed) ^ 1, std::memory_order_release);
    switchStatus.store (static_cast<int> (Switch::idle), std::memory_order_release);
}

// Audio thread: the crossfade's part of a chunk of the first block after a swap; returns
// the samples written.
int Convolver::writeCrossfade (OutputDataBuffer& entering, float* const* outputs, int offset, int count, float gain) noexcept
{
    if (crossfadePosition < 0)
        return 0;
    const int written = entering.writeCrossfaded (outputs, offset, count, fadingOut, gain, crossfadePosition);
    crossfadePosition += written;
    if (crossfadePosition >= entering.crossfadeLength())
        crossfadePosition = -1;
    return written;
}

void Convolver::setGain (float linearGain) noexcept
{
    if (engines == nullptr)
        return;
    engines[0].outputGain.store (linearGain, std::memory_order_relaxed);
    engines[1].outputGain.store (linearGain, std::memory_order_relaxed);
}

void Convolver::setMuteSamples (int numSamples) noexcept
{
    if (numSamples < 0)
        numSamples = inputBuffer.length / 2;
    muteSamples.store (numSamples, std::memory_order_relaxed);
}
}
