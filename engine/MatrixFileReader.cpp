#include "engine/MatrixFileReader.h"

#include "engine/FilterCell.h"
#include "engine/LoaderThreads.h"
#include "engine/SoundFile.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>

namespace QM
{
namespace
{
    // About 4 MB of interleaved floats per read: large enough for the library to stream,
    // small enough that the two chunks in flight stay a small fraction of any matrix.
    constexpr int floatsPerChunk = 1 << 20;

    // A piece of a chunk (about 256 KB) stays in one helper's cache while it is copied
    // out channel by channel.
    constexpr int floatsPerPiece = 1 << 16;

    // A compressed file's frame count is a claim until the frames are decoded: storage
    // grows with them, from this many samples per response.
    constexpr int firstGrowth = 1 << 16;
}

MatrixFileReader::MatrixFileReader (SoundFile& openFile, int responseLength)
    : file (openFile),
      length (responseLength),
      channels (openFile.info.channels),
      totalFrames (static_cast<int> (std::clamp<sf_count_t> (openFile.info.frames, 0, INT_MAX))),
      framesBackedByFile (openFile.frameCountIsBackedByFile())
{
}

void MatrixFileReader::add (FilterCell& cell, int channel, int firstFrame)
{
    responses.emplace_back (cell, channel, firstFrame);
}

int MatrixFileReader::framesPerChunk() const noexcept
{
    return std::max (1, floatsPerChunk / std::max (1, channels));
}

bool MatrixFileReader::read (LoaderThreads& threads)
{
    if (channels <= 0 || totalFrames <= 0 || length <= 0)
        return false;

    const int chunkFrames = std::min (framesPerChunk(), totalFrames);
    ArrayOf<float> chunks[2];
    for (auto& c : chunks)
        if (c.resizeForOverwrite (chunkFrames * channels); c.data == nullptr)
            return false;

    if (framesBackedByFile && ! allocateAtOnce())
        return false;

    int done = 0;
    int current = 0;
    int got = static_cast<int> (file.readFrames (chunks[current].data, chunkFrames));
    bool whole = true;

    while (got > 0)
    {
        if (! makeRoomFor (done, got))
        {
            whole = false;
            break;
        }

        // The helpers spread this chunk while this thread reads the next one.
        const float* const interleaved = chunks[current].data;
        const int first = done;
        const int frames = got;
        const int piece = std::max (1, floatsPerPiece / channels);
        threads.start ((frames + piece - 1) / piece, [this, interleaved, first, frames, piece] (int k, int)
        {
            const int offset = k * piece;
            spread (interleaved + static_cast<std::ptrdiff_t> (offset) * channels, first + offset, std::min (piece, frames - offset));
        });

        done += got;
        const int wanted = std::min (chunkFrames, totalFrames - done);
        got = wanted > 0 ? static_cast<int> (file.readFrames (chunks[current ^ 1].data, wanted)) : 0;
        if (wanted > 0 && got < wanted)
            whole = false; // the file ended or failed before its header's frame count
        threads.finish();
        current ^= 1;
    }

    return whole && done == totalFrames;
}

// Storage for every response before the first read: in one block when there is much of
// it (each response starting on a 64-byte boundary), which the helpers then fill.
bool MatrixFileReader::allocateAtOnce()
{
    constexpr int floatsPerLine = 16;
    const std::int64_t stride = (length + floatsPerLine - 1) / floatsPerLine * floatsPerLine;
    const std::int64_t total = stride * static_cast<std::int64_t> (responses.size());
    float* const block = total >= Kit::floatsWorthOneBlock ? Kit::allocateBulkFloats (static_cast<std::size_t> (total)) : nullptr;
    if (block == nullptr)
        return makeRoomFor (0, totalFrames);

    const std::shared_ptr<void> owner (block, [] (void* b) { Kit::freeFloats (static_cast<float*> (b)); });
    std::int64_t offset = 0;
    for (auto& r : responses)
    {
        r.samples.referTo (block + offset, length, owner);
        offset += stride;
    }
    return true;
}

// Reading thread, between chunks: every response the frames reach gets storage for them.
bool MatrixFileReader::makeRoomFor (int firstFrame, int frames)
{
    const int end = firstFrame + frames;
    for (auto& r : responses)
    {
        const int needed = std::min (end - r.firstFrame, length);
        if (needed <= r.samples.length)
            continue;

        if (framesBackedByFile || r.samples.data == nullptr)
        {
            const int size = framesBackedByFile ? length : std::min (length, std::max (needed, firstGrowth));
            r.samples.resizeForOverwrite (size);
        }
        else
        {
            r.samples.resizeKeep (std::min (length, std::max (needed, 2 * r.samples.length)));
        }
        if (r.samples.data == nullptr)
            return false;
    }
    return true;
}

// Any loader thread: the frames [firstFrame, firstFrame + frames) of every response.
void MatrixFileReader::spread (const float* interleaved, int firstFrame, int frames) const
{
    for (const auto& r : responses)
    {
        const int from = std::max (firstFrame, r.firstFrame);
        const int to = std::min (firstFrame + frames, r.firstFrame + length);
        if (from >= to)
            continue;

        const float* src = interleaved + static_cast<std::ptrdiff_t> (from - firstFrame) * channels + r.channel;
        float* dst = r.samples.data + (from - r.firstFrame);
        for (int f = from; f < to; ++f, src += channels)
            *dst++ = *src;
    }
}

void MatrixFileReader::commit (const juce::String& path)
{
    for (auto& r : responses)
        r.cell->takeSamples (r.samples, path);
}
}
