#include "engine/Convolver.h"

#include "core/PropertiesBase.h"

#include <chrono>
#include <thread>

namespace QM
{
namespace
{
    std::atomic<int> engineIdCounter { 400 };
}

Convolver::Convolver() = default;

Convolver::~Convolver()
{
    deleteEngines();
    inputBuffer.release();
    inputBuffer.spectra.release();
    logger.reset();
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

    const int inputs = std::clamp (settings.getNumInputs(), 1, 64);
    const int n = engineFftSize (settings);
    inputBuffer.setup (inputs, n);
    inputBuffer.writePosition = n / 2;

    engines = std::make_unique<FilterMT[]> (2);
    engines[0].setup (this, settings, engineIdCounter.fetch_add (1));
    engines[1].setup (this, settings, engineIdCounter.fetch_add (1));
    engines[0].partner = &engines[1];
    engines[1].partner = &engines[0];

    // A switch that was under way belonged to the old pair; the new standby is empty.
    switchStatus.store (static_cast<int> (Switch::idle), std::memory_order_release);
    partnerNeedsClear = false;
    crossfadePosition = 0;

    log ("Created new multi threaded filtering engine (FFT size: " + juce::String (n) + ").");
}

bool Convolver::enginesMatch (const PropertiesBase& settings) const
{
    const FilterMT* a = activeFilter();
    return a != nullptr
        && engineBlockSize (settings) == a->blockSize
        && std::clamp (settings.getNumInputs(), 1, 64) == a->numInputs
        && std::clamp (settings.getNumMatrixRows(), 1, 64) == a->numOutputs
        && engineFftSize (settings) == a->fftSize;
}

void Convolver::updateEngines (PropertiesBase& settings)
{
    if (! enginesMatch (settings))
        createEngines (settings);
}

//==============================================================================
bool Convolver::claimStandby (bool& withdrewRequest)
{
    withdrewRequest = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (switchWaitMilliseconds);

    for (;;)
    {
        int state = switchStatus.load (std::memory_order_acquire);
        if (state == static_cast<int> (Switch::idle))
            return true;

        // Taking a request back before the audio thread arms it: from here on the audio
        // thread leaves the standby alone, and the caller requests the switch again.
        if (state == static_cast<int> (Switch::requested))
        {
            if (switchStatus.compare_exchange_strong (state, static_cast<int> (Switch::idle), std::memory_order_acq_rel))
            {
                withdrewRequest = true;
                return true;
            }
            continue;
        }

        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
}

void Convolver::requestSwitch() noexcept
{
    switchStatus.store (static_cast<int> (Switch::requested), std::memory_order_release);
}

int Convolver::loadMatrix (const juce::String& path, int inputs, int outputs)
{
    const std::int64_t startSample = sampleCounter.load();

    if (matrixChangeInProgress.exchange (1) == 1)
    {
        log ("Cannot load new matrix. Filter change in progress.");
        return -1;
    }

    const std::lock_guard<std::mutex> writers (standbyWriters);
    bool withdrewRequest = false;
    if (engines == nullptr || ! claimStandby (withdrewRequest))
    {
        log ("Cannot load new matrix. Filter change in progress.");
        matrixChangeInProgress.exchange (0);
        return -1;
    }

    FilterMT& standby = *standbyFilter();
    if (path.isNotEmpty())
    {
        const int length = standby.matrix.loadFromFile (path, standby.mode.load() == 0, inputs, outputs);
        if (length == 0)
        {
            // The standby still holds the matrix that was waiting to be switched in.
            if (withdrewRequest)
                requestSwitch();
            matrixChangeInProgress.exchange (0);
            return 0;
        }
    }

    standby.prepare (1.0f);
    log ("matrix loaded in " + juce::String (sampleCounter.load() - startSample) + "/1024 blocks from "
         + juce::String (startSample) + " sample");

    requestSwitch();
    matrixChangeInProgress.exchange (0);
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

    const std::lock_guard<std::mutex> writers (standbyWriters);
    bool withdrewRequest = false;
    if (! claimStandby (withdrewRequest))
        return;

    engines[0].mode = 1;
    engines[1].mode = 1;

    const FilterMT& active = *activeFilter();
    FilterMT& standby = *standbyFilter();

    if (withdrewRequest)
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
    }

    standby.prepare (1.0f);
    requestSwitch();
}

//==============================================================================
// Audio thread.
void Convolver::process (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs, int numSamples) noexcept
{
    sampleCounter.fetch_add (numSamples, std::memory_order_relaxed);
    if (engines == nullptr || numSamples <= 0)
        return;
    armSwitch();
    activeFilter()->process (inputs, numInputs, outputs, numOutputs, numSamples);
}

// Audio thread.
void Convolver::armSwitch() noexcept
{
    int expected = static_cast<int> (Switch::requested);
    if (! switchStatus.compare_exchange_strong (expected, static_cast<int> (Switch::warming), std::memory_order_acq_rel))
        return;

    partnerNeedsClear = true;
    activeFilter()->warmupCyclesLeft = std::max (1, standbyFilter()->partitionCount);
}

// Audio thread, at a cycle boundary.
void Convolver::swapEngines() noexcept
{
    activeEngine.store (activeEngine.load (std::memory_order_relaxed) ^ 1, std::memory_order_release);
    crossfadePosition = 0;
    switchStatus.store (static_cast<int> (Switch::crossfading), std::memory_order_release);
}

// Audio thread: the old engine is the standby again and belongs to the loaders.
void Convolver::finishCrossfade() noexcept
{
    switchStatus.store (static_cast<int> (Switch::idle), std::memory_order_release);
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
