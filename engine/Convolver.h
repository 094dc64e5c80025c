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
    // standby engine. Both engines read one history of input spectra, so the standby needs
    // no warm-up: the audio thread builds its next block in one cycle, swaps the two at the
    // next cycle boundary and crossfades over one block.
    class Convolver
    {
    public:
        // The hand-over between the thread that loads a matrix and the audio thread, as one
        // atomic state; whoever changes it owns what happens next. Loaders write the standby
        // engine only in `idle`, which they can always reach without waiting for audio: a
        // request nobody has acted on is taken back, a standby being primed is abandoned.
        enum class Switch : int
        {
            idle,       // the standby engine belongs to the loader
            requested,  // standby prepared; the next cycle primes it
            priming,    // the standby's workers build its first block; the next cycle swaps
            switching,  // the audio thread swaps the engines in the call under way
            abandoning  // a loader wants the standby back before the swap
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

        // Off the audio thread; never waits for audio. -1 refused (another load runs), 0
        // nothing loaded, otherwise the id of the engine that will play the matrix as soon
        // as cycles run (unless a newer request is announced before the switch).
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

        std::unique_ptr<FilterMT[]> engines;
        std::atomic<int> activeEngine { 0 };
        std::atomic<bool> noMatrixLoaded { true };
        std::atomic<bool> engineBusy { false }; // an accepted call is inside process
        std::atomic<std::uint32_t> callsEnded { 0 }; // accepted calls that have returned
        // Who writes the standby engine: 0 nobody, 1 a load, 2 a "Diagonal" copy. One at a
        // time: a second load is refused, anything else waits its turn.
        std::atomic<int> matrixChangeInProgress { 0 };
        std::atomic<int> muteSamples { 0 };
        std::atomic<int> errorCode { 0 };
        std::atomic<std::int64_t> sampleCounter { 0 }; // samples the engines took (not turned away)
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

        // Loader side: makes the standby the loader's, without waiting for audio.
        // standbyHoldsNewest: it holds a matrix that was on its way in and not yet heard.
        void claimStandby (bool& standbyHoldsNewest);
        void awaitCallUnderWay() const noexcept;
        bool beginStandbyWrite (int writer);
        void endStandbyWrite() noexcept;
        void requestSwitch() noexcept;
        std::atomic<std::uint64_t>& requestOf (const FilterMT* engine) noexcept;
        bool standbyIsOutdated() noexcept;
        void refuseLoad();

        // Audio side, at a cycle boundary of the active engine.
        bool settleStandby() noexcept;  // true: swap in this cycle (the standby's block is built)
        bool primeStandby() noexcept;   // true: build the standby's first block in this cycle
        void swapEngines (const OutputDataBuffer& leaving) noexcept;
        int writeCrossfade (OutputDataBuffer& entering, float* const* outputs, int offset, int count, float gain) noexcept;

        void silenceOverlappingCall (float* const* outputs, int numSamples) const noexcept;
        void processInPieces (const float* const* inputs, float* const* outputs, int numSamples, int piece) noexcept;

        std::atomic<int> switchStatus { static_cast<int> (Switch::idle) };
        std::atomic<std::uint64_t> newestRequest { 0 };
        std::array<std::atomic<std::uint64_t>, 2> engineRequests {}; // the request each engine's matrix was loaded for
        std::atomic<int> requestedHistory { 1 };     // cycles of history the requested standby reads
        std::atomic<int> oversizedBlock { 0 };       // a block length no offered size takes
        bool oversizedBlockLogged = false;           // loader side
        OutputDataBuffer fadingOut;                  // the left engine's last block, per output
        int crossfadePosition = -1;                  // audio thread only; -1: no crossfade
        bool standbyPrimed = false;                  // audio thread only: dispatched in the last cycle
        std::array<const float*, maxEngineChannels> pieceInputs {};  // audio thread only
        std::array<float*, maxEngineChannels> pieceOutputs {};       // audio thread only
    };
}
