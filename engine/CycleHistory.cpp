#include "engine/CycleHistory.h"

#include <algorithm>

namespace QM
{
void CycleHistory::setup (int newChannels, int n, int ages)
{
    channels = newChannels;
    spectrumFloats = n;
    ages = std::max (ages, 1);
    pending = nullptr;
    tables.clear();
    store.clear();
    current = newTable (ages, ages);
    current->slots = current->fresh;
    cyclesRun = 0;
    validAges = ages;
    reservedAges = ages;
    adoptedAges = ages;
}

CycleHistory::Table* CycleHistory::newTable (int ages, int freshSlots)
{
    auto table = std::make_unique<Table>();
    table->slots.assign (static_cast<std::size_t> (ages), nullptr);
    for (int s = 0; s < freshSlots; ++s)
    {
        store.push_back (std::make_unique<ArrayOf<float>> (channels * spectrumFloats)); // zeroed
        table->fresh.push_back (store.back()->data);
    }
    tables.push_back (std::move (table));
    return tables.back().get();
}

void CycleHistory::reserve (int ages, bool now)
{
    if (adoptedAges.load() == 0) // nothing set up yet
        return;
    if (ages > reservedAges)
    {
        reservedAges = ages;
        // Room the audio thread took meanwhile only means fewer fresh slots are used.
        Table* const next = newTable (ages, ages - std::min (adoptedAges.load(), ages));
        pending.exchange (next, std::memory_order_acq_rel); // a table never taken stays unused
    }
    if (now)
        if (Table* const next = pending.exchange (nullptr, std::memory_order_acq_rel))
            adopt (*next);
}

// The held cycles keep their slots, at their places in the larger table; the rest of it
// is silence.
void CycleHistory::adopt (Table& next) noexcept
{
    const auto oldSize = static_cast<std::int64_t> (current->slots.size());
    const auto newSize = static_cast<std::int64_t> (next.slots.size());
    for (std::int64_t age = 0; age < oldSize; ++age)
    {
        const std::int64_t cycle = cyclesRun - age;
        next.slots[static_cast<std::size_t> ((cycle % newSize + newSize) % newSize)]
            = current->slots[static_cast<std::size_t> ((cycle % oldSize + oldSize) % oldSize)];
    }
    std::size_t fresh = 0;
    for (auto& slot : next.slots)
        if (slot == nullptr)
            slot = next.fresh[fresh++];

    // Before the first cycles the silence is what was played.
    validAges = cyclesRun < oldSize ? static_cast<int> (newSize) : std::min (validAges, static_cast<int> (oldSize));
    current = &next;
    adoptedAges.store (static_cast<int> (newSize), std::memory_order_release);
}

// Audio thread.
float* CycleHistory::beginCycle() noexcept
{
    if (Table* const next = pending.exchange (nullptr, std::memory_order_acq_rel))
        adopt (*next);

    ++cyclesRun;
    validAges = std::min (validAges + 1, capacity());
    const auto size = static_cast<std::int64_t> (current->slots.size());
    return current->slots[static_cast<std::size_t> (cyclesRun % size)];
}
}
