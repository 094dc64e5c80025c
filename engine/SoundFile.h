#pragma once

#include "engine/Arrays.h"

#include <juce_core/juce_core.h>
#include <sndfile.h>

#include <cstdint>
#include <string>

namespace QM
{
    // A thin layer over libsndfile: one file open for reading or writing, its format record,
    // and all of its frames as one interleaved float buffer. Used through short-lived locals.
    class SoundFile
    {
    public:
        SoundFile() = default;
        ~SoundFile();
        SoundFile (const SoundFile&) = delete;
        SoundFile& operator= (const SoundFile&) = delete;

        // mode is SFM_READ or SFM_WRITE; for writing, fill info first. Closes any open file
        // first. Returns the handle, or nullptr with errorMessage set.
        SNDFILE* open (const juce::String& filePath, int mode);
        SNDFILE* open (const wchar_t* filePath, int mode);

        // Sizes and zeroes buffer for framesToRead frames (0: the whole file).
        void allocateBuffer();

        // Reads framesToRead frames into buffer; returns the frames the file delivered.
        std::int64_t readAll();

        // Reads the next frames (interleaved) into destination, which has room for them;
        // returns the frames the file delivered.
        std::int64_t readFrames (float* destination, int frames);

        // True when the encoding has a fixed size per sample and the file is large enough
        // to hold every frame its header claims (a compressed file's count is only a claim).
        bool frameCountIsBackedByFile() const;

        // Row c of destination := channel c of buffer, as far as both reach.
        void deinterleave (ArrayOfArrays<float>& destination) const;

        // Writes the samples as frames (mono files); returns the frames written.
        std::int64_t writeFloats (const ArrayOf<float>& samples);

        void close();

        // True when the header promised more data than the file holds (the library shrank
        // a chunk size to fit the file): the file was cut off or is still being written.
        bool headerWasCorrected() const;

        // Frames the buffer has room for.
        int bufferFrames() const noexcept { return info.channels > 0 ? buffer.length / info.channels : 0; }

        SF_INFO info {};
        SNDFILE* handle = nullptr;
        juce::File path;
        ArrayOf<float> buffer;
        int framesToRead = 0;
        char errorMessage[320] {};

    private:
        int framesWorthAllocating() const;
        bool growBuffer();
        void setErrorMessage (const char* text, int number) noexcept;
    };

    // "Microsoft WAV  16 bit" and the like, for a libsndfile format code.
    std::string formatDescription (int format);
}
