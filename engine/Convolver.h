#pragma once

#include "engine/Filter.h"
#include "engine/InputDataBuffer.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <memory>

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
        // atomic state. Loaders write the standby engine only in `idle`; they get there by
        // taking back a request the audio thread has not armed, or by asking it to abandon
        // a warm-up or crossfade, which it answers at the start of its next call.
        enum class Switch : int
        {
            idle,        // the standby engine belongs to the loader
            requested,   // standby prepared; the next audio call arms the switch
            warming,     // the audio thread runs the standby's workers every cycle
            finishing,   // the active engine has left partitions heard after the switch to
                         // the standby: only the switch makes the output whole, so loaders wait
            crossfading, // swapped; the new engine fades in over one block
            abandoning,  // a loader wants the standby back; the audio thread lets go of it
            releasing    // the audio thread finishes the standby's last cycle
        };

        Convolver();
        virtual ~Convolver();
        Convolver (const Convolver&) = delete;
        Convolver& operator= (const Convolver&) = delete;

        // Off the audio thread, with processing suspended or not yet started.
        void createEngines (PropertiesBase& settings);
        void updateEngines (PropertiesBase& settings);
        bool enginesMatch (const PropertiesBase& settings) const; // would updateEngines keep the pair?

        // Builds a new pair for the settings that plays the newest matrix the old pair holds
        // complete (as its engine's mode plays it). False, with the old pair untouched, when
        // neither engine holds one.
        bool rebuildKeepingMatrix (PropertiesBase& settings);

        // Loads are made for requests the caller numbers (0: unnumbered). A matrix loaded for
        // a request older than the newest one announced is never switched in, however far its
        // switch has got: a newer request decides what plays.
        void announceRequest (std::uint64_t request) noexcept;

        // Off the audio thread. -1 refused (another load runs, or the audio thread did not
        // let go of the standby in time), 0 nothing loaded, otherwise the id of the engine
        // that will play the matrix (unless a newer request is announced before the switch).
        int loadMatrix (const juce::String& path, int inputs, int outputs, std::uint64_t request = 0);
        void setMode (int newMode);

        // Audio thread: n samples in place on the host's channels.
        // The engines read as many input channels as the input buffer holds and write as many
        // outputs as they were built for: the caller supplies at least that many channels.
        void process (const float* const* inputs, float* const* outputs, int numSamples) noexcept;

        void setGain (float linearGain) noexcept;
        void setMuteSamples (int numSamples) noexcept;

        // Off the audio thread (the processor's timer): logs, once, that the host sends
        // blocks longer than any offered FFT size can take.
        void logOversizedBlocks();

        FilterMT* activeFilter() const noexcept;
        FilterMT* standbyFilter() const noexcept;
        Switch switchState() const noexcept { return static_cast<Switch> (switchStatus.load (std::memory_order_acquire)); }

        // Upper bound on a loader's wait for the audio thread to let go of the standby; it
        // normally answers within one call.
        int standbyWaitMilliseconds = 500;

        std::unique_ptr<FilterMT[]> engines;
        std::atomic<int> activeEngine { 0 };
        std::atomic<bool> noMatrixLoaded { true };
        std::atomic<bool> engineBusy { false }; // an accepted call is inside process
        // Who writes the standby engine: 0 nobody, 1 a load, 2 a "Diagonal" copy. One at a
        // time: a second load is refused, anything else waits its turn.
        std::atomic<int> matrixChangeInProgress { 0 };
        std::atomic<int> muteSamples { 0 };
        std::atomic<int> errorCode { 0 };
        std::atomic<std::int64_t> sampleCounter { 0 };
        std::shared_ptr<juce::FileLogger> logger;
        InputDataBuffer inputBuffer;

        // Half the largest FFT size the settings offer (with zero latency, half the FFT size
        // in use): a longer block no offered size could take is processed in pieces instead
        // of being refused.
        int largestPartitionLength = 0;

    private:
        friend class FilterMT;

        void deleteEngines();
        void log (const juce::String& line) const;

        // Loader side: makes the standby the loader's (bounded wait). standbyHoldsNewest:
        // it holds a matrix that was on its way in and has not been heard yet.
        bool claimStandby (bool& standbyHoldsNewest);
        bool beginStandbyWrite (int writer);
        void endStandbyWrite() noexcept;
        void requestSwitch() noexcept;
        std::atomic<std::uint64_t>& requestOf (const FilterMT* engine) noexcept;
        bool standbyIsOutdated() noexcept;
        void refuseLoad();

        // Audio side.
        void silenceOverlappingCall (float* const* outputs, int numSamples) const noexcept;
        void processInPieces (const float* const* inputs, float* const* outputs, int numSamples, int piece) noexcept;
        void processPiece (const float* const* inputs, float* const* outputs, int numSamples) noexcept;
        void releaseStandby (Switch from) noexcept;
        void armSwitch() noexcept;
        bool standbyWarming() const noexcept;
        bool shareCycleWithStandby (int cyclesToSwitch) noexcept;
        void swapEngines() noexcept;
        void finishCrossfade() noexcept;

        std::atomic<int> switchStatus { static_cast<int> (Switch::idle) };
        std::atomic<std::uint64_t> newestRequest { 0 };
        std::array<std::atomic<std::uint64_t>, 2> engineRequests {}; // the request each engine's matrix was loaded for
        std::atomic<int> oversizedBlock { 0 };       // a block length no offered size takes
        bool oversizedBlockLogged = false;           // loader side
        std::atomic<bool> standbyOutputZeroed { true }; // by the loader that requested the switch
        bool partnerNeedsClear = false;              // audio thread only
        int crossfadePosition = 0;                   // audio thread only
        int sharedCycles = 0;                        // audio thread only: the last cycles of a
                                                     // warm-up, which the two engines share
        std::array<const float*, maxEngineChannels> pieceInputs {};  // audio thread only
        std::array<float*, maxEngineChannels> pieceOutputs {};       // audio thread only
    };
}
