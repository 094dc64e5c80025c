#include "engine/SoundFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>

namespace QM
{
namespace
{
    // Frames a compressed file gets before its data proves there are more.
    constexpr int firstChunkFrames = 1 << 16;

    // A FIFO would block the open; anything else that is not a plain file is no sound file.
    bool existsAsSomethingElseThanAFile (const juce::String& filePath)
    {
        struct stat status {};
        return ::stat (filePath.toRawUTF8(), &status) == 0 && ! S_ISREG (status.st_mode);
    }

    // Bytes one sample takes on disk in a fixed-width encoding; 0 for compressed data,
    // whose frame count only the decoder knows.
    int bytesPerStoredSample (int format) noexcept
    {
        const int major = format & SF_FORMAT_TYPEMASK;
        if (major == SF_FORMAT_FLAC || major == SF_FORMAT_OGG)
            return 0;

        switch (format & SF_FORMAT_SUBMASK)
        {
            case SF_FORMAT_PCM_S8:
            case SF_FORMAT_PCM_U8:
            case SF_FORMAT_ULAW:
            case SF_FORMAT_ALAW:   return 1;
            case SF_FORMAT_PCM_16: return 2;
            case SF_FORMAT_PCM_24: return 3;
            case SF_FORMAT_PCM_32:
            case SF_FORMAT_FLOAT:  return 4;
            case SF_FORMAT_DOUBLE: return 8;
            default:               return 0;
        }
    }
}

SoundFile::~SoundFile()
{
    close();
}

SNDFILE* SoundFile::open (const juce::String& filePath, int mode)
{
    close();

    if (mode == SFM_READ)
    {
        info.format = 0; // the library fills the record from the file
        if (existsAsSomethingElseThanAFile (filePath))
        {
            setErrorMessage ("Not a regular file.", SF_ERR_SYSTEM);
            return nullptr;
        }
    }

    handle = sf_open (filePath.toRawUTF8(), mode, &info);
    if (handle != nullptr)
        path = juce::File::getCurrentWorkingDirectory().getChildFile (filePath);
    else
        setErrorMessage (sf_strerror (nullptr), sf_error (nullptr));
    return handle;
}

SNDFILE* SoundFile::open (const wchar_t* filePath, int mode)
{
    return open (juce::String (filePath), mode);
}

void SoundFile::allocateBuffer()
{
    if ((info.frames == 0 && framesToRead == 0) || info.channels <= 0)
        return;

    buffer.release();
    if (framesToRead == 0)
        framesToRead = static_cast<int> (std::clamp<sf_count_t> (info.frames, 0, INT_MAX / info.channels));

    buffer.resize (framesWorthAllocating() * info.channels);
}

std::int64_t SoundFile::readAll()
{
    if (buffer.data == nullptr)
        allocateBuffer();
    if (buffer.data == nullptr || handle == nullptr)
        return 0;

    std::int64_t done = 0;
    for (;;)
    {
        const std::int64_t room = std::min (bufferFrames(), framesToRead) - done;
        const sf_count_t got = sf_readf_float (handle, buffer.data + done * info.channels, room);
        done += std::max<sf_count_t> (got, 0);
        if (got < room || done >= framesToRead || ! growBuffer())
            break;
    }
    return buffer.data != nullptr ? done : 0;
}

std::int64_t SoundFile::readFrames (float* destination, int frames)
{
    if (handle == nullptr || destination == nullptr || frames <= 0)
        return 0;
    return std::max<sf_count_t> (sf_readf_float (handle, destination, frames), 0);
}

bool SoundFile::frameCountIsBackedByFile() const
{
    const int bytes = bytesPerStoredSample (info.format);
    return bytes > 0 && info.channels > 0
        && path.getSize() / (static_cast<std::int64_t> (bytes) * info.channels) >= info.frames;
}

void SoundFile::deinterleave (ArrayOfArrays<float>& destination) const
{
    const int frames = std::min ({ framesToRead, bufferFrames(), destination.length });
    const int channels = std::min (info.channels, destination.channels);
    if (buffer.data == nullptr || frames <= 0)
        return;

    for (int c = 0; c < channels; ++c)
    {
        float* const row = destination.row (c);
        const float* src = buffer.data + c;
        for (int f = 0; f < frames; ++f, src += info.channels)
            row[f] = *src;
    }
}

std::int64_t SoundFile::writeFloats (const ArrayOf<float>& samples)
{
    if (handle == nullptr || samples.data == nullptr || info.channels <= 0)
        return 0;
    // The array holds whole frames; the library reads frames x channels floats.
    return sf_writef_float (handle, samples.data, samples.length / info.channels);
}

void SoundFile::close()
{
    if (handle != nullptr)
    {
        sf_close (handle);
        framesToRead = 0;
    }
    handle = nullptr;
}

namespace
{
    // One line of the library's header log, "label : stated (should be corrected)": true when
    // it corrected a chunk or container size downwards, that is the header promised more
    // bytes than the file holds. Other fields (a byte rate off by one) and sizes corrected
    // upwards (bytes appended after the container, such as a tag) leave every frame readable.
    bool correctsASizeDownwards (const juce::String& line)
    {
        const int colon = line.indexOfChar (':');
        const int corrected = line.indexOf ("(should be ");
        if (colon < 0 || corrected < colon)
            return false;

        const auto label = line.substring (0, colon).trim();
        const bool isSize = label.length() == 4 || label.endsWithIgnoreCase ("size");
        const auto stated = line.substring (colon + 1, corrected).trim();
        const auto fitted = line.substring (corrected + 11).upToFirstOccurrenceOf (")", false, false).trim();
        if (! isSize || ! stated.containsOnly ("0123456789") || ! fitted.containsOnly ("0123456789")
            || stated.isEmpty() || fitted.isEmpty())
            return false;

        return fitted.getLargeIntValue() < stated.getLargeIntValue();
    }
}

bool SoundFile::headerWasCorrected() const
{
    if (handle == nullptr)
        return false;

    // The library fits such sizes to the file silently; its header log is the only trace,
    // and a note for a WAV never finished.
    std::array<char, 4096> log {};
    sf_command (handle, SFC_GET_LOG_INFO, log.data(), static_cast<int> (log.size()));
    log.back() = '\0';

    const juce::String text (log.data());
    if (text.contains ("wasn't closed properly"))
        return true;

    juce::StringArray lines;
    lines.addLines (text);
    for (const auto& line : lines)
        if (correctsASizeDownwards (line))
            return true;
    return false;
}

int SoundFile::framesWorthAllocating() const
{
    // A header may claim any frame count; what the file can really hold bounds the first
    // allocation, and readAll grows the buffer only as decoded frames keep arriving.
    const int bytes = bytesPerStoredSample (info.format);
    const std::int64_t fileCanHold = bytes > 0 ? path.getSize() / (static_cast<std::int64_t> (bytes) * info.channels)
                                               : firstChunkFrames;
    return static_cast<int> (std::clamp<std::int64_t> (fileCanHold, 0, framesToRead));
}

bool SoundFile::growBuffer()
{
    const int held = bufferFrames();
    const int target = static_cast<int> (std::min<std::int64_t> (2 * static_cast<std::int64_t> (held), framesToRead));
    if (target <= held)
        return false;

    buffer.resizeKeep (target * info.channels);
    return buffer.data != nullptr;
}

void SoundFile::setErrorMessage (const char* text, int number) noexcept
{
    // The text is cut, never the number, so the message always ends "[n]".
    constexpr int roomForNumber = 16;
    std::snprintf (errorMessage, sizeof (errorMessage), "%.*s [%d]",
                   static_cast<int> (sizeof (errorMessage)) - roomForNumber, text != nullptr ? text : "", number);
}

std::string formatDescription (int format)
{
    const auto majorText = [] (int major) -> const char*
    {
        switch (major)
        {
            case 0x010000: return "Microsoft WAV ";
            case 0x020000: return "Apple/SGI AIFF ";
            case 0x030000: return "Sun/NeXT AU ";
            case 0x040000: return "RAW PCM data ";
            case 0x050000: return "Ensoniq PARIS ";
            case 0x060000: return "Amiga IFF / SVX8 / SV16 ";
            case 0x070000: return "Sphere NIST format ";
            case 0x080000: return "VOC files ";
            case 0x0A0000: return "Berkeley/IRCAM/CARL ";
            case 0x0B0000: return "Sonic Foundry's 64 bit RIFF/WAV ";
            case 0x0C0000: return "Matlab (tm) V4.2 / GNU Octave 2.0 ";
            case 0x0D0000: return "Matlab (tm) V5.0 / GNU Octave 2.1 ";
            case 0x0E0000: return "Portable Voice Format ";
            case 0x0F0000: return "Fasttracker 2 Extended Instrument ";
            case 0x100000: return "HMM Tool Kit format ";
            case 0x110000: return "Midi Sample Dump Standard ";
            case 0x120000: return "Audio Visual Research ";
            case 0x130000: return "MS WAVE with WAVEFORMATEX ";
            case 0x160000: return "Sound Designer 2 ";
            case 0x170000: return "FLAC lossless file format ";
            case 0x180000: return "Core Audio File format ";
            case 0x190000: return "Psion WVE format ";
            case 0x200000: return "Xiph OGG container ";
            case 0x210000: return "Akai MPC 2000 sampler ";
            case 0x220000: return "RF64 WAV file ";
            default:       return "Unknown";
        }
    };

    const auto subtypeText = [] (int subtype) -> const char*
    {
        switch (subtype)
        {
            case 0x0001: return " 8 bit";
            case 0x0002: return " 16 bit";
            case 0x0003: return " 24 bit";
            case 0x0004: return " 32 bit";
            case 0x0005: return " 8 bit unsigned";
            case 0x0006: return " 32 bit float";
            case 0x0007: return " 64 bit float";
            default:     return " ??";
        }
    };

    return std::string (majorText (format & SF_FORMAT_TYPEMASK)) + subtypeText (format & SF_FORMAT_SUBMASK);
}
}
