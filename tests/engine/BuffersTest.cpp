#include "engine/Arrays.h"
#include "engine/ComplexVector.h"
#include "engine/IndexCircularBuffer.h"
#include "engine/InputDataBuffer.h"
#include "engine/OutputDataBuffer.h"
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
    constexpr float sentinel = -777.0f;

    bool allEqual (const float* p, int n, float value)
    {
        return std::all_of (p, p + n, [value] (float v) { return v == value; });
    }

    //==============================================================================
    TEST (Arrays, ResizeReallocatesOnlyWhenTheLengthChangesAndAlwaysZeroes)
    {
        ArrayOf<float> a (100);
        Kit::set (5.0f, a.data, a.length);
        float* const storage = a.data;

        a.resize (100);
        EXPECT_EQ (a.data, storage);
        EXPECT_TRUE (allEqual (a.data, 100, 0.0f));

        a.resize (0);
        EXPECT_EQ (a.data, nullptr);
        EXPECT_EQ (a.length, 0);
        a.resize (-3);
        EXPECT_EQ (a.data, nullptr);

        ArrayOf<int> ints (4);
        std::fill (ints.data, ints.data + 4, 9);
        ints.resize (4);
        EXPECT_TRUE (std::all_of (ints.data, ints.data + 4, [] (int v) { return v == 0; }));
    }

    TEST (Arrays, ResizeKeepPadsWithZerosOrTruncates)
    {
        ArrayOf<float> a (3);
        a.data[0] = 1.0f; a.data[1] = 2.0f; a.data[2] = 3.0f;

        a.resizeKeep (6);
        ASSERT_EQ (a.length, 6);
        const float grown[] { 1, 2, 3, 0, 0, 0 };
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ (a.data[i], grown[i]) << i;

        a.resizeKeep (2);
        ASSERT_EQ (a.length, 2);
        EXPECT_EQ (a.data[0], 1.0f);
        EXPECT_EQ (a.data[1], 2.0f);

        ArrayOf<float> empty;
        empty.resizeKeep (4);
        ASSERT_EQ (empty.length, 4);
        EXPECT_TRUE (allEqual (empty.data, 4, 0.0f));
    }

    TEST (Arrays, ArrayOfArraysRowsAreContiguousAndResizeZeroesThem)
    {
        ArrayOfArrays<float> rows;
        rows.resize (3, 10);
        ASSERT_NE (rows.data, nullptr);
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ (rows.row (c), rows.data + c * 10);

        Kit::set (1.0f, rows.data, 30);
        float* const storage = rows.data;
        rows.resize (3, 10);
        EXPECT_EQ (rows.data, storage);
        EXPECT_TRUE (allEqual (rows.data, 30, 0.0f));

        Kit::set (1.0f, rows.data, 30);
        rows.resize (4, 10);
        EXPECT_EQ (rows.channels, 4);
        EXPECT_TRUE (allEqual (rows.data, 40, 0.0f));

        // Only the named row moves.
        for (int i = 0; i < 10; ++i)
            rows.row (1)[i] = (float) i;
        rows.moveToFront (1, 6, 4);
        const float moved[] { 6, 7, 8, 9, 4, 5, 6, 7, 8, 9 };
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ (rows.row (1)[i], moved[i]) << i;
        EXPECT_TRUE (allEqual (rows.row (0), 10, 0.0f));
        EXPECT_TRUE (allEqual (rows.row (2), 10, 0.0f));

        rows.release();
        EXPECT_EQ (rows.data, nullptr);
        EXPECT_EQ (rows.channels, 0);
        EXPECT_EQ (rows.length, 0);
        rows.zero();
    }

    TEST (Arrays, ComplexVectorsAllocateZeroed)
    {
        ArrayOfComplexVectors v;
        v.allocate (3, 512);
        ASSERT_EQ (v.count, 3);
        for (int k = 0; k < 3; ++k)
        {
            EXPECT_EQ (v[k].bins, 512);
            EXPECT_EQ (v[k].floats(), 1024);
            EXPECT_TRUE (allEqual (v[k].data, 1024, 0.0f));
            Kit::set (2.0f, v[k].data, 1024);
        }
        v.zero();
        for (int k = 0; k < 3; ++k)
            EXPECT_TRUE (allEqual (v[k].data, 1024, 0.0f));

        v.allocate (0, 512);
        EXPECT_EQ (v.count, 0);
        EXPECT_EQ (v.vectors, nullptr);
        v.zero();
    }

    //==============================================================================
    TEST (IndexCircularBuffer, RotateMovesTheFrontToTheBack)
    {
        struct Case { int slots, rotations; std::vector<int> ring; };
        const Case cases[] {
            { 3, 1, { 1, 2, 0 } },
            { 3, 2, { 2, 0, 1 } },
            { 3, 3, { 0, 1, 2 } },
            { 4, 1, { 1, 2, 3, 0 } },
            { 4, 5, { 1, 2, 3, 0 } },
            { 2, 1, { 1, 0 } },
            { 1, 1, { 0 } },
        };

        for (const auto& c : cases)
        {
            IndexCircularBuffer ring;
            ring.resize (c.slots);
            for (int r = 0; r < c.rotations; ++r)
                ring.rotate();
            EXPECT_EQ (std::vector<int> (ring.data, ring.data + ring.length), c.ring)
                << c.slots << " slots, " << c.rotations << " rotations";

            ring.resize (c.slots);
            for (int k = 0; k < c.slots; ++k)
                EXPECT_EQ (ring[k], k) << "resize restores the order";
        }

        IndexCircularBuffer empty;
        empty.rotate();
        EXPECT_EQ (empty.length, 0);
    }

    //==============================================================================
    // Output slot s of output o filled with the value o * 100 + s + 1 (by physical slot).
    void markSlots (OutputDataBuffer& out)
    {
        for (int o = 0; o < out.channels; ++o)
            for (int s = 0; s < out.slotCount(); ++s)
                Kit::set ((float) (o * 100 + s + 1), out.row (o) + s * out.spectrumLength, out.spectrumLength);
    }

    TEST (OutputDataBuffer, AdvanceRotatesTheRingAndClearsOnlyTheFreedSlot)
    {
        struct Case { int slots; std::vector<std::vector<int>> ringAfterEachAdvance; };
        const Case cases[] {
            { 1, { { 0 }, { 0 } } },
            { 3, { { 1, 2, 0 }, { 2, 0, 1 }, { 0, 1, 2 } } },
        };

        constexpr int outputs = 2, slotLength = 8;
        for (const auto& c : cases)
        {
            OutputDataBuffer out;
            out.setup (outputs, c.slots, slotLength, 4);
            for (const auto& expectedRing : c.ringAfterEachAdvance)
            {
                markSlots (out);
                out.readPosition = 4;
                out.advance();

                EXPECT_EQ (std::vector<int> (out.ring.data, out.ring.data + out.ring.length), expectedRing) << c.slots << " slots";
                EXPECT_EQ (out.readPosition, 0);
                for (int o = 0; o < outputs; ++o)
                {
                    for (int k = 0; k < c.slots; ++k)
                    {
                        const float want = k == c.slots - 1 ? 0.0f : (float) (o * 100 + expectedRing[(size_t) k] + 1);
                        EXPECT_TRUE (allEqual (out.slot (o, k), 2 * slotLength, want))
                            << c.slots << " slots, output " << o << ", slot " << k;
                    }
                }
            }
        }
    }

    // A slot holds the spectrum of its L samples: N = 2L floats.
    TEST (OutputDataBuffer, SlotAddressesFollowTheRing)
    {
        OutputDataBuffer out;
        out.setup (2, 3, 16, 16);
        out.advance();
        EXPECT_EQ (out.spectrumLength, 32);
        for (int o = 0; o < 2; ++o)
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ (out.slot (o, k), out.data + o * 96 + out.ring[k] * 32);
    }

    TEST (OutputDataBuffer, SetupFillsTheFadeRamps)
    {
        struct Case { int blockLength; std::vector<float> fadeIn, fadeOut; };
        const Case cases[] {
            { 4, { 0.0f, 0.25f, 0.5f, 0.75f }, { 1.0f, 0.75f, 0.5f, 0.25f } },
            { 1, { 0.0f }, { 1.0f } },
            { 2, { 0.0f, 0.5f }, { 1.0f, 0.5f } },
        };

        for (const auto& c : cases)
        {
            OutputDataBuffer out;
            // A second set-up with the same sizes must still leave the ramps in place.
            for (int round = 0; round < 2; ++round)
            {
                out.setup (2, 2, 8, c.blockLength);
                EXPECT_EQ (std::vector<float> (out.fadeIn.data, out.fadeIn.data + out.fadeIn.length), c.fadeIn)
                    << "block " << c.blockLength << ", set-up " << round + 1;
                EXPECT_EQ (std::vector<float> (out.fadeOut.data, out.fadeOut.data + out.fadeOut.length), c.fadeOut)
                    << "block " << c.blockLength << ", set-up " << round + 1;
                EXPECT_EQ (out.crossfadeBlock.length, c.blockLength);
            }
        }

        OutputDataBuffer out;
        out.setup (1, 1, 1024, 1000);
        for (int i = 0; i < 1000; ++i)
            EXPECT_FLOAT_EQ (out.fadeIn.data[i] + out.fadeOut.data[i], 1.0f) << i;
    }

    TEST (OutputDataBuffer, SetupAgainKeepsStorageAndResetsState)
    {
        OutputDataBuffer out;
        out.setup (2, 3, 64, 32);
        float* const storage = out.data;
        markSlots (out);
        Kit::set (5.0f, out.currentBlock (1), 64);
        out.advance();
        out.readPosition = 32;

        out.setup (2, 3, 64, 32);
        EXPECT_EQ (out.data, storage);
        EXPECT_TRUE (allEqual (out.data, 2 * 3 * 128, 0.0f));
        EXPECT_TRUE (allEqual (out.currentBlock (1), 64, 0.0f));
        EXPECT_EQ (out.readPosition, 0);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ (out.ring[k], k);

        out.setup (4, 2, 32, 16);
        EXPECT_EQ (out.channels, 4);
        EXPECT_EQ (out.length, 128);
        EXPECT_EQ (out.slotLength, 32);
        EXPECT_EQ (out.blockLength, 16);
        EXPECT_EQ (out.slotCount(), 2);

        out.release();
        EXPECT_EQ (out.data, nullptr);
        EXPECT_EQ (out.slotLength, 0);
        EXPECT_EQ (out.blockLength, 0);
        EXPECT_EQ (out.readPosition, 0);
    }

    // The current block of output o holds o * 10000 + index, so every output sample names
    // its source; slot 0 holds a spectrum that the output calls must not read.
    void fillCurrentSlotWithPositions (OutputDataBuffer& out)
    {
        for (int o = 0; o < out.channels; ++o)
        {
            Kit::set (-1.0f, out.slot (o, 0), out.spectrumLength);
            for (int i = 0; i < out.slotLength; ++i)
                out.currentBlock (o)[i] = (float) (o * 10000 + i);
        }
    }

    struct HostBuffers
    {
        HostBuffers (int channels, int n) : storage ((size_t) channels, std::vector<float> ((size_t) n, sentinel))
        {
            for (auto& s : storage)
                pointers.push_back (s.data());
        }

        std::vector<std::vector<float>> storage;
        std::vector<float*> pointers;
    };

    TEST (OutputDataBuffer, WriteOutputReadsConsecutiveBlocksAndWrapsAtTheSlotEnd)
    {
        constexpr float gain = 0.5f;
        OutputDataBuffer out;
        out.setup (2, 2, 1024, 256);
        fillCurrentSlotWithPositions (out);

        const int expectedStart[] { 0, 256, 512, 768 };
        const int expectedPositionAfter[] { 256, 512, 768, 0 };
        for (int call = 0; call < 4; ++call)
        {
            HostBuffers host (2, 256);
            out.writeOutput (host.pointers.data(), 0, 256, gain);
            for (int o = 0; o < 2; ++o)
                for (int j = 0; j < 256; ++j)
                    ASSERT_EQ (host.storage[(size_t) o][(size_t) j], gain * (float) (o * 10000 + expectedStart[call] + j))
                        << "call " << call << ", output " << o << ", sample " << j;
            EXPECT_EQ (out.readPosition, expectedPositionAfter[call]) << "call " << call;
        }
    }

    // Calls of any length, at any offset into the host buffer, read the slot in order
    // and never beyond its end.
    TEST (OutputDataBuffer, WriteOutputSplitsAnyCountsAndNeverReadsPastTheSlot)
    {
        struct Case { const char* name; int startPosition; std::vector<int> counts; std::vector<int> written; };
        const Case cases[] {
            { "uneven pieces", 0, { 100, 300, 624 }, { 100, 300, 624 } },
            { "count past the slot end", 1000, { 100 }, { 24 } },
            { "zero count", 10, { 0, 5 }, { 0, 5 } },
            { "negative count", 10, { -5, 5 }, { 0, 5 } },
            { "ends exactly at the slot end", 1016, { 8, 8 }, { 8, 8 } },
        };

        constexpr int slotLength = 1024;
        for (const auto& c : cases)
        {
            OutputDataBuffer out;
            out.setup (2, 1, slotLength, 256);
            fillCurrentSlotWithPositions (out);
            out.readPosition = c.startPosition;

            int total = 0;
            for (const int n : c.counts)
                total += std::max (n, 0);
            HostBuffers host (2, total + 8);

            int offset = 0, position = c.startPosition;
            for (size_t call = 0; call < c.counts.size(); ++call)
            {
                out.writeOutput (host.pointers.data(), offset, c.counts[call], 1.0f);
                const int written = c.written[call];
                for (int o = 0; o < 2; ++o)
                {
                    const auto& h = host.storage[(size_t) o];
                    for (int j = 0; j < written; ++j)
                        ASSERT_EQ (h[(size_t) (offset + j)], (float) (o * 10000 + position + j)) << c.name << ", call " << call;
                    for (int j = offset + written; j < offset + c.counts[call]; ++j)
                        ASSERT_EQ (h[(size_t) j], sentinel) << c.name << ": written past the slot, call " << call;
                }
                position = (position + written) % slotLength;
                EXPECT_EQ (out.readPosition, position) << c.name << ", call " << call;
                offset += std::max (c.counts[call], 0);
            }
        }
    }

    TEST (OutputDataBuffer, CrossfadeMixesTheTwoEnginesOverOneBlock)
    {
        constexpr int blockLength = 4;
        constexpr float gain = 0.8f;
        const float fadeOut[] { 1.0f, 0.75f, 0.5f, 0.25f };
        const float fadeIn[] { 0.0f, 0.25f, 0.5f, 0.75f };

        struct Case { const char* name; float newValue, oldValue; const float* expected; float scale; };
        const float ones[] { 1.0f, 1.0f, 1.0f, 1.0f };
        const Case cases[] {
            { "both constant 1", 1.0f, 1.0f, ones, gain },
            { "new silent, old 1", 0.0f, 1.0f, fadeOut, gain },
            { "new 1, old silent", 1.0f, 0.0f, fadeIn, gain },
            { "new 2, old 2", 2.0f, 2.0f, ones, 2.0f * gain },
        };

        for (const auto& c : cases)
        {
            OutputDataBuffer fresh, old;
            fresh.setup (2, 2, 16, blockLength);
            old.setup (2, 2, 16, blockLength);
            for (int o = 0; o < 2; ++o)
            {
                Kit::set (c.newValue, fresh.currentBlock (o), 16);
                Kit::set (c.oldValue, old.currentBlock (o), 16);
            }
            old.readPosition = 8;

            HostBuffers host (2, blockLength + 2);
            EXPECT_EQ (fresh.writeCrossfaded (host.pointers.data(), 0, blockLength + 2, old, gain, 0), blockLength) << c.name;
            for (int o = 0; o < 2; ++o)
            {
                for (int j = 0; j < blockLength; ++j)
                    EXPECT_FLOAT_EQ (host.storage[(size_t) o][(size_t) j], c.scale * c.expected[j]) << c.name << ", output " << o << ", sample " << j;
                EXPECT_EQ (host.storage[(size_t) o][blockLength], sentinel) << c.name << ": crossfade longer than one block";
            }
            EXPECT_EQ (fresh.readPosition, blockLength);
            EXPECT_EQ (old.readPosition, 8) << "the old engine's buffer is only read";
        }
    }

    // The crossfade split into pieces gives the same samples as one call; both engines
    // are read at the new buffer's read position.
    TEST (OutputDataBuffer, CrossfadeInPiecesEqualsOneCall)
    {
        constexpr int blockLength = 8, slotLength = 32;
        struct Case { const char* name; int startPosition; std::vector<int> counts; };
        const Case cases[] {
            { "one call", 0, { 8 } },
            { "pieces 1, 2, 5", 0, { 1, 2, 5 } },
            { "pieces 3, 0, 5", 16, { 3, 0, 5 } },
            { "overlong pieces", 24, { 5, 100 } },
        };

        for (const auto& c : cases)
        {
            OutputDataBuffer fresh, old;
            fresh.setup (1, 2, slotLength, blockLength);
            old.setup (1, 2, slotLength, blockLength);
            for (int i = 0; i < slotLength; ++i)
            {
                fresh.currentBlock (0)[i] = (float) (i + 1);
                old.currentBlock (0)[i] = (float) (1000 + i);
            }
            fresh.readPosition = c.startPosition;

            HostBuffers host (1, 128);
            int offset = 0, fadePosition = 0;
            for (const int n : c.counts)
            {
                const int written = fresh.writeCrossfaded (host.pointers.data(), offset, n, old, 1.0f, fadePosition);
                EXPECT_EQ (written, std::min (n, blockLength - fadePosition)) << c.name;
                offset += written;
                fadePosition += written;
            }
            ASSERT_EQ (fadePosition, blockLength) << c.name;

            for (int j = 0; j < blockLength; ++j)
            {
                const int i = c.startPosition + j;
                const float want = (float) (i + 1) * fresh.fadeIn.data[j] + (float) (1000 + i) * fresh.fadeOut.data[j];
                EXPECT_FLOAT_EQ (host.storage[0][(size_t) j], want) << c.name << ", sample " << j;
            }
            EXPECT_EQ (host.storage[0][blockLength], sentinel) << c.name;
            EXPECT_EQ (fresh.readPosition, (c.startPosition + blockLength) % slotLength) << c.name;

            // Nothing is left of the fade once it is complete.
            EXPECT_EQ (fresh.writeCrossfaded (host.pointers.data(), offset, 4, old, 1.0f, fadePosition), 0) << c.name;
            EXPECT_EQ (host.storage[0][blockLength], sentinel) << c.name;
        }
    }

    TEST (OutputDataBuffer, CrossfadeNeverReadsPastTheSlot)
    {
        struct Case { int blockLength, slotLength, startPosition, expectedWritten, positionAfter; };
        const Case cases[] {
            { 8, 8, 0, 8, 0 },      // block as long as the slot: the read position wraps
            { 16, 8, 0, 8, 0 },     // block longer than the slot: the fade lasts one slot
            { 8, 16, 12, 4, 0 },    // the slot ends before the fade does
        };

        for (const auto& c : cases)
        {
            OutputDataBuffer fresh, old;
            fresh.setup (1, 1, c.slotLength, c.blockLength);
            old.setup (1, 1, c.slotLength, c.blockLength);
            Kit::set (1.0f, fresh.currentBlock (0), c.slotLength);
            Kit::set (1.0f, old.currentBlock (0), c.slotLength);
            fresh.readPosition = c.startPosition;

            HostBuffers host (1, 64);
            const int written = fresh.writeCrossfaded (host.pointers.data(), 0, 64, old, 1.0f, 0);
            EXPECT_EQ (written, c.expectedWritten) << "block " << c.blockLength << ", slot " << c.slotLength;
            EXPECT_TRUE (allEqual (host.storage[0].data(), written, 1.0f));
            EXPECT_TRUE (allEqual (host.storage[0].data() + written, 64 - written, sentinel));
            EXPECT_EQ (fresh.readPosition, c.positionAfter);
        }
    }

    //==============================================================================
    struct InputRows
    {
        InputRows (int channels, int n) : storage ((size_t) channels, std::vector<float> ((size_t) n))
        {
            for (auto& s : storage)
                pointers.push_back (s.data());
        }

        std::vector<std::vector<float>> storage;
        std::vector<const float*> pointers;
    };

    TEST (InputDataBuffer, WindowOfEightCompletesAfterTwoBlocksAndKeepsTheNewerHalf)
    {
        constexpr int n = 8;
        InputDataBuffer buffer;
        buffer.setup (2, n);
        ASSERT_EQ (buffer.history.channelCount(), 2);
        EXPECT_EQ (buffer.history.floatsPerSpectrum(), n);
        buffer.writePosition = n / 2;

        // Channel c, sample t of the stream: (c + 1) * 10 + t.
        InputRows in (2, 4);
        for (int c = 0; c < 2; ++c)
            for (int t = 0; t < 4; ++t)
                in.storage[(size_t) c][(size_t) t] = (float) ((c + 1) * 10 + t);

        EXPECT_FALSE (buffer.write (in.pointers.data(), 0, 2));
        EXPECT_EQ (buffer.writePosition, 6);
        EXPECT_TRUE (buffer.write (in.pointers.data(), 2, 2));
        EXPECT_TRUE (buffer.full);
        EXPECT_EQ (buffer.writePosition, 0);

        std::vector<std::vector<float>> window;
        for (int c = 0; c < 2; ++c)
            window.emplace_back (buffer.row (c), buffer.row (c) + n);

        RealFft fft;
        fft.init (n);
        buffer.completeCycle (fft);
        EXPECT_EQ (buffer.writePosition, 4);

        for (int c = 0; c < 2; ++c)
        {
            for (int t = 0; t < 4; ++t)
            {
                EXPECT_EQ (window[(size_t) c][(size_t) t], 0.0f) << "the first window starts with zeros";
                EXPECT_EQ (buffer.row (c)[t], (float) ((c + 1) * 10 + t)) << "channel " << c << ", sample " << t;
            }

            std::vector<float> spectrum (n);
            fft.forward (window[(size_t) c].data(), spectrum.data());
            for (int j = 0; j < n; ++j)
                EXPECT_EQ (buffer.history.spectrum (c, 0)[j], spectrum[(size_t) j]) << "channel " << c << ", float " << j;
        }

        // The next write starts a new window: `full` falls again.
        EXPECT_FALSE (buffer.write (in.pointers.data(), 0, 1));
        EXPECT_FALSE (buffer.full);
    }

    // Whatever the count, a write stops at the end of the window and touches no other row.
    TEST (InputDataBuffer, WriteNeverAppendsPastTheWindow)
    {
        struct Case { int count; int written; bool full; };
        const Case cases[] {
            { -2, 0, false }, { 0, 0, false }, { 1, 1, false }, { 3, 3, false },
            { 4, 4, true }, { 5, 4, true }, { 100, 4, true },
        };

        constexpr int n = 8;
        for (const auto& c : cases)
        {
            InputDataBuffer buffer;
            buffer.setup (3, n);
            buffer.writePosition = 4;

            InputRows in (3, 128);
            for (int ch = 0; ch < 3; ++ch)
                for (int t = 0; t < 128; ++t)
                    in.storage[(size_t) ch][(size_t) t] = (float) (ch * 1000 + t + 1);

            EXPECT_EQ (buffer.write (in.pointers.data(), 5, c.count), c.full) << "count " << c.count;
            EXPECT_EQ (buffer.writePosition, c.full ? 0 : 4 + c.written) << "count " << c.count;
            for (int ch = 0; ch < 3; ++ch)
            {
                for (int t = 0; t < n; ++t)
                {
                    const bool writtenHere = t >= 4 && t < 4 + c.written;
                    const float want = writtenHere ? (float) (ch * 1000 + 5 + (t - 4) + 1) : 0.0f;
                    EXPECT_EQ (buffer.row (ch)[t], want) << "count " << c.count << ", channel " << ch << ", sample " << t;
                }
            }
        }
    }

    // A stream fed in uneven calls: every completed window is the last N samples of the
    // stream (zeros before it starts), and its spectrum is that window's transform.
    TEST (InputDataBuffer, StreamInUnevenCallsGivesOverlappingWindows)
    {
        constexpr int n = 64, half = n / 2, channels = 2, total = 1000;
        InputDataBuffer buffer;
        buffer.setup (channels, n);
        buffer.writePosition = half;
        RealFft fft;
        fft.init (n);

        std::mt19937 rng (9);
        std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
        InputRows in (channels, total);
        for (auto& s : in.storage)
            for (auto& v : s)
                v = dist (rng);

        auto streamSample = [&] (int c, int t) { return t < 0 ? 0.0f : in.storage[(size_t) c][(size_t) t]; };

        const int callLengths[] { 1, 7, 13, 32, 3, 50, 64, 5 };
        int consumed = 0, cycles = 0, call = 0;
        while (consumed < total)
        {
            const int want = std::min (callLengths[call++ % 8], total - consumed);
            for (int offset = consumed; offset < consumed + want;)
            {
                const int count = std::min (consumed + want - offset, buffer.spaceLeft());
                const bool full = buffer.write (in.pointers.data(), offset, count);
                offset += count;
                if (! full)
                    continue;

                ++cycles;
                ASSERT_EQ (offset, cycles * half) << "a window completes every L samples";
                std::vector<std::vector<float>> windows ((size_t) channels, std::vector<float> (n));
                for (int c = 0; c < channels; ++c)
                {
                    for (int t = 0; t < n; ++t)
                        windows[(size_t) c][(size_t) t] = streamSample (c, offset - n + t);
                    for (int t = 0; t < n; ++t)
                        ASSERT_EQ (buffer.row (c)[t], windows[(size_t) c][(size_t) t]) << "cycle " << cycles << ", channel " << c << ", sample " << t;
                }

                buffer.completeCycle (fft);
                std::vector<float> spectrum (n);
                for (int c = 0; c < channels; ++c)
                {
                    fft.forward (windows[(size_t) c].data(), spectrum.data());
                    for (int j = 0; j < n; ++j)
                        ASSERT_EQ (buffer.history.spectrum (c, 0)[j], spectrum[(size_t) j]) << "cycle " << cycles << ", channel " << c;
                }
            }
            consumed += want;
        }
        EXPECT_EQ (cycles, total / half);
    }

    TEST (InputDataBuffer, SetupAgainKeepsStorageAndClearsEverything)
    {
        InputDataBuffer buffer;
        buffer.setup (2, 16);
        float* const storage = buffer.data;
        Kit::set (3.0f, buffer.data, 32);
        RealFft fft;
        fft.init (16);
        buffer.completeCycle (fft);
        ASSERT_FALSE (allEqual (buffer.history.spectrum (1, 0), 16, 0.0f));
        buffer.writePosition = 5;
        buffer.full = true;

        buffer.setup (2, 16);
        EXPECT_EQ (buffer.data, storage);
        EXPECT_TRUE (allEqual (buffer.data, 32, 0.0f));
        EXPECT_TRUE (allEqual (buffer.history.spectrum (1, 0), 16, 0.0f));
        EXPECT_EQ (buffer.writePosition, 0);
        EXPECT_FALSE (buffer.full);

        buffer.resize (3, 32);
        EXPECT_EQ (buffer.channels, 3);
        EXPECT_EQ (buffer.length, 32);
        EXPECT_EQ (buffer.history.channelCount(), 3);
        EXPECT_EQ (buffer.history.floatsPerSpectrum(), 32);
        EXPECT_TRUE (allEqual (buffer.data, 96, 0.0f));
    }

    // Room made for more cycles keeps every cycle held at its age; the added ages hold
    // silence, and count as held only once as many cycles have run (or when nothing was
    // played before them). Room asked for while an earlier request is still pending
    // replaces it; a request for less than is there changes nothing.
    TEST (CycleHistory, RoomForMoreCyclesKeepsWhatIsHeld)
    {
        constexpr int n = 4;
        CycleHistory history;
        history.setup (1, n, 2);
        auto play = [&history] (float value) { Kit::set (value, history.beginCycle(), n); };

        history.reserve (3, true);
        EXPECT_EQ (history.capacity(), 3);
        EXPECT_TRUE (history.holds (3)) << "only silence was played before";

        for (float v : { 1.0f, 2.0f, 3.0f, 4.0f, 5.0f })
            play (v);
        history.reserve (5);
        history.reserve (6); // replaces the request not yet taken
        history.reserve (4); // less than asked for already
        EXPECT_EQ (history.capacity(), 3) << "taken only at a cycle boundary";

        play (6.0f);
        ASSERT_EQ (history.capacity(), 6);
        for (int age = 0; age < 4; ++age)
            EXPECT_EQ (history.spectrum (0, age)[0], 6.0f - (float) age) << "age " << age;
        for (int age = 4; age < 6; ++age)
            EXPECT_EQ (history.spectrum (0, age)[0], 0.0f) << "age " << age;
        EXPECT_TRUE (history.holds (4));
        EXPECT_FALSE (history.holds (5));

        play (7.0f);
        play (8.0f);
        EXPECT_TRUE (history.holds (6));
        for (int age = 0; age < 6; ++age)
            EXPECT_EQ (history.spectrum (0, age)[0], 8.0f - (float) age) << "age " << age;
    }
}
}
