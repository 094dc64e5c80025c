#pragma once

#include "engine/FilterCell.h"

#include <memory>
#include <vector>

namespace QM
{
    class RealFft;

    // The outputs-by-inputs matrix of impulse responses, row-major: cell (o, i) is the
    // response from input i to output o.
    class ArrayOfFilters
    {
    public:
        ArrayOfFilters() = default;
        ~ArrayOfFilters() { clear(); }
        ArrayOfFilters (const ArrayOfFilters&) = delete;
        ArrayOfFilters& operator= (const ArrayOfFilters&) = delete;

        void allocate (int newRows, int newCols, int cellLength, int fftSize);
        FilterCell* cell (int row, int col) const noexcept { return cells[static_cast<std::size_t> (col + row * cols)].get(); }
        bool hasCells() const noexcept { return ! cells.empty(); }

        // Pads every cell with zeros to the longest; returns that length (0: no samples).
        // diagonalOnly: only the cells (k, k) count and are padded.
        int pad (bool diagonalOnly = false);

        // Cuts every cell into partitions of fft.size / 2 samples and transforms them.
        // diagonalOnly: the other cells drop their partitions (a Diagonal engine never
        // reads them, and a 64 x 64 matrix of them would cost gigabytes).
        void partitionCells (int filterLength, const RealFft& fft, float newGain, bool diagonalOnly = false);

        void clear();
        void moveFrom (ArrayOfFilters& other);
        // diagonalOnly: only the cells (k, k) count.
        bool allCellsLoaded (bool diagonalOnly = false) const noexcept;

        // Reads a matrix file into the cells its layout names; returns the response length
        // put into the matrix, or 0 when nothing was loaded (the matrix is then unchanged).
        int loadFromFile (const juce::String& path, bool multi, int inputs, int outputs);

        std::vector<std::unique_ptr<FilterCell>> cells;
        int rows = 0;
        int cols = 0;
        float gain = 1.0f;
    };
}
