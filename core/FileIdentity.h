#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace QM
{
    // What tells one version of a file from another: its times to the nanosecond, its size and
    // the file itself (device and inode). A file replaced by one with the same modification
    // time (cp -p, rsync -t) differs in inode, change time or size.
    struct FileIdentity
    {
        // The identity of the file at `path` now; `exists` is false when it cannot be read.
        static FileIdentity of (const juce::String& path);

        bool operator== (const FileIdentity&) const = default;

        bool exists = false;
        std::int64_t modifiedNs = 0;
        std::int64_t changedNs = 0;
        std::int64_t size = 0;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };
}
