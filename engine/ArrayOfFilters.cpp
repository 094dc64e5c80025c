#include "engine/ArrayOfFilters.h"

#include "engine/RealFft.h"

namespace QM
{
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
            c->partitions.allocate (c->partitionCount, fftSize / 2);
            cells.push_back (std::move (c));
        }
    }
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

    const int half = n / 2;
    ArrayOf<float> scratch (n);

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
        c->partitions.allocate (c->partitionCount, half);

        if (! c->loaded || c->partitionLength <= 0)
            continue;

        int copied = 0;
        for (int p = 0; p < c->partitionCount; ++p)
        {
            Kit::zero (scratch.data, n);
            const int m = std::clamp (std::min (c->partitionLength, c->samples.length - copied), 0, half);
            const float* src = c->samples.data + p * c->partitionLength;
            if (m > 0)
            {
                if (newGain == 1.0f)
                    Kit::copy (src, scratch.data, m);
                else
                    Kit::multiplyByConstant (src, newGain, scratch.data, m);
            }
            fft.forward (scratch.data, c->partitions[p].data);
            copied += m;
        }
    }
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
}

#include "engine/SoundFile.h"

#include <climits>

namespace QM
{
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

    // Every frame the header promised, one row per channel; false when the file delivers less.
    bool readChannels (SoundFile& file, ArrayOfArrays<float>& channels)
    {
        const auto frames = file.info.frames;
        if (file.readAll() != frames)
            return false;

        channels.resize (file.info.channels, static_cast<int> (frames));
        if (channels.data == nullptr)
            return false;

        file.deinterleave (channels);
        file.buffer.release();
        return true;
    }

    void fillMulti (ArrayOfFilters& matrix, const ArrayOfArrays<float>& channels, const juce::String& path,
                    int inputs, int outputs, int length)
    {
        for (int o = 0; o < outputs; ++o)
        {
            for (int i = 0; i < inputs; ++i)
            {
                FilterCell& cell = *matrix.cell (o, i);
                cell.name = path;
                cell.setSamples (channels.row (o) + static_cast<std::ptrdiff_t> (i) * length, length);
            }
        }
    }

    // One channel holds the responses one after another; otherwise channel k holds response k.
    void fillDiagonal (ArrayOfFilters& matrix, const ArrayOfArrays<float>& channels, const juce::String& path,
                       int outputs, int length)
    {
        const bool oneChannel = channels.channels == 1;
        for (int k = 0; k < outputs; ++k)
        {
            FilterCell& cell = *matrix.cell (k, k);
            cell.name = path;
            cell.setSamples (oneChannel ? channels.row (0) + static_cast<std::ptrdiff_t> (k) * length
                                        : channels.row (k),
                             length);
        }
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

    ArrayOfArrays<float> channels;
    if (! readChannels (file, channels))
        return 0;
    file.close();

    if (multi)
        fillMulti (*this, channels, path, inputs, outputs, length);
    else
        fillDiagonal (*this, channels, path, outputs, length);
    return length;
}
}
