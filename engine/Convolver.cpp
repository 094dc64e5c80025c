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

    // Deeper than a call ever reaches below process (a transform's frames included).
    constexpr std::size_t callStackBytes = 32 * 1024;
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

    // A switch that was under way belonged to the old pair; the new standby is empty.
    switchStatus.store (static_cast<int> (Switch::idle), std::memory_order_release);
    engineRequests[0] = 0;
    engineRequests[1] = 0;
    partnerNeedsClear = false;
    standbyOutputZeroed = true;
    crossfadePosition = 0;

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
    const bool standbyIsNewer = (state == Switch::requested || state == Switch::warming || state == Switch::finishing)
                             && ! standbyIsOutdated();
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
    requestOf (&fresh) = keptRequest;
    return true;
}

//==============================================================================
// Loader side. A request the audio thread has not armed is taken back at once; a warm-up
// or crossfade under way is abandoned: the audio thread lets go of the standby at the start
// of its next call, and when no call is in progress the loader takes the standby itself.
// A warm-up whose last cycles the engines already share is let finish: the active engine
// lacks what it left to the standby. That waits as long as audio keeps coming.
bool Convolver::claimStandby (bool& standbyHoldsNewest)
{
    standbyHoldsNewest = false;
    const auto wait = std::chrono::milliseconds (standbyWaitMilliseconds);
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::int64_t samplesSeen = sampleCounter.load();

    for (;;)
    {
        int state = switchStatus.load();
        switch (static_cast<Switch> (state))
        {
            case Switch::idle:
                standbyFilter()->waitUntilIdle();
                return true;

            case Switch::requested:
                if (switchStatus.compare_exchange_strong (state, static_cast<int> (Switch::idle)))
                {
                    standbyHoldsNewest = true;
                    return true;
                }
                continue;

            case Switch::warming:
            case Switch::crossfading:
                // After a swap the active engine holds the newest matrix; before it, the standby.
                if (switchStatus.compare_exchange_strong (state, static_cast<int> (Switch::abandoning)))
                    standbyHoldsNewest = static_cast<Switch> (state) == Switch::warming;
                continue;

            case Switch::finishing:
            {
                const std::int64_t played = sampleCounter.load();
                if (played != samplesSeen)
                {
                    samplesSeen = played;
                    deadline = std::chrono::steady_clock::now() + wait;
                }
                else if (std::chrono::steady_clock::now() >= deadline)
                {
                    return false; // audio stopped before the switch: nothing was taken
                }
                break;
            }

            case Switch::abandoning:
            {
                // No call inside: any call from now on sees the request before it touches the
                // standby, and whoever changes the state first owns what happens next.
                int expected = state;
                if (! engineBusy.load() && switchStatus.compare_exchange_strong (expected, static_cast<int> (Switch::idle)))
                {
                    standbyFilter()->waitUntilIdle();
                    return true;
                }

                // A call that outlasts the bound: give back what was taken, so that the
                // abandoned matrix starts a fresh warm-up.
                expected = state;
                const auto giveBack = standbyHoldsNewest ? Switch::requested : Switch::idle;
                if (std::chrono::steady_clock::now() >= deadline
                    && switchStatus.compare_exchange_strong (expected, static_cast<int> (giveBack)))
                    return false;
                break;
            }

            case Switch::releasing:
                break; // the audio thread is finishing the standby's last cycle
        }

        std::this_thread::sleep_for (std::chrono::microseconds (100));
    }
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

// Loader side: the standby starts its warm-up from silence. Clearing it here keeps the
// audio thread's first warm-up cycle as light as any other.
void Convolver::requestSwitch() noexcept
{
    standbyFilter()->outputBuffer.zero();
    standbyOutputZeroed.store (true, std::memory_order_relaxed);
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

    bool standbyHoldsNewest = false;
    if (engines == nullptr || ! claimStandby (standbyHoldsNewest))
    {
        refuseLoad();
        endStandbyWrite();
        return -1;
    }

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
    if (! claimStandby (standbyHoldsNewest))
    {
        endStandbyWrite();
        log ("Diagonal mode plays the current matrix's diagonal without a crossfade.");
        return;
    }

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
    Residency::touchStack (callStackBytes);

    sampleCounter.fetch_add (numSamples, std::memory_order_relaxed);
    if (engines != nullptr && numSamples > 0)
    {
        releaseStandby (Switch::abandoning); // if a loader asked for it back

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
            processPiece (inputs, outputs, numSamples);
        }
    }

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
        processPiece (pieceInputs.data(), pieceOutputs.data(), std::min (piece, numSamples - offset));
    }
}

// Audio thread.
void Convolver::processPiece (const float* const* inputs, float* const* outputs, int numSamples) noexcept
{
    armSwitch();
    FilterMT& active = *activeFilter();
    active.process (inputs, outputs, numSamples);
}

// Audio thread: a loader asked for the standby back (from `abandoning`), or a newer request
// outdated its warm-up (from `warming`). The standby's last cycle ends, then it belongs to
// the loaders again.
void Convolver::releaseStandby (Switch from) noexcept
{
    int expected = static_cast<int> (from);
    if (! switchStatus.compare_exchange_strong (expected, static_cast<int> (Switch::releasing)))
        return;

    standbyFilter()->pool.finishCycle();
    switchStatus.store (static_cast<int> (Switch::idle), std::memory_order_release);
}

// Audio thread. An outdated standby stays requested: the newer request's load takes it back.
void Convolver::armSwitch() noexcept
{
    if (switchState() != Switch::requested || standbyIsOutdated())
        return;

    int expected = static_cast<int> (Switch::requested);
    if (! switchStatus.compare_exchange_strong (expected, static_cast<int> (Switch::warming), std::memory_order_acq_rel))
        return;

    // A standby given back while a call outlasted the loader's wait was never cleared.
    partnerNeedsClear = ! standbyOutputZeroed.exchange (false, std::memory_order_relaxed);
    const int warmupCycles = std::max (1, standbyFilter()->partitionCount);
    activeFilter()->warmupCyclesLeft = warmupCycles;
    // The engines share the last three quarters: a cycle of the first quarter, in which the
    // active engine still computes in full, costs at most a quarter more than a steady one.
    sharedCycles = warmupCycles - warmupCycles / 4;
}

// Audio thread.
bool Convolver::standbyWarming() const noexcept
{
    const auto state = switchState();
    return state == Switch::warming || state == Switch::finishing;
}

// Audio thread, before a warming cycle is dispatched: whether the active engine may leave
// the partitions heard after the switch to the standby. Once it has, no loader abandons the
// warm-up; one that did so first keeps the active engine whole.
bool Convolver::shareCycleWithStandby (int cyclesToSwitch) noexcept
{
    if (switchState() == Switch::finishing)
        return true;

    // A warm-up that a newer request has outdated is dropped at its end: the active engine
    // stays whole.
    if (cyclesToSwitch >= sharedCycles || standbyIsOutdated())
        return false;
    int expected = static_cast<int> (Switch::warming);
    return switchStatus.compare_exchange_strong (expected, static_cast<int> (Switch::finishing), std::memory_order_acq_rel)
        || expected == static_cast<int> (Switch::finishing);
}

// Audio thread, at a cycle boundary. A loader that abandoned the warm-up meanwhile wins;
// a matrix a newer request has outdated is not switched in, unless the active engine has
// already left the partitions heard after the switch: then the newer load follows it.
void Convolver::swapEngines() noexcept
{
    if (switchState() == Switch::warming && standbyIsOutdated())
    {
        releaseStandby (Switch::warming);
        return;
    }

    int expected = static_cast<int> (Switch::warming);
    if (! switchStatus.compare_exchange_strong (expected, static_cast<int> (Switch::crossfading), std::memory_order_acq_rel))
    {
        if (expected != static_cast<int> (Switch::finishing)
            || ! switchStatus.compare_exchange_strong (expected, static_cast<int> (Switch::crossfading), std::memory_order_acq_rel))
            return;
    }

    crossfadePosition = 0;
    activeEngine.store (activeEngine.load (std::memory_order_relaxed) ^ 1, std::memory_order_release);
}

// Audio thread: the old engine is the standby again and belongs to the loaders.
void Convolver::finishCrossfade() noexcept
{
    int expected = static_cast<int> (Switch::crossfading);
    switchStatus.compare_exchange_strong (expected, static_cast<int> (Switch::idle), std::memory_order_acq_rel);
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
