#include "engine/ArrayOfFilters.h"

#include "engine/LoaderThreads.h"
#include "engine/MatrixFileReader.h"
#include "engine/RealFft.h"
#include "engine/SoundFile.h"

#include <climits>
#include <cstdint>

namespace QM
{
namespace
{
    // Below this many spectrum floats the preparing thread transforms alone.
    constexpr std::int64_t floatsWorthHelpers = 1 << 22;

    // One thread's transform and block of N samples, set up on first use.
    struct PartitionScratch
    {
        const RealFft& ownFft (int n)
        {
            if (fft.size != n)
                fft.init (n);
            return fft;
        }

        float* block (int n)
        {
            if (samples.length != n)
                samples.resizeForOverwrite (n);
            return samples.data;
        }

        RealFft fft;
        ArrayOf<float> samples;
    };

    // A new engine's cells start silent, and most are given other spectra before any is
    // read: many of them share one block of zero pages, which costs nothing until written.
    void giveZeroSpectra (const std::vector<std::unique_ptr<FilterCell>>& cells, int n)
    {
        std::int64_t floats = 0;
        for (const auto& c : cells)
            floats += static_cast<std::int64_t> (c->partitionCount) * n;

        float* const block = floats >= Kit::floatsWorthOneBlock ? Kit::mapZeroedFloats (static_cast<std::size_t> (floats)) : nullptr;
        if (block == nullptr)
        {
            for (const auto& c : cells)
                c->partitions.allocate (c->partitionCount, n / 2);
            return;
        }

        const auto count = static_cast<std::size_t> (floats);
        const std::shared_ptr<void> owner (block, [count] (void* b) { Kit::unmapFloats (static_cast<float*> (b), count); });
        std::int64_t offset = 0;
        for (const auto& c : cells)
        {
            c->partitions.referTo (block + offset, c->partitionCount, n / 2, owner);
            offset += static_cast<std::int64_t> (c->partitionCount) * n;
        }
    }

    // Cells whose spectra change shape get them from one block, which the transforms then
    // fill in parallel. Their old spectra go first, so the matrix never holds both.
    void reshapePartitions (const std::vector<FilterCell*>& cells, int n)
    {
        std::int64_t floats = 0;
        for (auto* c : cells)
        {
            c->partitions.release();
            floats += static_cast<std::int64_t> (c->partitionCount) * n;
        }

        float* const block = floats >= Kit::floatsWorthOneBlock ? Kit::allocateBulkFloats (static_cast<std::size_t> (floats)) : nullptr;
        if (block == nullptr)
        {
            for (auto* c : cells)
                c->partitions.fit (c->partitionCount, n / 2);
            return;
        }

        const std::shared_ptr<void> owner (block, [] (void* b) { Kit::freeFloats (static_cast<float*> (b)); });
        std::int64_t offset = 0;
        for (auto* c : cells)
        {
            c->partitions.referTo (block + offset, c->partitionCount, n / 2, owner);
            offset += static_cast<std::int64_t> (c->partitionCount) * n;
        }
    }

    // Partition p of a loaded cell: its samples p * L to p * L + L - 1 (times the gain),
    // zeros after them, transformed. A cell never loaded keeps zero spectra.
    void transformPartitions (FilterCell& c, const RealFft& fft, float* block, float gain)
    {
        if (! c.loaded || c.partitionLength <= 0 || block == nullptr || fft.size < 2)
        {
            c.partitions.zero();
            return;
        }

        const int n = fft.size;
        int copied = 0;
        for (int p = 0; p < c.partitions.count; ++p)
        {
            const int m = std::clamp (std::min (c.partitionLength, c.samples.length - copied), 0, n / 2);
            const float* src = c.samples.data + static_cast<std::ptrdiff_t> (p) * c.partitionLength;
            if (m > 0)
            {
                if (gain == 1.0f)
                    Kit::copy (src, block, m);
                else
                    Kit::multiplyByConstant (src, gain, block, m);
            }
            Kit::zero (block + m, n - m);
            if (c.partitions[p].data != nullptr)
                fft.forward (block, c.partitions[p].data);
            copied += m;
        }
    }
}

void ArrayOfFilters::allocate (int newRows, int newCols, int cellLength, int fftSize)
{
    clear();
    if (newRows <= 0 || newCols <= 0)
        return;

    cells.reserve (static_cast<std::size_t> (newRows * newCols));
    for (int o = 0; o < newRows; ++o)
    {
        for (int i = 0; i < newCols; ++i)
        {
            auto c = std::make_unique<FilterCell> (o, i);
            if (cellLength != 0)
            {
                c->partitionLength = fftSize / 2;
                c->partitionCount = partitionCountFor (cellLength, fftSize);
            }
            cells.push_back (std::move (c));
        }
    }
    giveZeroSpectra (cells, fftSize);
    rows = newRows;
    cols = newCols;
    gain = 1.0f;
}

int ArrayOfFilters::pad (bool diagonalOnly)
{
    int longest = 0;
    for (const auto& c : cells)
        if (! diagonalOnly || c->row == c->col)
            longest = std::max (longest, c->samples.length);

    if (longest == 0)
        return 0;

    for (auto& c : cells)
        if ((! diagonalOnly || c->row == c->col) && c->samples.length < longest)
            c->samples.resizeKeep (longest);
    return longest;
}

void ArrayOfFilters::partitionCells (int filterLength, const RealFft& fft, float newGain, bool diagonalOnly)
{
    gain = newGain;
    const int n = fft.size;
    if (n < 2)
        return; // no transform set up: leave the cells as they are

    // Storage on this thread, kept where its shape already fits (a standby engine loaded
    // again); the transforms, which write every float of it, in parallel.
    const int half = n / 2;
    std::vector<FilterCell*> toTransform, toReshape;
    std::int64_t spectrumFloats = 0;
    for (auto& c : cells)
    {
        if (diagonalOnly && c->row != c->col)
        {
            c->partitions.release(); // never read in Diagonal mode
            continue;
        }

        if (filterLength != 0)
        {
            c->partitionLength = half;
            c->partitionCount = partitionCountFor (filterLength, n);
        }
        if (! c->partitions.hasShape (c->partitionCount, half) && ! c->partitions.reshapeInPlace (c->partitionCount, half))
            toReshape.push_back (c.get());
        toTransform.push_back (c.get());
        spectrumFloats += static_cast<std::int64_t> (c->partitionCount) * n;
    }

    reshapePartitions (toReshape, n);

    LoaderThreads threads (spectrumFloats >= floatsWorthHelpers ? LoaderThreads::defaultHelperCount() : 0);
    std::vector<PartitionScratch> scratch (static_cast<std::size_t> (threads.slots()));
    const int callerSlot = threads.slots() - 1;
    threads.run (static_cast<int> (toTransform.size()), [&] (int k, int slot)
    {
        auto& s = scratch[static_cast<std::size_t> (slot)];
        transformPartitions (*toTransform[static_cast<std::size_t> (k)], slot == callerSlot ? fft : s.ownFft (n), s.block (n), newGain);
    });
}

void ArrayOfFilters::clear()
{
    cells.clear();
    rows = 0;
    cols = 0;
}

void ArrayOfFilters::moveFrom (ArrayOfFilters& other)
{
    clear();
    cells = std::move (other.cells);
    other.cells.clear();
    rows = other.rows;
    cols = other.cols;
    gain = other.gain;
    other.rows = 0;
    other.cols = 0;
}

bool ArrayOfFilters::allCellsLoaded (bool diagonalOnly) const noexcept
{
    if (rows * cols <= 0)
        return true;
    for (const auto& c : cells)
        if ((! diagonalOnly || c->row == c->col) && (c->samples.data == nullptr || ! c->loaded))
            return false;
    return true;
}

namespace
{
    // The plug-in's channel limit; wider files are never offered and would only cost memory.
    constexpr int maxFileChannels = 64;

    // Samples of one response in the file for this layout, or 0 when the layout does not fit
    // the file or the matrix.
    int responseLength (const SF_INFO& info, bool multi, int inputs, int outputs, int rows, int cols)
    {
        const int channels = info.channels;
        if (inputs < 1 || outputs < 1 || channels < 1 || channels > maxFileChannels)
            return 0;
        if (info.frames < 1 || info.frames > INT_MAX / channels)
            return 0;

        const int frames = static_cast<int> (info.frames);
        if (multi)
            return channels >= outputs && inputs <= cols && outputs <= rows ? frames / inputs : 0;

        if (inputs != outputs || outputs > rows || outputs > cols)
            return 0;
        if (channels == 1)
            return frames / inputs;
        return channels >= outputs ? frames : 0;
    }

    // The cells the layout names, each with the file channel and frame its response
    // starts at: "Multi" cell (o, i) is channel o from i * length on; "Diagonal" cell (k, k)
    // is the one channel from k * length on, or else channel k from its start.
    void nameResponses (MatrixFileReader& reader, ArrayOfFilters& matrix, bool multi, int channels, int inputs,
                        int outputs, int length)
    {
        for (int o = 0; o < outputs; ++o)
        {
            if (! multi)
                reader.add (*matrix.cell (o, o), channels == 1 ? 0 : o, channels == 1 ? o * length : 0);
            else
                for (int i = 0; i < inputs; ++i)
                    reader.add (*matrix.cell (o, i), o, i * length);
        }
    }

    // Below this many samples the loading thread does the work alone.
    constexpr std::int64_t samplesWorthHelpers = 1 << 20;

    int helpersFor (std::int64_t samples)
    {
        return samples >= samplesWorthHelpers ? LoaderThreads::defaultHelperCount() : 0;
    }
}

int ArrayOfFilters::loadFromFile (const juce::String& path, bool multi, int inputs, int outputs)
{
    if (inputs < 0)
        inputs = cols;
    if (outputs < 0)
        outputs = rows;

    SoundFile file;
    if (file.open (path, SFM_READ) == nullptr)
        return 0;

    // A file cut short would shift every response after the cut: refuse it whole.
    const int length = responseLength (file.info, multi, inputs, outputs, rows, cols);
    if (length == 0 || file.headerWasCorrected())
        return 0;

    // Read straight into new storage for the named cells; they change only once the
    // file has been read whole.
    MatrixFileReader reader (file, length);
    nameResponses (reader, *this, multi, file.info.channels, inputs, outputs, length);
    LoaderThreads threads (helpersFor (file.info.frames * file.info.channels));
    if (! reader.read (threads))
        return 0;
    file.close();

    reader.commit (path);
    return length;
}
}
