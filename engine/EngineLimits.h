#pragma once

namespace QM
{
    // Channels an engine takes at most, on either side.
    inline constexpr int maxEngineChannels = 64;
    // Outputs one claim of a cycle's later round computes at most (see Filter::Tile).
    inline constexpr int maxOutputsPerRun = 4;
}
