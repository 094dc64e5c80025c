#include "core/FileIdentity.h"

#include <sys/stat.h>

namespace QM
{
namespace
{
    std::int64_t nanoseconds (const timespec& time)
    {
        return static_cast<std::int64_t> (time.tv_sec) * 1000000000 + time.tv_nsec;
    }
}

FileIdentity FileIdentity::of (const juce::String& path)
{
    struct stat status {};
    if (path.isEmpty() || ::stat (path.toRawUTF8(), &status) != 0)
        return {};

    return { true, nanoseconds (status.st_mtim), nanoseconds (status.st_ctim), static_cast<std::int64_t> (status.st_size),
             static_cast<std::uint64_t> (status.st_dev), static_cast<std::uint64_t> (status.st_ino) };
}
}
