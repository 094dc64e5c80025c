#include "engine/ArrayOfFilters.h"
#include "engine/RealFft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace QM
{
namespace
{
    bool allEqual (const float* p, int n, float value)
    {
        return std::all_of (p, p + n, [value] (float v) { return v == value; });
    }

    std::vector<float> randomSignal (int n, std::mt19937& rng)
    {
        std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
        std::vector<float> v ((size_t) n);
        for (auto& x : v)
            x = dist (rng);
        return v;
    }

    bool allPartitionsZero (const FilterCell& c)
    {
        for (int p = 0; p < c.partitions.count; ++p)
            if (! allEqual (c.partitions[p].data, c.partitions[p].floats(), 0.0f))
                return false;
        return true;
    }

    //==============================================================================
    // The same rule sizes the cells at allocation and when they are partitioned. A response
    // longer than L needs a second partition even below N, or its tail would be dropped.
    TEST (FilterMatrix, PartitionCountRule)
    {
        struct Case { int length, partitions; };
        const Case cases[] {
            { 1, 1 }, { 1000, 1 }, { 1024, 1 }, { 1025, 2 }, { 1500, 2 }, { 2047, 2 }, { 2048, 2 },
            { 2049, 3 }, { 3072, 3 }, { 3073, 4 }, { 48000, 47 },
        };

        constexpr int n = 2048;
        RealFft fft;
        fft.init (n);
        std::mt19937 rng (1);

        for (const auto c : cases)
        {
            EXPECT_EQ (partitionCountFor (c.length, n), c.partitions) << "length " << c.length;

            ArrayOfFilters matrix;
            matrix.allocate (1, 2, c.length, n);
            for (int i = 0; i < 2; ++i)
            {
                const auto& cell = *matrix.cell (0, i);
                EXPECT_EQ (cell.partitionCount, c.partitions) << "allocate, length " << c.length;
                EXPECT_EQ (cell.partitionLength, n / 2);
                ASSERT_EQ (cell.partitions.count, c.partitions);
                EXPECT_EQ (cell.partitions[c.partitions - 1].bins, n / 2);
                EXPECT_TRUE (allPartitionsZero (cell));
            }

            // Partitioning from a cell sized for another length follows the filter length.
            ArrayOfFilters other;
            other.allocate (1, 1, 10 * n, n);
            const auto samples = randomSignal (c.length, rng);
            other.cell (0, 0)->setSamples (samples.data(), c.length);
            other.partitionCells (c.length, fft, 1.0f);
            EXPECT_EQ (other.cell (0, 0)->partitionCount, c.partitions) << "partitionCells, length " << c.length;
            EXPECT_EQ (other.cell (0, 0)->partitions.count, c.partitions);
        }
    }

    TEST (FilterMatrix, AllocateBuildsRowMajorCellsWithOneZeroSpectrumWhenLengthIsUnknown)
    {
        ArrayOfFilters matrix;
        matrix.gain = 0.25f;
        matrix.allocate (3, 4, 0, 2048);
        EXPECT_EQ (matrix.rows, 3);
        EXPECT_EQ (matrix.cols, 4);
        EXPECT_EQ (matrix.gain, 1.0f);
        ASSERT_EQ (matrix.cells.size(), 12u);

        for (int o = 0; o < 3; ++o)
        {
            for (int i = 0; i < 4; ++i)
            {
                const FilterCell* c = matrix.cell (o, i);
                EXPECT_EQ (c, matrix.cells[(size_t) (i + o * 4)].get());
                EXPECT_EQ (c->row, o);
                EXPECT_EQ (c->col, i);
                EXPECT_EQ (c->partitionCount, 1);
                EXPECT_EQ (c->partitionLength, 0);
                EXPECT_FALSE (c->loaded);
                EXPECT_TRUE (c->name.isEmpty());
                EXPECT_EQ (c->samples.length, 0);
                ASSERT_EQ (c->partitions.count, 1);
                EXPECT_EQ (c->partitions[0].floats(), 2048);
                EXPECT_TRUE (allPartitionsZero (*c));
            }
        }
        EXPECT_EQ (matrix.cell (2, 2), matrix.cells[2 * (4 + 1)].get()) << "diagonal entry k * (cols + 1)";

        matrix.clear();
        EXPECT_FALSE (matrix.hasCells());
        EXPECT_EQ (matrix.rows, 0);
        EXPECT_EQ (matrix.cols, 0);
        EXPECT_EQ (matrix.gain, 1.0f) << "clear keeps the gain";
    }

    //==============================================================================
    // Partition p of every loaded cell is the transform of samples p * L .. p * L + L - 1
    // followed by zeros; cells shorter than the longest are padded first.
    TEST (FilterMatrix, PartitionSpectraAreTransformsOfZeroPaddedSlices)
    {
        struct Case { const char* name; int fftSize; std::vector<int> lengths; int partitions; };
        const Case cases[] {
            { "one partition, response shorter than L", 64, { 20, 7 }, 1 },
            { "longer than L but shorter than N: two partitions", 64, { 50, 33 }, 2 },
            { "exact multiple of L", 64, { 96, 96 }, 3 },
            { "last partition partly filled", 64, { 100, 40 }, 4 },
            { "larger transform", 256, { 1000, 1 }, 8 },
        };

        std::mt19937 rng (2);
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            const int n = c.fftSize, half = n / 2;
            RealFft fft;
            fft.init (n);

            ArrayOfFilters matrix;
            matrix.allocate (1, (int) c.lengths.size() + 1, 0, n); // the last cell is never loaded
            std::vector<std::vector<float>> responses;
            for (size_t i = 0; i < c.lengths.size(); ++i)
            {
                responses.push_back (randomSignal (c.lengths[i], rng));
                matrix.cell (0, (int) i)->setSamples (responses.back().data(), c.lengths[i]);
            }

            // Samples alone do not load a cell: it must stay silent.
            FilterCell& unloaded = *matrix.cell (0, (int) c.lengths.size());
            unloaded.samples.resize (c.lengths[0]);
            Kit::set (1.0f, unloaded.samples.data, unloaded.samples.length);

            const int longest = matrix.pad();
            ASSERT_EQ (longest, *std::max_element (c.lengths.begin(), c.lengths.end()));
            matrix.partitionCells (longest, fft, 1.0f);

            for (size_t i = 0; i < c.lengths.size(); ++i)
            {
                const FilterCell& cell = *matrix.cell (0, (int) i);
                ASSERT_EQ (cell.partitionCount, c.partitions) << "cell " << i;
                ASSERT_EQ (cell.partitionLength, half);
                ASSERT_EQ (cell.partitions.count, c.partitions);

                for (int p = 0; p < c.partitions; ++p)
                {
                    std::vector<float> slice ((size_t) n, 0.0f), spectrum ((size_t) n);
                    for (int t = 0; t < half; ++t)
                        if (p * half + t < c.lengths[i])
                            slice[(size_t) t] = responses[i][(size_t) (p * half + t)];
                    fft.forward (slice.data(), spectrum.data());

                    ASSERT_EQ (cell.partitions[p].floats(), n);
                    for (int j = 0; j < n; ++j)
                        ASSERT_EQ (cell.partitions[p].data[j], spectrum[(size_t) j]) << "cell " << i << ", partition " << p << ", float " << j;
                }
            }

            EXPECT_EQ (unloaded.partitionCount, c.partitions);
            EXPECT_EQ (unloaded.partitions.count, c.partitions);
            EXPECT_TRUE (allPartitionsZero (unloaded)) << "a cell never loaded stays silent";
        }
    }

    TEST (FilterMatrix, GainScalesThePartitionsButNotTheSamples)
    {
        constexpr int n = 128;
        RealFft fft;
        fft.init (n);
        std::mt19937 rng (3);
        const auto response = randomSignal (300, rng);

        ArrayOfFilters unity, scaled;
        for (auto* m : { &unity, &scaled })
        {
            m->allocate (2, 1, 300, n);
            for (int o = 0; o < 2; ++o)
                m->cell (o, 0)->setSamples (response.data(), 300);
        }
        unity.partitionCells (300, fft, 1.0f);
        scaled.partitionCells (300, fft, 0.3f);
        EXPECT_EQ (scaled.gain, 0.3f);

        for (int o = 0; o < 2; ++o)
        {
            const FilterCell& u = *unity.cell (o, 0);
            const FilterCell& s = *scaled.cell (o, 0);
            ASSERT_EQ (s.partitions.count, u.partitions.count);
            for (int p = 0; p < u.partitions.count; ++p)
                for (int j = 0; j < n; ++j)
                    ASSERT_NEAR (s.partitions[p].data[j], 0.3f * u.partitions[p].data[j], 1.0e-5) << "partition " << p << ", float " << j;
            for (int t = 0; t < 300; ++t)
                ASSERT_EQ (s.samples.data[t], response[(size_t) t]);
        }
    }

    TEST (FilterMatrix, PartitionCellsWithFilterLengthZeroKeepsPartitionFields)
    {
        constexpr int n = 2048;
        RealFft fft;
        fft.init (n);

        ArrayOfFilters matrix;
        matrix.allocate (1, 2, 4096, n);
        for (auto& c : matrix.cells)
            for (int p = 0; p < c->partitions.count; ++p)
                Kit::set (1.0f, c->partitions[p].data, c->partitions[p].floats());

        EXPECT_EQ (matrix.pad(), 0) << "a matrix without samples pads to 0";
        matrix.partitionCells (0, fft, 1.0f);
        for (const auto& c : matrix.cells)
        {
            EXPECT_EQ (c->partitionCount, 4);
            EXPECT_EQ (c->partitionLength, 1024);
            ASSERT_EQ (c->partitions.count, 4);
            EXPECT_TRUE (allPartitionsZero (*c));
        }
    }

    TEST (FilterMatrix, PartitionCellsWithoutTransformLeavesTheCellsAlone)
    {
        ArrayOfFilters matrix;
        matrix.allocate (2, 2, 3000, 2048);
        const std::vector<float> response (3000, 0.5f);
        matrix.cell (1, 1)->setSamples (response.data(), 3000);
        Kit::set (2.0f, matrix.cell (1, 1)->partitions[0].data, 2048);

        RealFft unset;
        matrix.partitionCells (3000, unset, 1.0f);

        const FilterCell& c = *matrix.cell (1, 1);
        EXPECT_EQ (c.partitionCount, 3);
        EXPECT_EQ (c.partitionLength, 1024);
        ASSERT_EQ (c.partitions.count, 3);
        EXPECT_TRUE (allEqual (c.partitions[0].data, 2048, 2.0f));
    }

    //==============================================================================
    TEST (FilterMatrix, PadExtendsEveryCellToTheLongestWithZeros)
    {
        ArrayOfFilters matrix;
        matrix.allocate (1, 3, 0, 64);
        const std::vector<float> a (100, 1.0f), b (300, 2.0f);
        matrix.cell (0, 0)->setSamples (a.data(), 100);
        matrix.cell (0, 1)->setSamples (b.data(), 300);

        EXPECT_EQ (matrix.pad(), 300);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ (matrix.cell (0, i)->samples.length, 300) << "cell " << i;

        const float* first = matrix.cell (0, 0)->samples.data;
        EXPECT_TRUE (allEqual (first, 100, 1.0f));
        EXPECT_TRUE (allEqual (first + 100, 200, 0.0f));
        EXPECT_TRUE (allEqual (matrix.cell (0, 1)->samples.data, 300, 2.0f));
        EXPECT_TRUE (allEqual (matrix.cell (0, 2)->samples.data, 300, 0.0f));
        EXPECT_FALSE (matrix.cell (0, 2)->loaded) << "padding does not load a cell";

        ArrayOfFilters empty;
        EXPECT_EQ (empty.pad(), 0);
    }

    TEST (FilterMatrix, AllCellsLoaded)
    {
        const std::vector<float> response (10, 1.0f);
        auto loadedMatrix = [&response] (ArrayOfFilters& m)
        {
            m.allocate (2, 2, 10, 16);
            for (auto& c : m.cells)
                c->setSamples (response.data(), 10);
        };

        struct Case { const char* name; void (*spoil) (ArrayOfFilters&); bool expected; };
        const Case cases[] {
            { "every cell loaded", [] (ArrayOfFilters&) {}, true },
            { "one cell reset", [] (ArrayOfFilters& m) { m.cell (1, 0)->reset(); }, false },
            { "loaded flag without samples", [] (ArrayOfFilters& m) { m.cell (0, 1)->samples.release(); }, false },
            { "empty matrix", [] (ArrayOfFilters& m) { m.clear(); }, true },
        };

        for (const auto& c : cases)
        {
            ArrayOfFilters matrix;
            loadedMatrix (matrix);
            c.spoil (matrix);
            EXPECT_EQ (matrix.allCellsLoaded(), c.expected) << c.name;
        }

        ArrayOfFilters fresh;
        fresh.allocate (1, 1, 0, 16);
        EXPECT_FALSE (fresh.allCellsLoaded()) << "a new cell is not loaded";
    }

    //==============================================================================
    TEST (FilterCell, SetSamplesCopyFromAndReset)
    {
        FilterCell source (3, 4), target (0, 1);
        const std::vector<float> longResponse (5000, 0.75f), shortResponse (300, -1.0f);
        source.setSamples (longResponse.data(), 5000);
        source.name = "/tmp/matrix.wav";
        target.setSamples (shortResponse.data(), 300);
        target.partitions.allocate (2, 8);
        target.partitionCount = 2;
        target.partitionLength = 8;

        // Same length: the storage is kept.
        const float* storage = target.samples.data;
        target.setSamples (longResponse.data(), 300);
        EXPECT_EQ (target.samples.data, storage);
        EXPECT_TRUE (allEqual (target.samples.data, 300, 0.75f));

        target.loaded = false;
        target.copyFrom (source);
        ASSERT_EQ (target.samples.length, 5000);
        EXPECT_TRUE (allEqual (target.samples.data, 5000, 0.75f));
        EXPECT_EQ (target.name, source.name);
        EXPECT_TRUE (target.loaded);
        EXPECT_EQ (target.row, 0);
        EXPECT_EQ (target.col, 1);
        EXPECT_EQ (target.partitionCount, 2);
        EXPECT_EQ (target.partitionLength, 8);
        EXPECT_EQ (target.partitions.count, 2);

        Kit::set (1.0f, target.partitions[1].data, 16);
        target.reset();
        EXPECT_TRUE (target.name.isEmpty());
        EXPECT_EQ (target.samples.length, 5000);
        EXPECT_TRUE (allEqual (target.samples.data, 5000, 0.0f));
        EXPECT_EQ (target.partitions.count, 2);
        EXPECT_TRUE (allPartitionsZero (target));
        EXPECT_EQ (target.partitionCount, 0);
        EXPECT_EQ (target.partitionLength, 0);
        EXPECT_FALSE (target.loaded);
    }

    TEST (FilterMatrix, MoveFromTakesOverTheCellsAndLeavesTheSourceEmpty)
    {
        const std::vector<float> response (32, 0.5f);
        ArrayOfFilters source, target;
        source.allocate (2, 3, 32, 16);
        source.cell (1, 2)->setSamples (response.data(), 32);
        source.gain = 0.5f;
        target.allocate (4, 4, 0, 16);

        std::vector<const FilterCell*> cells;
        for (const auto& c : source.cells)
            cells.push_back (c.get());

        target.moveFrom (source);
        EXPECT_EQ (target.rows, 2);
        EXPECT_EQ (target.cols, 3);
        EXPECT_EQ (target.gain, 0.5f);
        ASSERT_EQ (target.cells.size(), cells.size());
        for (size_t i = 0; i < cells.size(); ++i)
            EXPECT_EQ (target.cells[i].get(), cells[i]);
        EXPECT_EQ (target.cell (1, 2)->samples.length, 32);

        EXPECT_FALSE (source.hasCells());
        EXPECT_EQ (source.rows, 0);
        EXPECT_EQ (source.cols, 0);
        EXPECT_TRUE (source.allCellsLoaded());

        source.allocate (1, 1, 0, 16);
        EXPECT_EQ (source.cells.size(), 1u);
    }

    // A matrix large enough to be transformed by several threads, partitioned twice as a
    // standby engine is: the second time the spectra land in the storage of the first, and
    // nothing of the first contents may survive where the cells changed.
    TEST (FilterMatrix, LargeMatrixPartitionsLikeOneCellAtATimeAndAgainInPlace)
    {
        constexpr int n = 1024, half = n / 2, side = 8, length = 64 * half - 100;
        RealFft fft;
        fft.init (n);
        std::mt19937 rng (5);

        ArrayOfFilters matrix;
        matrix.allocate (side, side, 0, n);
        const auto load = [&] (FilterCell& c)
        {
            const auto response = randomSignal (length, rng);
            c.setSamples (response.data(), length);
        };
        for (auto& c : matrix.cells)
            load (*c);

        const auto expectSpectraOf = [&] (const FilterCell& c, const char* what)
        {
            ASSERT_EQ (c.partitions.count, 64) << what;
            std::vector<float> slice ((size_t) n), spectrum ((size_t) n);
            for (int p = 0; p < c.partitions.count; ++p)
            {
                std::fill (slice.begin(), slice.end(), 0.0f);
                for (int t = 0; t < half && p * half + t < length; ++t)
                    slice[(size_t) t] = c.samples.data[p * half + t];
                fft.forward (slice.data(), spectrum.data());
                ASSERT_TRUE (std::equal (spectrum.begin(), spectrum.end(), c.partitions[p].data))
                    << what << ", cell " << c.row << "," << c.col << ", partition " << p;
            }
        };

        matrix.partitionCells (matrix.pad(), fft, 1.0f);
        for (const auto& c : matrix.cells)
            expectSpectraOf (*c, "first partitioning");

        std::vector<const float*> storage;
        for (const auto& c : matrix.cells)
            storage.push_back (c->partitions[0].data);

        FilterCell& silenced = *matrix.cell (2, 5);
        silenced.loaded = false;
        load (*matrix.cell (6, 1));
        matrix.partitionCells (matrix.pad(), fft, 1.0f);

        for (size_t k = 0; k < storage.size(); ++k)
            EXPECT_EQ (matrix.cells[k]->partitions[0].data, storage[k]) << "storage of the same shape is kept";
        EXPECT_TRUE (allPartitionsZero (silenced)) << "a cell no longer loaded must not keep its old spectra";
        for (const auto& c : matrix.cells)
            if (c.get() != &silenced)
                expectSpectraOf (*c, "second partitioning");
    }
}
}
