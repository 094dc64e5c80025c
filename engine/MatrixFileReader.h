#pragma once

#include "engine/Arrays.h"

#include <juce_core/juce_core.h>

#include <deque>

namespace QM
{
    struct FilterCell;
    class LoaderThreads;
    class SoundFile;

    // Reads the responses of an open matrix file into fresh storage for the cells its layout
    // names: chunk by chunk straight from the file, each chunk spread over the loader
    // threads while the next one is read. The cells change only in `commit`, so a file
    // that turns out short or unreadable halfway leaves them exactly as they were.
    class MatrixFileReader
    {
    public:
        // responseLength: samples of every response; the file's frames are read whole.
        MatrixFileReader (SoundFile& openFile, int responseLength);
        MatrixFileReader (const MatrixFileReader&) = delete;
        MatrixFileReader& operator= (const MatrixFileReader&) = delete;

        // The response of `cell`: file channel `channel` from frame `firstFrame` on.
        void add (FilterCell& cell, int channel, int firstFrame);

        // True when the file delivered every frame its header promised.
        bool read (LoaderThreads& threads);

        // The new samples go into their cells; the cells' old samples are freed with the reader.
        void commit (const juce::String& path);

    private:
        struct Response
        {
            Response (FilterCell& c, int ch, int first) : cell (&c), channel (ch), firstFrame (first) {}

            FilterCell* cell = nullptr;
            int channel = 0;
            int firstFrame = 0;
            ArrayOf<float> samples; // the new samples; after commit, the cell's old ones
        };

        bool allocateAtOnce();
        bool makeRoomFor (int firstFrame, int frames);
        void spread (const float* interleaved, int firstFrame, int frames) const;
        int framesPerChunk() const noexcept;

        SoundFile& file;
        const int length;
        const int channels;
        const int totalFrames;
        const bool framesBackedByFile;
        std::deque<Response> responses; // deque: a response's storage never moves
    };
}
