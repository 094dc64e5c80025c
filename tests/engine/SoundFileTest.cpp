#include "engine/SoundFile.h"

#include "SoundFileFixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <future>
#include <string>

using QM::SoundFile;
using QM::Test::TempFolder;

namespace
{
    int openDescriptors()
    {
        int count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator ("/proc/self/fd"))
            ++count;
        return count;
    }

    // "text [n]" -> n, or a sentinel when the message lacks the form.
    int trailingNumber (const std::string& message)
    {
        const auto open = message.rfind (" [");
        if (open == std::string::npos || message.empty() || message.back() != ']')
            return -12345;
        return std::stoi (message.substr (open + 2));
    }
}

TEST (SoundFile, StartsEmptyAndClosed)
{
    SoundFile file;
    EXPECT_EQ (file.handle, nullptr);
    EXPECT_EQ (file.info.frames, 0);
    EXPECT_EQ (file.info.channels, 0);
    EXPECT_EQ (file.info.format, 0);
    EXPECT_EQ (file.path, juce::File());
    EXPECT_EQ (file.buffer.data, nullptr);
    EXPECT_EQ (file.framesToRead, 0);
    EXPECT_STREQ (file.errorMessage, "");
}

TEST (SoundFile, OpenFillsTheRecordAndReadsAllFramesDeinterleaved)
{
    TempFolder temp;
    const auto wav = temp.file ("lr.wav");
    ASSERT_TRUE (QM::Test::writeSound (wav, 2, 3));

    SoundFile file;
    ASSERT_NE (file.open (wav.getFullPathName(), SFM_READ), nullptr);
    EXPECT_EQ (file.info.frames, 3);
    EXPECT_EQ (file.info.channels, 2);
    EXPECT_EQ (file.info.samplerate, 48000);
    EXPECT_EQ (file.info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ (file.path, wav);

    EXPECT_EQ (file.readAll(), 3);
    EXPECT_EQ (file.framesToRead, 3);
    ASSERT_EQ (file.buffer.length, 6);
    for (int f = 0; f < 3; ++f)
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ (file.buffer.data[f * 2 + c], QM::Test::marker (c, f));

    QM::ArrayOfArrays<float> channels;
    channels.resize (2, 3);
    file.deinterleave (channels);
    for (int c = 0; c < 2; ++c)
        for (int f = 0; f < 3; ++f)
            EXPECT_EQ (channels.row (c)[f], QM::Test::marker (c, f)) << "channel " << c << " frame " << f;

    file.close();
    EXPECT_EQ (file.handle, nullptr);
    EXPECT_EQ (file.framesToRead, 0);
}

TEST (SoundFile, DeinterleaveStaysInsideASmallerDestination)
{
    TempFolder temp;
    const auto wav = temp.file ("long.wav");
    ASSERT_TRUE (QM::Test::writeSound (wav, 1, 10));

    SoundFile file;
    ASSERT_NE (file.open (wav.getFullPathName(), SFM_READ), nullptr);
    ASSERT_EQ (file.readAll(), 10);

    // Rows are 4 long, so row 1 starts at float 4: frames past 3 must not spill into it.
    QM::ArrayOfArrays<float> narrow;
    narrow.resize (2, 4);
    QM::Kit::set (7.0f, narrow.data, 8);
    file.deinterleave (narrow);
    for (int f = 0; f < 4; ++f)
    {
        EXPECT_EQ (narrow.row (0)[f], QM::Test::marker (0, f));
        EXPECT_EQ (narrow.row (1)[f], 7.0f);
    }
}

TEST (SoundFile, FailedOpenReportsTheLibraryErrorAndKeepsThePreviousPath)
{
    TempFolder temp;
    const auto wav = temp.file ("first.wav");
    ASSERT_TRUE (QM::Test::writeSound (wav, 1, 16));

    const int baseline = openDescriptors();
    SoundFile file;
    ASSERT_NE (file.open (wav.getFullPathName(), SFM_READ), nullptr);
    EXPECT_EQ (openDescriptors(), baseline + 1);

    EXPECT_EQ (file.open (temp.file ("missing.wav").getFullPathName(), SFM_READ), nullptr);
    EXPECT_EQ (file.handle, nullptr);
    EXPECT_EQ (openDescriptors(), baseline) << "the first file must be closed by the second open";
    EXPECT_EQ (file.path, wav);
    EXPECT_EQ (file.framesToRead, 0);

    const std::string message = file.errorMessage;
    EXPECT_EQ (trailingNumber (message), sf_error (nullptr)) << message;
    EXPECT_EQ (message, std::string (sf_strerror (nullptr)) + " [" + std::to_string (sf_error (nullptr)) + "]");
}

// Opening a named pipe for reading waits for a writer: a scan or load would hang.
TEST (SoundFile, RefusesWhatIsNotARegularFileWithoutOpeningIt)
{
    TempFolder temp;
    const auto folder = temp.file ("folder.wav");
    ASSERT_TRUE (folder.createDirectory());
    const auto fifo = temp.file ("pipe.wav");
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);

    for (const auto& f : { folder, fifo })
    {
        auto attempt = std::async (std::launch::async, [&f]
        {
            SoundFile file;
            const bool opened = file.open (f.getFullPathName(), SFM_READ) != nullptr;
            return std::pair { opened, std::string (file.errorMessage) };
        });

        if (attempt.wait_for (std::chrono::seconds (10)) == std::future_status::timeout)
        {
            ADD_FAILURE() << "open blocked on " << f.getFileName();
            ::close (::open (f.getFullPathName().toRawUTF8(), O_WRONLY)); // lets it return
        }
        const auto [opened, message] = attempt.get();
        EXPECT_FALSE (opened) << f.getFileName();
        EXPECT_EQ (trailingNumber (message), SF_ERR_SYSTEM) << message;
    }
}

TEST (SoundFile, NonAsciiPathsOpenForWritingAndReading)
{
    TempFolder temp;
    const auto folder = temp.file (juce::CharPointer_UTF8 ("R\xc3\xa4ume \xe9\x9f\xbf"));
    ASSERT_TRUE (folder.createDirectory());
    const auto wav = folder.getChildFile (juce::CharPointer_UTF8 ("\xd0\xbc\xd0\xb0\xd1\x82\xd1\x80\xd0\xb8\xd1\x86\xd0\xb0 \xc3\xbc.wav"));

    {
        SoundFile writer;
        writer.info.samplerate = 44100;
        writer.info.channels = 1;
        writer.info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        ASSERT_NE (writer.open (wav.getFullPathName(), SFM_WRITE), nullptr) << writer.errorMessage;
        QM::ArrayOf<float> samples (4);
        samples.data[3] = 0.25f;
        EXPECT_EQ (writer.writeFloats (samples), 4);
    }
    ASSERT_TRUE (wav.existsAsFile());

    SoundFile reader;
    ASSERT_NE (reader.open (wav.getFullPathName().toWideCharPointer(), SFM_READ), nullptr) << reader.errorMessage;
    EXPECT_EQ (reader.path.getFullPathName(), wav.getFullPathName());
    EXPECT_EQ (reader.info.samplerate, 44100);
    ASSERT_EQ (reader.readAll(), 4);
    EXPECT_EQ (reader.buffer.data[3], 0.25f);
}

TEST (SoundFile, ZeroFramesAllocateNothingAndReadNothing)
{
    TempFolder temp;
    const auto wav = temp.file ("empty.wav");
    ASSERT_TRUE (QM::Test::writeSound (wav, 2, 0));

    SoundFile file;
    ASSERT_NE (file.open (wav.getFullPathName(), SFM_READ), nullptr);
    EXPECT_EQ (file.info.frames, 0);
    file.allocateBuffer();
    EXPECT_EQ (file.buffer.data, nullptr);
    EXPECT_EQ (file.readAll(), 0);

    QM::ArrayOfArrays<float> channels;
    channels.resize (2, 2);
    channels.data[0] = 7.0f;
    file.deinterleave (channels);
    EXPECT_EQ (channels.data[0], 7.0f);
}

TEST (SoundFile, WritesWholeFramesOfAMultichannelFile)
{
    TempFolder temp;
    const auto wav = temp.file ("stereo.wav");
    {
        SoundFile writer;
        writer.info = { 0, 48000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0, 0 };
        ASSERT_NE (writer.open (wav.getFullPathName(), SFM_WRITE), nullptr);
        QM::ArrayOf<float> samples (6);
        for (int k = 0; k < 6; ++k)
            samples.data[k] = static_cast<float> (k);
        EXPECT_EQ (writer.writeFloats (samples), 3);
    }
    const auto back = QM::Test::readSound (wav);
    ASSERT_TRUE (back.opened);
    EXPECT_EQ (back.info.frames, 3);
    EXPECT_EQ (back.interleaved, (std::vector<float> { 0, 1, 2, 3, 4, 5 }));
}

// A header can claim far more frames than the file holds. What the buffer is given up
// front must be bounded by the file, not by the claim.
TEST (SoundFile, AllocationIsBoundedByWhatTheFileHolds)
{
    TempFolder temp;

    // Uncompressed: the size on disk bounds the frames.
    const auto wav = temp.file ("small.wav");
    ASSERT_TRUE (QM::Test::writeSound (wav, 2, 1000));
    SoundFile plain;
    ASSERT_NE (plain.open (wav.getFullPathName(), SFM_READ), nullptr);
    plain.info.frames = 1 << 28;
    plain.allocateBuffer();
    EXPECT_EQ (plain.framesToRead, 1 << 28);
    EXPECT_LE (plain.bufferFrames(), wav.getSize() / 8);
    EXPECT_GE (plain.bufferFrames(), 1000);
    EXPECT_EQ (plain.readAll(), 1000);

    // Compressed: the claim is believed only as far as decoded frames arrive.
    const auto flac = temp.file ("liar.flac");
    ASSERT_TRUE (QM::Test::writeFlacClaiming (flac, 1, 1000, juce::int64 (1) << 26));
    SoundFile packed;
    ASSERT_NE (packed.open (flac.getFullPathName(), SFM_READ), nullptr);
    ASSERT_EQ (packed.info.frames, juce::int64 (1) << 26);
    EXPECT_EQ (packed.readAll(), 1000);
    EXPECT_LE (packed.bufferFrames(), 1 << 16);

    // A frame count beyond 32 bits is clamped, never wrapped.
    ASSERT_NE (packed.open (flac.getFullPathName(), SFM_READ), nullptr);
    packed.info.frames = (juce::int64 (1) << 32) + 5;
    packed.allocateBuffer();
    EXPECT_EQ (packed.framesToRead, INT_MAX);
}

TEST (SoundFile, CompressedFilesLongerThanTheFirstChunkAreReadWhole)
{
    TempFolder temp;
    const auto flac = temp.file ("long.flac");
    const int frames = 200000;
    const auto rule = [] (int c, int f) { return static_cast<float> ((f * 7 + c * 13) % 1000 - 500) / 1024.0f; };
    ASSERT_TRUE (QM::Test::writeSound (flac, 2, frames, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, rule));

    SoundFile file;
    ASSERT_NE (file.open (flac.getFullPathName(), SFM_READ), nullptr);
    ASSERT_EQ (file.readAll(), frames);

    QM::ArrayOfArrays<float> channels;
    channels.resize (2, frames);
    file.deinterleave (channels);
    for (int f : { 0, 65535, 65536, 131072, frames - 1 })
        for (int c = 0; c < 2; ++c)
            EXPECT_NEAR (channels.row (c)[f], rule (c, f), 1.0e-4f) << "channel " << c << " frame " << f;
}

TEST (SoundFile, HeaderCorrectionIsNoticed)
{
    TempFolder temp;
    for (const auto& [name, format] : { std::pair { "t.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT },
                                        std::pair { "t.w64", SF_FORMAT_W64 | SF_FORMAT_FLOAT },
                                        std::pair { "t.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24 },
                                        std::pair { "t.rf64", SF_FORMAT_RF64 | SF_FORMAT_FLOAT } })
    {
        const auto whole = temp.file (juce::String ("whole_") + name);
        const auto cut = temp.file (juce::String ("cut_") + name);
        ASSERT_TRUE (QM::Test::writeSound (whole, 2, 1000, format));
        QM::Test::writeTruncatedCopy (whole, cut, whole.getSize() * 6 / 10);

        SoundFile file;
        ASSERT_NE (file.open (whole.getFullPathName(), SFM_READ), nullptr) << name;
        EXPECT_FALSE (file.headerWasCorrected()) << name;
        ASSERT_NE (file.open (cut.getFullPathName(), SFM_READ), nullptr) << name;
        EXPECT_TRUE (file.headerWasCorrected()) << name;
    }
}

TEST (SoundFile, HarmlessHeaderQuirksAreNoCorrection)
{
    TempFolder temp;
    const auto byteRate = temp.file ("rate.wav");
    const auto taggedAiff = temp.file ("tagged.aiff");
    ASSERT_TRUE (QM::Test::writeWavWithByteRateOffByOne (byteRate, 2, 1000));
    ASSERT_TRUE (QM::Test::writeWithAppendedTag (taggedAiff, 2, 1000, SF_FORMAT_AIFF | SF_FORMAT_PCM_16));

    for (const auto& f : { byteRate, taggedAiff })
    {
        SoundFile file;
        ASSERT_NE (file.open (f.getFullPathName(), SFM_READ), nullptr);
        EXPECT_FALSE (file.headerWasCorrected()) << f.getFileName();
        EXPECT_EQ (file.readAll(), 1000) << f.getFileName();
    }
}

TEST (SoundFile, FormatDescriptions)
{
    const struct
    {
        int format;
        const char* text;
    } cases[] = {
        { 0x010002, "Microsoft WAV  16 bit" },
        { 0x0B0006, "Sonic Foundry's 64 bit RIFF/WAV  32 bit float" },
        { 0x010012, "Microsoft WAV  ??" },
        { 0x090002, "Unknown 16 bit" },
        { 0, "Unknown ??" },
        { 0x180007, "Core Audio File format  64 bit float" },
        { 0x220005, "RF64 WAV file  8 bit unsigned" },
        { 0x130003, "MS WAVE with WAVEFORMATEX  24 bit" },
        { 0x140004, "Unknown 32 bit" },
        // The endianness bits above the major type do not hide it.
        { 0x10180006, "Core Audio File format  32 bit float" },
        { 0x20020002, "Apple/SGI AIFF  16 bit" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (QM::formatDescription (c.format), c.text) << std::hex << c.format;
}

TEST (SoundFile, LittleEndianCafIsDescribedByItsContainer)
{
    TempFolder temp;
    const auto caf = temp.file ("le.caf");
    ASSERT_TRUE (QM::Test::writeSound (caf, 1, 8, SF_FORMAT_CAF | SF_FORMAT_FLOAT | SF_ENDIAN_LITTLE));

    SoundFile file;
    ASSERT_NE (file.open (caf.getFullPathName(), SFM_READ), nullptr);
    EXPECT_EQ (QM::formatDescription (file.info.format), "Core Audio File format  32 bit float");
}
