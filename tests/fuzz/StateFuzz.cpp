// Feeds arbitrary plug-in state to one processor, as a host restoring a damaged or hostile
// project would. The first byte chooses between the raw bytes and their wrapping as the
// XML text of a well-formed binary state, so both the framing and the document get
// explored. The processor starts with a matrix loaded and switched in, and the message loop
// runs after every restore (deferred reactions and loads, the FFT-size fix), so blocks go
// through the engines. After every restore the processor must write a state that restores
// to itself, and process a block into finite samples.
#include "core/QuillmereAudioProcessor.h"
#include "core/WarningBox.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace
{
    constexpr int matrixChannels = 2;

    // A 2 x 2 matrix of decaying noise in the "Multi" layout, as the default settings expect.
    juce::File writeMatrix (const juce::File& folder)
    {
        const auto file = folder.getChildFile ("matrix.wav");
        constexpr int length = 700;
        SF_INFO info {};
        info.channels = matrixChannels;
        info.samplerate = 48000;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* handle = sf_open (file.getFullPathName().toRawUTF8(), SFM_WRITE, &info);
        if (handle == nullptr)
            std::abort();

        juce::Random random (7);
        std::vector<float> frames (static_cast<std::size_t> (matrixChannels * matrixChannels * length));
        for (std::size_t k = 0; k < frames.size(); ++k)
            frames[k] = (random.nextFloat() - 0.5f) * std::exp (-0.01f * (float) (k / matrixChannels % length));

        sf_writef_float (handle, frames.data(), matrixChannels * length);
        sf_close (handle);
        return file;
    }

    void pumpMessages (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }

    QuillmereAudioProcessor& processor()
    {
        static auto* instance = []
        {
            auto* p = new QuillmereAudioProcessor();
            p->setRateAndBufferSizeDetails (48000.0, 256);
            p->prepareToPlay (48000.0, 256);
            return p;
        }();
        return *instance;
    }

    juce::MemoryBlock wrapAsState (const std::uint8_t* text, std::size_t size)
    {
        juce::MemoryBlock block;
        juce::MemoryOutputStream out (block, false);
        out.writeInt (0x21324356);
        out.writeInt ((int) size);
        out.write (text, size);
        out.writeByte (0);
        out.flush();
        return block;
    }

    juce::MemoryBlock stateOf (QuillmereAudioProcessor& p)
    {
        juce::MemoryBlock block;
        p.getStateInformation (block);
        return block;
    }

    void processOneBlock (QuillmereAudioProcessor& p)
    {
        juce::AudioBuffer<float> buffer (64, 256);
        juce::MidiBuffer midi;
        for (int c = 0; c < 64; ++c)
            for (int i = 0; i < 256; ++i)
                buffer.setSample (c, i, std::sin (0.05f * (float) (i + c)));

        {
            const juce::ScopedLock lock (p.getCallbackLock());
            if (! p.isSuspended())
                p.processBlock (buffer, midi);
        }

        for (int c = 0; c < 64; ++c)
            for (int i = 0; i < 256; ++i)
                if (! std::isfinite (buffer.getSample (c, i)))
                    std::abort();
    }
}

extern "C" int LLVMFuzzerInitialize (int*, char***);
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // Logs go to a private home; no warning box opens.
    const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getChildFile ("QMStateFuzz_" + juce::String (::getpid()));
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

    // Never shut down: the process ends with the fuzzer, and the framework's statics go first.
    juce::initialiseJuce_GUI();
    QM::WarningBox::setPresenter ([] (QM::WarningBox::Mode, const juce::String&, const juce::String&) {});

    // Blocks must reach the engines, or every one takes the silence path.
    auto& p = processor();
    if (p.loadFilter (writeMatrix (home).getFullPathName(), QM::WarningBox::Mode::async) <= 0)
        std::abort();
    for (int block = 0; block < 400; ++block)
        processOneBlock (p);
    if (p.convolver.noMatrixLoaded || ! p.convolver.activeFilter()->matrix.allCellsLoaded())
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > (std::size_t) 1 << 22)
        return 0;

    auto& p = processor();

    if ((data[0] & 1) != 0)
    {
        const auto state = wrapAsState (data + 1, size - 1);
        p.setStateInformation (state.getData(), (int) state.getSize());
    }
    else
    {
        p.setStateInformation (data + 1, (int) (size - 1));
    }

    // Timer jobs that the restore scheduled (a deferred load, reactions) run here.
    pumpMessages (1);

    const auto written = stateOf (p);
    p.setStateInformation (written.getData(), (int) written.getSize());
    if (stateOf (p) != written)
        std::abort();

    pumpMessages (1);
    processOneBlock (p);
    return 0;
}
