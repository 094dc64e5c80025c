#pragma once

#include <cstddef>

// Memory a cycle will touch, made resident beforehand: a page first touched inside a cycle
// costs a fault the audio thread or a worker waits for.
namespace QM::Residency
{
    // Deeper than the kernels and a call of process ever reach (FFTW's execute takes under
    // 5 KB), with room to spare.
    inline constexpr std::size_t kernelStackBytes = 32 * 1024;

    // Writes one byte in every page of the calling thread's stack from here to `bytes`
    // further down, so that calls that reach that deep later find it resident.
    void touchStack (std::size_t bytes) noexcept;

    // Reads one byte in every page of the code and constant data of the engine's own
    // binary and of its transform library, once per process: a code path first run
    // inside a cycle (a switch, a crossfade) would otherwise fault its pages in there.
    void touchEngineCode() noexcept;
}
