#pragma once

#include "engine/Filter.h"
#include "engine/InputDataBuffer.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace QM
{
    class PropertiesBase;

    // The engine pair and the input buffer they share. A new matrix always goes into the
    // standby engine; the audio thread then runs it beside the active one until its delay
    // line is full, swaps the two at a cycle boundary and crossfades over one block.
    class Convolver
    {
    public:
        // The hand-over between the thread that loads a matrix and the audio thread, as one
        // atomic state. Loaders write the standby engine only in `idle`, or after taking a
        // request back (requested -> idle) before the audio thread could arm it.
        enum class Switch : int
        {
            idle,        // the standby engine belongs to the loader
            requested,   // standby prepared; the next audio call arms the switch
            warming,     // the audio thread runs the standby's workers every cycle
            crossfading  // swapped; the new engine fades in over one block
        };

        Convolver();
        virtual ~Convolver();
        Convolver (const Convolver&) = delete;
        Convolver& operator= (const Convolver&) = delete;

        // Off the audio thread, with processing suspended or not yet started.
        void createEngines (PropertiesBase& settings);
        void updateEngines (PropertiesBase& settings);
        bool enginesMatch (const PropertiesBase& settings) const; // would updateEngines keep the pair?

        // Off the audio thread. -1 refused (a change in progress), 0 nothing loaded,
        // otherwise the id of the engine that will play the matrix.
        int loadMatrix (const juce::String& path, int inputs, int outputs);
        void setMode (int newMode);

        // Audio thread: n samples in place on the host's channels.
        void process (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs, int numSamples) noexcept;

        void setGain (float linearGain) noexcept;
        void setMuteSamples (int numSamples) noexcept;

        FilterMT* activeFilter() const noexcept;
        FilterMT* standbyFilter() const noexcept;
        Switch switchState() const noexcept { return static_cast<Switch> (switchStatus.load (std::memory_order_acquire)); }

        // How long a loader waits for a running switch to finish before it gives up.
        int switchWaitMilliseconds = 2000;

        std::unique_ptr<FilterMT[]> engines;
        std::atomic<int> activeEngine { 0 };
        std::atomic<bool> noMatrixLoaded { true };
        std::atomic<bool> engineBusy { false };
        std::atomic<int> matrixChangeInProgress { 0 };
        std::atomic<int> muteSamples { 0 };
        std::atomic<int> errorCode { 0 };
        std::atomic<std::int64_t> sampleCounter { 0 };
        std::shared_ptr<juce::FileLogger> logger;
        InputDataBuffer inputBuffer;

    private:
        friend class FilterMT;

        void deleteEngines();
        void log (const juce::String& line) const;

        // Loader side: waits until the standby engine is the loader's (bounded).
        bool claimStandby (bool& withdrewRequest);
        void requestSwitch() noexcept;

        // Audio side.
        void armSwitch() noexcept;
        void swapEngines() noexcept;
        void finishCrossfade() noexcept;

        std::atomic<int> switchStatus { static_cast<int> (Switch::idle) };
        bool partnerNeedsClear = false; // audio thread only
        int crossfadePosition = 0;      // audio thread only
        std::mutex standbyWriters;      // loads and Diagonal copies, never the audio thread
    };
}
