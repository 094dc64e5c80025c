/*
 * Checks ArrayOfFilters::loadFromFile, which reads a sound file into a matrix of filter cells,
 * either as a full grid (Multi) or along the diagonal. Each test fills the fixture's matrix with
 * sentinel cells, writes a file into a temporary folder through the SoundFileFixtures helpers,
 * loads it, and checks both the returned response length and the cells. A positive length means
 * each cell the layout names holds the file's samples from the offset it gives; zero means every
 * cell still holds its sentinel. Layout tables, format lists and damaged files each drive one loop
 * over the same fixture.
 */
#include "engine/ArrayOfFilters.h"

#include "SoundFileFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

using QM::ArrayOfFilters;
using QM::Test::marker;
using QM::Test::TempFolder;

namespace
{
    // Where a cell's samples must come from: a file channel and the frame its response
    // starts at; nullopt for a cell the load must leave alone.
    struct Source
    {
        // File channel whose samples the cell must hold.
        int channel;
        // First frame of that channel that the cell's response starts at, so frame offset + j must
        // land in sample j.
        int offset;
    };
    using Layout = std::function<std::optional<Source> (int o, int i)>;

    // Values each cell holds before a load; expectUnchanged and expectCells compare against them
    // to tell an untouched cell from a loaded one.
    constexpr float sentinel[] = { -1.0f, -2.0f, -3.0f };

    // One temporary folder for the written files and one matrix reused across a test's loop
    // iterations, refilled with sentinels before each load so that an earlier iteration's result
    // never reaches the next check.
    class MatrixFile : public ::testing::Test
    {
    protected:
        // Every cell holds three recognisable samples, so any change shows.
        void fillWithSentinels (int rows, int cols)
        {
            // Gives the matrix rows × cols cells, the shape the following load runs against.
            matrix.allocate (rows, cols, 0, 2048);
            for (auto& c : matrix.cells)
            {
                // Only three samples, so a successful load also shows as a change of length.
                c->setSamples (sentinel, 3);
                // The name is checked too, because a load writes the file's full path here.
                c->name = "sentinel";
            }
        }

        // Used after each load that must return 0: every cell must still have the three sentinel
        // samples and the sentinel name.
        void expectUnchanged (const char* what) const
        {
            for (const auto& c : matrix.cells)
            {
                // ASSERT returns from the helper at the first wrong length, before data[2] is read
                // from a buffer that may be shorter.
                ASSERT_EQ (c->samples.length, 3) << what << ", cell " << c->row << "," << c->col;
                EXPECT_EQ (c->name, "sentinel") << what;
                EXPECT_EQ (c->samples.data[0], sentinel[0]) << what;
                EXPECT_EQ (c->samples.data[2], sentinel[2]) << what;
            }
        }

        // Cells the layout maps to nullopt must keep their sentinels; every other cell must carry
        // the file's path, be marked loaded, and hold length samples equal to marker (channel,
        // offset + j). For the 2x2 Multi case with 48000 per response, cell (1, 1) must hold
        // channel 1, frames 48000 to 95999.
        void expectCells (const Layout& layout, const juce::String& path, int length, const char* what) const
        {
            for (const auto& c : matrix.cells)
            {
                // Cells are matched by their own row and col, so the order of matrix.cells does
                // not matter.
                const auto source = layout (c->row, c->col);
                if (! source)
                {
                    EXPECT_EQ (c->name, "sentinel") << what << ", cell " << c->row << "," << c->col;
                    EXPECT_EQ (c->samples.length, 3) << what << ", cell " << c->row << "," << c->col;
                    continue;
                }
                EXPECT_EQ (c->name, path) << what;
                EXPECT_TRUE (c->loaded) << what;
                ASSERT_EQ (c->samples.length, length) << what << ", cell " << c->row << "," << c->col;
                // Mismatches are counted instead of one EXPECT per sample, so a wrong response of
                // thousands of samples gives one failure line.
                int wrong = 0;
                for (int j = 0; j < length; ++j)
                    wrong += c->samples.data[j] != marker (source->channel, source->offset + j) ? 1 : 0;
                EXPECT_EQ (wrong, 0) << what << ", cell " << c->row << "," << c->col;
            }
        }

        TempFolder temp;
        ArrayOfFilters matrix;
    };

    // One table row: the file to write, the mode and matrix shape, the counts passed to the load,
    // and the length it must return.
    struct LayoutCase
    {
        const char* what;
        int fileChannels;
        int fileFrames;
        bool multi;
        // rows and cols size the matrix; inputs and outputs are the counts handed to the load and
        // may differ from them.
        int rows, cols, inputs, outputs;
        // Response length the load must return; 0 means it must refuse and leave every cell alone.
        int expected;
        Layout layout; // unused when nothing may load
    };
}

TEST_F (MatrixFile, LayoutsPutEachResponseIntoItsCell)
{
    // Layout for cases that must fail; those go through expectUnchanged, so it is never consulted.
    const auto none = [] (int, int) { return std::optional<Source> {}; };
    // In Multi mode channel o fills row o and its frames split evenly across the inputs: 2
    // channels of 96001 frames with 2 inputs give 96001 / 2 = 48000 per response, the odd frame
    // dropped, and cell (o, i) starts at frame i * 48000. In Diagonal mode one channel splits
    // across the responses (4003 / 4 = 1000) or each channel is one whole response. Counts above
    // the matrix, too few channels, or a split that leaves zero frames return 0.
    const std::vector<LayoutCase> cases = {
        { "Multi 2x2, one frame beyond two responses", 2, 2 * 48000 + 1, true, 2, 2, 2, 2, 48000,
          [] (int o, int i) { return std::optional<Source> ({ o, i * 48000 }); } },
        { "Multi, file narrower than the outputs", 2, 2000, true, 4, 2, 2, 4, 0, none },
        { "Multi, channels beyond the outputs ignored", 4, 600, true, 2, 3, 3, 2, 200,
          [] (int o, int i) { return std::optional<Source> ({ o, i * 200 }); } },
        { "Multi, counts below the matrix size", 2, 300, true, 3, 3, 3, 2, 100,
          [] (int o, int i) { return o < 2 ? std::optional<Source> ({ o, i * 100 }) : std::nullopt; } },
        { "Multi, negative counts take the matrix size", 2, 200, true, 2, 2, -1, -1, 100,
          [] (int o, int i) { return std::optional<Source> ({ o, i * 100 }); } },
        { "Multi, more inputs than columns", 2, 400, true, 2, 2, 4, 2, 0, none },
        { "Multi, more outputs than rows", 4, 400, true, 2, 2, 2, 4, 0, none },
        { "Multi, one frame for two inputs", 2, 1, true, 2, 2, 2, 2, 0, none },
        { "Diagonal, one channel of four responses", 1, 4 * 1000 + 3, false, 4, 4, 4, 4, 1000,
          [] (int o, int i) { return o == i ? std::optional<Source> ({ 0, o * 1000 }) : std::nullopt; } },
        { "Diagonal, one channel per response", 4, 2000, false, 4, 4, 4, 4, 2000,
          [] (int o, int i) { return o == i ? std::optional<Source> ({ o, 0 }) : std::nullopt; } },
        { "Diagonal, channels beyond the outputs ignored", 5, 50, false, 4, 4, 3, 3, 50,
          [] (int o, int i) { return o == i && o < 3 ? std::optional<Source> ({ o, 0 }) : std::nullopt; } },
        { "Diagonal, too few channels", 2, 2000, false, 4, 4, 4, 4, 0, none },
        { "Diagonal, inputs and outputs differ", 1, 2000, false, 4, 4, 2, 4, 0, none },
        { "Diagonal, more outputs than rows", 4, 2000, false, 2, 2, 4, 4, 0, none },
        { "Diagonal, one frame for two responses", 1, 1, false, 2, 2, 2, 2, 0, none },
    };

    for (const auto& c : cases)
    {
        // All cases share this path; each case writes its own file to it before loading.
        const auto file = temp.file ("matrix.wav");
        ASSERT_TRUE (QM::Test::writeSound (file, c.fileChannels, c.fileFrames)) << c.what;
        // Refilled before every case, because the previous case's load may have replaced the
        // cells.
        fillWithSentinels (c.rows, c.cols);

        const int result = matrix.loadFromFile (file.getFullPathName(), c.multi, c.inputs, c.outputs);

        EXPECT_EQ (result, c.expected) << c.what;
        // A refused load is checked cell by cell against the sentinels, so a partial write before
        // the refusal also fails.
        if (c.expected == 0)
            expectUnchanged (c.what);
        else
            expectCells (c.layout, file.getFullPathName(), c.expected, c.what);
    }
}

// The same 2-channel, 1000-frame content in each container and sample format; a Multi load into
// 2x2 splits it into 500 frames per response.
TEST_F (MatrixFile, EveryOfferedContainerLoads)
{
    // Values repeat every 64 frames and scale with the channel, in steps of 1/256 up to 126/256.
    const auto rule = [] (int c, int f) { return static_cast<float> ((c + 1) * (f % 64)) / 256.0f; };
    for (const auto& [name, format] : { std::pair { "m.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16 },
                                        std::pair { "m24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24 },
                                        std::pair { "m.w64", SF_FORMAT_W64 | SF_FORMAT_FLOAT },
                                        std::pair { "m.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT },
                                        std::pair { "le.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_24 | SF_ENDIAN_LITTLE },
                                        std::pair { "m.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16 },
                                        std::pair { "m.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24 } })
    {
        const auto file = temp.file (name);
        ASSERT_TRUE (QM::Test::writeSound (file, 2, 1000, format, rule)) << name;
        fillWithSentinels (2, 2);

        ASSERT_EQ (matrix.loadFromFile (file.getFullPathName(), true, 2, 2), 500) << name;
        // Cell (1, 1) is channel 1 from frame 500, so its sample 37 is frame 537: rule (1, 537) =
        // 2 * 25 / 256 ≈ 0.195. The tolerance leaves room for 16-bit and 24-bit quantisation.
        EXPECT_NEAR (matrix.cell (1, 1)->samples.data[37], rule (1, 537), 1.0e-3f) << name;
    }
}

// Harmless header quirks that the library notes in its log must not cost the user a file.
TEST_F (MatrixFile, FilesWithHarmlessHeaderQuirksLoadWhole)
{
    // Each entry names a quirk and writes a 2-channel, 1000-frame file that carries it.
    const std::vector<std::pair<const char*, std::function<bool (const juce::File&)>>> cases = {
        { "WAV with its byte rate off by one", [] (const juce::File& f) { return QM::Test::writeWavWithByteRateOffByOne (f, 2, 1000); } },
        { "AIFF with a tag after its FORM chunk", [] (const juce::File& f) { return QM::Test::writeWithAppendedTag (f, 2, 1000, SF_FORMAT_AIFF | SF_FORMAT_PCM_16); } },
        { "WAV with a tag after its RIFF chunk", [] (const juce::File& f) { return QM::Test::writeWithAppendedTag (f, 2, 1000, SF_FORMAT_WAV | SF_FORMAT_PCM_16); } },
    };

    int index = 0;
    for (const auto& [what, make] : cases)
    {
        // The index keeps each name distinct, and the extension follows the description: .aiff for
        // the AIFF case, .wav otherwise.
        const auto file = temp.file ("quirk" + juce::String (index++) + (juce::String (what).startsWith ("AIFF") ? ".aiff" : ".wav"));
        ASSERT_TRUE (make (file)) << what;
        // The file as the reading helper sees it serves as the expected samples; its frame count
        // shows the quirk did not shorten it.
        const auto reference = QM::Test::readSound (file);
        ASSERT_EQ (reference.info.frames, 1000) << what;

        fillWithSentinels (2, 2);
        ASSERT_EQ (matrix.loadFromFile (file.getFullPathName(), true, 2, 2), 500) << what;
        // Column 1 holds frames 500 to 999 of channel o; in the interleaved 2-channel reference,
        // frame 500 + j of channel o sits at (500 + j) * 2 + o, so j = 499 reads index 1998 + o.
        for (int o = 0; o < 2; ++o)
            for (int j : { 0, 499 })
                EXPECT_EQ (matrix.cell (o, 1)->samples.data[j], reference.interleaved[(std::size_t) ((500 + j) * 2 + o)]) << what;
    }
}

TEST_F (MatrixFile, NonAsciiPathLoads)
{
    // Both the folder and the file carry non-ASCII names given as UTF-8 bytes, so the path the
    // load receives is not plain ASCII.
    const auto folder = temp.file (juce::CharPointer_UTF8 ("Impuls\xc3\xa4ntwort \xe6\xb7\xb7\xe9\x9f\xbf"));
    ASSERT_TRUE (folder.createDirectory());
    const auto file = folder.getChildFile (juce::CharPointer_UTF8 ("\xc3\xa9glise.wav"));
    ASSERT_TRUE (QM::Test::writeSound (file, 1, 300));
    fillWithSentinels (3, 3);

    // One channel of 300 frames on a 3x3 diagonal splits into 3 responses of 100 frames.
    EXPECT_EQ (matrix.loadFromFile (file.getFullPathName(), false, 3, 3), 100);
    EXPECT_EQ (matrix.cell (2, 2)->name, file.getFullPathName());
    // Cell (2, 2) is the third response, which starts at frame 200 of channel 0.
    EXPECT_EQ (matrix.cell (2, 2)->samples.data[0], marker (0, 200));
}

// Matrix files come from the user's folders: whatever is there, a load either succeeds
// whole or leaves the matrix exactly as it was.
TEST_F (MatrixFile, BadFilesLoadNothingAndChangeNothing)
{
    // Writes a complete 2-channel, 1000-frame file for the damaged copies to start from; EXPECT
    // lets the case go on to its load check.
    const auto good = [this] (const char* name, int format)
    {
        const auto f = temp.file (juce::String ("good_") + name);
        EXPECT_TRUE (QM::Test::writeSound (f, 2, 1000, format, [] (int c, int k) { return static_cast<float> ((c + 1) * (k % 50)) / 128.0f; })) << name;
        return f;
    };
    // Copies only the first fraction of the source's bytes, so 0.6 keeps the header and part of
    // the samples.
    const auto cut = [] (const juce::File& source, const juce::File& target, double fraction)
    {
        QM::Test::writeTruncatedCopy (source, target, static_cast<juce::int64> (static_cast<double> (source.getSize()) * fraction));
    };

    // Each entry puts one damaged or unreadable thing at the path; the loop below loads it in both
    // modes and needs 0 and untouched cells every time.
    const std::vector<std::pair<const char*, std::function<void (const juce::File&)>>> cases = {
        { "WAV cut inside its samples", [&] (const juce::File& f) { cut (good ("a.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT), f, 0.6); } },
        { "WAV cut one byte short", [&] (const juce::File& f) { const auto g = good ("b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16); cut (g, f, 1.0 - 1.0 / static_cast<double> (g.getSize())); } },
        { "WAV cut inside its header", [&] (const juce::File& f) { QM::Test::writeTruncatedCopy (good ("c.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT), f, 30); } },
        { "W64 cut inside its samples", [&] (const juce::File& f) { cut (good ("d.w64", SF_FORMAT_W64 | SF_FORMAT_FLOAT), f, 0.6); } },
        { "CAF cut inside its samples", [&] (const juce::File& f) { cut (good ("e.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT), f, 0.6); } },
        { "AIFF cut inside its samples", [&] (const juce::File& f) { cut (good ("f.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16), f, 0.6); } },
        { "RF64 cut inside its samples", [&] (const juce::File& f) { cut (good ("g.rf64", SF_FORMAT_RF64 | SF_FORMAT_FLOAT), f, 0.6); } },
        { "FLAC cut inside its frames", [&] (const juce::File& f) { cut (good ("h.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16), f, 0.7); } },
        { "WAV whose data size runs far past the file", [&] (const juce::File& f)
          {
              juce::MemoryBlock bytes;
              good ("i.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT).loadFileAsData (bytes);
              const auto* const begin = static_cast<const char*> (bytes.getData());
              const auto* const end = begin + bytes.getSize();
              const char tag[] = "data";
              // Offset of the first data chunk id; in a RIFF chunk the 4 bytes after the id hold
              // its size, which the lines below overwrite.
              const auto at = static_cast<int> (std::search (begin, end, tag, tag + 4) - begin);
              // Makes sure the tag and its size field lie inside the file before writing at at +
              // 4.
              ASSERT_LT (at, static_cast<int> (bytes.getSize()) - 8);
              // A size near 2^31 bytes, far past the few kilobytes the file holds.
              const juce::uint32 lie = 0x7ffffff0;
              bytes.copyFrom (&lie, at + 4, 4);
              f.replaceWithData (bytes.getData(), bytes.getSize());
          } },
        { "WAV still being written", [&] (const juce::File& f)
          {
              // A writer puts in the sizes when it finishes; until then RIFF says 8 and data 0.
              juce::MemoryBlock bytes;
              good ("j.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16).loadFileAsData (bytes);
              // Written over the RIFF size at byte 4 and over byte 40, the values the comment
              // above describes.
              const juce::uint32 riff = 8, data = 0;
              bytes.copyFrom (&riff, 4, 4);
              bytes.copyFrom (&data, 40, 4);
              f.replaceWithData (bytes.getData(), bytes.getSize());
          } },
        { "FLAC claiming 2^31 frames", [] (const juce::File& f) { QM::Test::writeFlacClaiming (f, 2, 1000, juce::int64 (1) << 31); } },
        { "FLAC claiming 2^28 frames", [] (const juce::File& f) { QM::Test::writeFlacClaiming (f, 2, 1000, juce::int64 (1) << 28); } },
        { "FLAC claiming 1001 frames", [] (const juce::File& f) { QM::Test::writeFlacClaiming (f, 2, 1000, 1001); } },
        { "zero frames", [] (const juce::File& f) { QM::Test::writeSound (f, 2, 0); } },
        { "65 channels", [] (const juce::File& f) { QM::Test::writeSound (f, 65, 100); } },
        { "empty file", [] (const juce::File& f) { f.create(); } },
        { "text file", [] (const juce::File& f) { f.replaceWithText ("RIFF? no, just a note about reverbs\n"); } },
        { "directory", [] (const juce::File& f) { f.createDirectory(); } },
        { "file removed after the scan", [] (const juce::File& f) { QM::Test::writeSound (f, 2, 1000); f.deleteFile(); } },
    };

    int index = 0;
    for (const auto& [what, make] : cases)
    {
        // Every case, FLAC, AIFF and text included, is named .wav.
        const auto path = temp.file ("bad" + juce::String (index++) + ".wav");
        // For the directory case this makes a folder at the path; for the removed file nothing is
        // left there.
        make (path);
        // Both modes must refuse, since one split reads a file differently from the other.
        for (const bool multi : { true, false })
        {
            fillWithSentinels (2, 2);
            EXPECT_EQ (matrix.loadFromFile (path.getFullPathName(), multi, 2, 2), 0) << what << (multi ? ", Multi" : ", Diagonal");
            expectUnchanged (what);
        }
    }
}

// Files of millions of samples are read in several chunks, each spread over helper
// threads while the next is read; every response must come out whole and in place, and
// a file that fails after some chunks have already been spread must still change nothing.
TEST_F (MatrixFile, LargeFilesLoadWholeAcrossChunksOrNotAtAll)
{
    // 8 channels of 320005 frames: Multi splits each channel into 8 responses of 320005 / 8 =
    // 40000, dropping 5 frames; Diagonal makes each channel one response of all 320005.
    constexpr int channels = 8, length = 40000, frames = channels * length + 5;
    const auto multiLayout = [] (int o, int i) { return std::optional<Source> ({ o, i * length }); };
    const auto diagonalLayout = [] (int o, int i) { return o == i ? std::optional<Source> ({ o, 0 }) : std::nullopt; };
    // Whole multiples of 1/1024 between -500/1024 and 499/1024, which 16-bit PCM (steps of
    // 1/32768) holds exactly, so the FLAC round trip is compared with ASSERT_EQ.
    const auto exactInFlac = [] (int c, int f) { return static_cast<float> ((f * 7 + c * 13) % 1000 - 500) / 1024.0f; };

    const auto wav = temp.file ("large.wav");
    ASSERT_TRUE (QM::Test::writeSound (wav, channels, frames));

    fillWithSentinels (channels, channels);
    // Multi: cell (o, i) holds channel o from frame i * 40000.
    ASSERT_EQ (matrix.loadFromFile (wav.getFullPathName(), true, channels, channels), length);
    expectCells (multiLayout, wav.getFullPathName(), length, "Multi, float WAV");

    fillWithSentinels (channels, channels);
    ASSERT_EQ (matrix.loadFromFile (wav.getFullPathName(), false, channels, channels), frames);
    expectCells (diagonalLayout, wav.getFullPathName(), frames, "Diagonal, float WAV");

    // Compressed: storage grows with the decoded frames instead of trusting the header.
    const auto flac = temp.file ("large.flac");
    ASSERT_TRUE (QM::Test::writeSound (flac, channels, frames, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, exactInFlac));
    fillWithSentinels (channels, channels);
    ASSERT_EQ (matrix.loadFromFile (flac.getFullPathName(), false, channels, channels), frames);
    // Spot checks at frame 0, on both sides of 2^16 and 2^17, at 2^18 and at the last frame.
    for (int k = 0; k < channels; ++k)
        for (const int f : { 0, 65535, 65536, 131071, 131072, 262144, frames - 1 })
            ASSERT_EQ (matrix.cell (k, k)->samples.data[f], exactInFlac (k, f)) << "cell " << k << " frame " << f;

    const auto liar = temp.file ("liar.flac");
    // A FLAC that claims one frame more than it holds.
    ASSERT_TRUE (QM::Test::writeFlacClaiming (liar, channels, frames, frames + 1));
    const auto cut = temp.file ("cut.wav");
    // The WAV minus 4 bytes × 8 channels × 1000 = 32000 bytes, its last 1000 frames, so the read
    // fails only late in the file.
    QM::Test::writeTruncatedCopy (wav, cut, wav.getSize() - 4 * channels * 1000);
    // Both bad files, each in both modes, must return 0 and leave all 64 cells as they were.
    for (const auto& bad : { liar, cut })
    {
        for (const bool multi : { true, false })
        {
            fillWithSentinels (channels, channels);
            EXPECT_EQ (matrix.loadFromFile (bad.getFullPathName(), multi, channels, channels), 0) << bad.getFileName();
            expectUnchanged (bad.getFileName().toRawUTF8());
        }
    }
}
