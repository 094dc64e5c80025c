// Writes small matrix files of every container the loader meets into the folder given,
// as the starting corpus of LoadFromFileFuzz.
#include <sndfile.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{
    struct Seed
    {
        const char* name;
        int format;
        int channels;
        int frames;
    };

    constexpr Seed seeds[] = {
        { "float-2ch.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 64 },
        { "pcm16-1ch.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 96 },
        { "pcm24-4ch.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 4, 16 },
        { "wavex-3ch.wav", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 3, 12 },
        { "ima-2ch.wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 2, 600 },
        { "float-2ch.w64", SF_FORMAT_W64 | SF_FORMAT_FLOAT, 2, 32 },
        { "float-2ch.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT, 2, 32 },
        { "pcm24le-1ch.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_24 | SF_ENDIAN_LITTLE, 1, 40 },
        { "pcm16-2ch.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 32 },
        { "float-2ch.rf64", SF_FORMAT_RF64 | SF_FORMAT_FLOAT, 2, 32 },
        { "pcm16-2ch.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 200 },
        { "empty-2ch.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 0 },
    };

    bool write (const std::string& path, const Seed& seed)
    {
        SF_INFO info {};
        info.samplerate = 48000;
        info.channels = seed.channels;
        info.format = seed.format;
        SNDFILE* const file = sf_open (path.c_str(), SFM_WRITE, &info);
        if (file == nullptr)
            return false;

        std::vector<float> samples (static_cast<std::size_t> (seed.channels * seed.frames));
        for (std::size_t k = 0; k < samples.size(); ++k)
            samples[k] = static_cast<float> (static_cast<int> (k % 17) - 8) / 16.0f;
        const bool written = sf_writef_float (file, samples.data(), seed.frames) == seed.frames;
        sf_close (file);
        return written;
    }
}

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    ::mkdir (folder.c_str(), 0755);

    int failures = 0;
    for (const auto& seed : seeds)
    {
        if (! write (folder + "/" + seed.name, seed))
        {
            std::fprintf (stderr, "cannot write seed %s\n", seed.name);
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
