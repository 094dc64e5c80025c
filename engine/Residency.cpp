#include "engine/Residency.h"

#include <fftw3.h>
#include <link.h>

#include <cstdint>
#include <mutex>

namespace QM::Residency
{
namespace
{
    constexpr std::size_t page = 4096;

    // A read in every page, also between the objects the sanitizers know of.
    __attribute__((no_sanitize ("address", "thread"))) void readEveryPage (const volatile char* bytes, std::size_t size)
    {
        char sink = 0;
        for (std::size_t at = 0; at < size; at += page)
            sink = static_cast<char> (sink + bytes[at]);
        (void) sink;
    }

    // Touches the read-only loadable segments of the binary that holds `address`.
    int touchBinaryHolding (dl_phdr_info* info, std::size_t, void* address)
    {
        const auto target = reinterpret_cast<std::uintptr_t> (address);
        bool holds = false;
        for (int i = 0; i < info->dlpi_phnum && ! holds; ++i)
        {
            const auto& segment = info->dlpi_phdr[i];
            const auto start = info->dlpi_addr + segment.p_vaddr;
            holds = segment.p_type == PT_LOAD && target >= start && target < start + segment.p_memsz;
        }
        if (! holds)
            return 0;

        for (int i = 0; i < info->dlpi_phnum; ++i)
        {
            const auto& segment = info->dlpi_phdr[i];
            if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0)
                continue; // written data is the program's own; only code and constants here
            readEveryPage (reinterpret_cast<const volatile char*> (info->dlpi_addr + segment.p_vaddr), segment.p_memsz);
        }
        return 1;
    }

    void touchBinaryHolding (const void* address)
    {
        dl_iterate_phdr (touchBinaryHolding, const_cast<void*> (address));
    }
}

__attribute__((noinline)) void touchStack (std::size_t bytes) noexcept
{
    auto* const frame = static_cast<volatile char*> (__builtin_alloca (bytes));
    for (std::size_t at = 0; at < bytes; at += page)
        frame[at] = 0;
}

void touchEngineCode() noexcept
{
    static std::once_flag touched;
    std::call_once (touched, []
    {
        touchBinaryHolding (reinterpret_cast<const void*> (&touchEngineCode));
        touchBinaryHolding (reinterpret_cast<const void*> (&fftwf_execute_dft_c2r));
    });
}
}
