#pragma once

namespace QM
{
    // Channels an engine takes at most, on either side.
    inline constexpr int maxEngineChannels = 64;
}
