#include "engine/Futex.h"

#include <climits>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace QM::Futex
{
namespace
{
    static_assert (sizeof (std::atomic<std::uint32_t>) == sizeof (std::uint32_t)
                   && std::atomic<std::uint32_t>::is_always_lock_free);

    // The kernel compares and sleeps on the word's own address.
    std::uint32_t* address (const std::atomic<std::uint32_t>& word) noexcept
    {
        return reinterpret_cast<std::uint32_t*> (const_cast<std::atomic<std::uint32_t>*> (&word));
    }
}

void wait (const std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept
{
    syscall (SYS_futex, address (word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void wake (std::atomic<std::uint32_t>& word, int count) noexcept
{
    syscall (SYS_futex, address (word), FUTEX_WAKE_PRIVATE, count < 0 ? INT_MAX : count, nullptr, nullptr, 0);
}
}
