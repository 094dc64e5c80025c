#pragma once

#include "support/TempFolder.h"

#include <juce_core/juce_core.h>
#include <sndfile.h>

#include <functional>
#include <vector>

// Sound files for the tests, written and read straight through libsndfile so that the
// fixtures do not depend on the class under test.
namespace QM::Test
{

    // Sample f of channel c: distinct everywhere and exact in 32-bit float files.
    inline float marker (int channel, int frame) { return static_cast<float> (channel * 100000 + frame); }

    using SampleRule = std::function<float (int channel, int frame)>;

    inline bool writeSound (const juce::File& file, int channels, int frames,
                            int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT, const SampleRule& rule = marker)
    {
        SF_INFO info {};
        info.samplerate = 48000;
        info.channels = channels;
        info.format = format;
        SNDFILE* const handle = sf_open (file.getFullPathName().toRawUTF8(), SFM_WRITE, &info);
        if (handle == nullptr)
            return false;

        std::vector<float> interleaved (static_cast<std::size_t> (channels) * static_cast<std::size_t> (frames));
        for (int f = 0; f < frames; ++f)
            for (int c = 0; c < channels; ++c)
                interleaved[static_cast<std::size_t> (f * channels + c)] = rule (c, f);

        const sf_count_t written = sf_writef_float (handle, interleaved.data(), frames);
        sf_close (handle);
        return written == frames;
    }

    // A "Multi" matrix file of equal-length cells: channel o holds the responses of output
    // o one after another, input by input.
    inline bool writeMatrixFile (const juce::File& file, const std::vector<std::vector<std::vector<float>>>& h)
    {
        const int length = static_cast<int> (h[0][0].size()), inputs = static_cast<int> (h[0].size());
        return writeSound (file, static_cast<int> (h.size()), inputs * length, SF_FORMAT_WAV | SF_FORMAT_FLOAT, [&h, length] (int o, int frame)
        {
            return h[static_cast<std::size_t> (o)][static_cast<std::size_t> (frame / length)][static_cast<std::size_t> (frame % length)];
        });
    }

    struct SoundData
    {
        SF_INFO info {};
        std::vector<float> interleaved;
        bool opened = false;
    };

    inline SoundData readSound (const juce::File& file)
    {
        SoundData data;
        SNDFILE* const handle = sf_open (file.getFullPathName().toRawUTF8(), SFM_READ, &data.info);
        if (handle == nullptr)
            return data;

        data.opened = true;
        data.interleaved.resize (static_cast<std::size_t> (data.info.frames * data.info.channels));
        sf_readf_float (handle, data.interleaved.data(), data.info.frames);
        sf_close (handle);
        return data;
    }

    // The first size bytes of a file, as a new file.
    inline void writeTruncatedCopy (const juce::File& source, const juce::File& target, juce::int64 size)
    {
        juce::MemoryBlock bytes;
        source.loadFileAsData (bytes);
        target.replaceWithData (bytes.getData(), static_cast<std::size_t> (std::min<juce::int64> (size, static_cast<juce::int64> (bytes.getSize()))));
    }

    // Header quirks that other programs write and that leave every frame readable.
    // A WAV whose byte-rate field is one too high.
    inline bool writeWavWithByteRateOffByOne (const juce::File& file, int channels, int frames)
    {
        if (! writeSound (file, channels, frames, SF_FORMAT_WAV | SF_FORMAT_PCM_16))
            return false;
        juce::MemoryBlock bytes;
        file.loadFileAsData (bytes);
        juce::uint32 byteRate = 0;
        bytes.copyTo (&byteRate, 28, 4); // "fmt " chunk: bytes per second
        ++byteRate;
        bytes.copyFrom (&byteRate, 28, 4);
        return file.replaceWithData (bytes.getData(), bytes.getSize());
    }

    // A file with bytes after its container (a tag appended by another program).
    inline bool writeWithAppendedTag (const juce::File& file, int channels, int frames, int format)
    {
        if (! writeSound (file, channels, frames, format))
            return false;
        const char tag[] = "ID3\x03\x00\x00\x00\x00\x00\x0a" "0123456789";
        return file.appendData (tag, sizeof (tag) - 1);
    }

    // A FLAC file whose stream header claims `claimedFrames` while it holds `frames`.
    inline bool writeFlacClaiming (const juce::File& file, int channels, int frames, juce::int64 claimedFrames)
    {
        if (! writeSound (file, channels, frames, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, [] (int, int f) { return static_cast<float> (f % 100) / 200.0f; }))
            return false;

        juce::MemoryBlock bytes;
        file.loadFileAsData (bytes);
        auto* const b = static_cast<juce::uint8*> (bytes.getData());
        // "fLaC", block header, then STREAMINFO: the total sample count is the low 36 bits
        // of the big-endian 64-bit word at byte 18.
        juce::uint64 word = 0;
        for (int k = 18; k < 26; ++k)
            word = (word << 8) | b[k];
        word = (word & ~((juce::uint64 (1) << 36) - 1)) | static_cast<juce::uint64> (claimedFrames);
        for (int k = 25; k >= 18; --k, word >>= 8)
            b[k] = static_cast<juce::uint8> (word & 0xFF);
        return file.replaceWithData (bytes.getData(), bytes.getSize());
    }
}
