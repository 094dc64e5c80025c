#pragma once

#include <atomic>
#include <cstdint>

// Sleeping on a 32-bit word until another thread changes it and wakes the sleepers: a
// waiting thread gives its core away, so the thread it waits for runs whatever the
// priorities. Unlike std::atomic's notify, a wake may be limited to a number of sleepers.
namespace QM::Futex
{
    // Sleeps while `word` holds `expected`; returns at once when it does not. May return
    // early (a signal, a wake meant for another value): callers look at the word again.
    void wait (const std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept;

    // Wakes at most `count` threads sleeping on `word`.
    void wake (std::atomic<std::uint32_t>& word, int count) noexcept;
}
