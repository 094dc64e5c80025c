// Feeds arbitrary plug-in state to one processor, as a host restoring a damaged or hostile
// project would. The first byte chooses between the raw bytes and their wrapping as the
// XML text of a well-formed binary state, so both the framing and the document get
// explored. After every restore the processor must write a state that restores to itself,
// and process a block into finite samples.
#include "core/QuillmereAudioProcessor.h"
#include "core/WarningBox.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace
{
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
    processor();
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

    const auto written = stateOf (p);
    p.setStateInformation (written.getData(), (int) written.getSize());
    if (stateOf (p) != written)
        std::abort();

    processOneBlock (p);
    return 0;
}
