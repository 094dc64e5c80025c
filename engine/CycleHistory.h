#pragma once

#include "engine/Arrays.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace QM
{
    // The input spectra of the last cycles, one slot of `channels` spectra per cycle: age 0
    // is the cycle just completed, age a the one a cycles earlier. Both engines of a pair
    // read it, so an engine given a new matrix plays it from the next cycle on, without a
    // warm-up of its own. A loader makes room for a longer matrix; the audio thread takes
    // that room at its next cycle boundary, so neither ever waits for the other.
    class CycleHistory
    {
    public:
        // No cycle may run: `ages` cycles of silence, spectra of n floats.
        void setup (int channels, int n, int ages);

        // Loader side: room for at least `ages` cycles. The slots that extend the history
        // hold silence, not what was played, until as many cycles have run. `now`: no
        // cycle can run meanwhile (processing suspended), so the room is taken at once,
        // with any room asked for before and not taken yet.
        void reserve (int ages, bool now = false);

        // Audio thread, at a cycle boundary with no kernel running: takes room a loader
        // made, and returns the slot of the new cycle (age 0), channel c at c * n.
        float* beginCycle() noexcept;

        // The spectrum of `channel` from `age` cycles ago (age < capacity()).
        const float* spectrum (int channel, int age) const noexcept
        {
            const Table& t = *current;
            const auto size = static_cast<std::int64_t> (t.slots.size());
            const auto index = static_cast<std::size_t> (((cyclesRun - age) % size + size) % size);
            return t.slots[index] + static_cast<std::ptrdiff_t> (channel) * spectrumFloats;
        }

        // Audio thread: the last `ages` cycles are held as they were played.
        bool holds (int ages) const noexcept { return validAges >= ages; }
        int capacity() const noexcept { return static_cast<int> (current->slots.size()); }
        int channelCount() const noexcept { return channels; }
        int floatsPerSpectrum() const noexcept { return spectrumFloats; }

    private:
        // The slot of each held cycle c at slots[c mod size]; fresh: silent slots that
        // extend a smaller history when this table replaces its table.
        struct Table
        {
            std::vector<float*> slots;
            std::vector<float*> fresh;
        };

        Table* newTable (int ages, int freshSlots);
        void adopt (Table& next) noexcept;

        int channels = 0, spectrumFloats = 0;
        std::int64_t cyclesRun = 0;  // audio thread
        int validAges = 0;           // audio thread
        Table* current = nullptr;    // audio thread (a loader only while no cycle can run)
        std::atomic<Table*> pending { nullptr };
        std::atomic<int> adoptedAges { 0 };

        // Loader side: everything ever handed out, freed only by setup or destruction, so
        // that nothing the audio thread or a kernel may read is freed under it.
        int reservedAges = 0;
        std::vector<std::unique_ptr<Table>> tables;
        std::vector<std::unique_ptr<ArrayOf<float>>> store;
    };
}
