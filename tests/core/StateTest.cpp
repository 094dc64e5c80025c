/*
 * Checks how the processor saves and restores its state: the binary XML block it writes, a round
 * trip into a fresh processor, deferred loading of a remembered path on a later timer tick,
 * tolerance of unknown XML, the host's prepared block size taking precedence over a restored one,
 * and a Diagonal session whose channel counts changed. The helpers xmlTextOf and binaryXml below
 * read and build the same block layout that BytesOfAFreshProcessor checks byte by byte.
 */
#include "CoreTestRig.h"

#include <functional>
#include <thread>

namespace QM::CoreTest
{
namespace
{

    // Skips the 8-byte header (magic and length) and drops the trailing zero byte, hence size
    // minus 9: a 109-byte block yields its 100 bytes of XML text. It assumes a block of at least 9
    // bytes.
    juce::String xmlTextOf (const juce::MemoryBlock& block)
    {
        return juce::String::fromUTF8 (static_cast<const char*> (block.getData()) + 8, (int) block.getSize() - 9);
    }


    // Builds a state block by hand in the layout checked by BytesOfAFreshProcessor, so a test can
    // restore XML the processor itself would never write.
    juce::MemoryBlock binaryXml (const juce::String& xmlText)
    {
        juce::MemoryBlock block;
        juce::MemoryOutputStream out (block, false);
        // OutputStream::writeInt writes little-endian, matching the littleEndianInt reads in the
        // first test.
        out.writeInt (0x21324356);
        // The length counts UTF-8 bytes, not characters, as the first test's check against size
        // minus 9 requires.
        out.writeInt ((int) xmlText.getNumBytesAsUTF8());
        out << xmlText;
        // This closing zero is the ninth byte outside the text that xmlTextOf removes.
        out.writeByte (0);
        out.flush();
        return block;
    }
}

// A processor never prepared saves SampleRate "0.0", its XML on one line, no remembered paths, and
// seven PARAM children in ASCII order of their ids with their default values.
TEST (State, BytesOfAFreshProcessor)
{
    QuillmereAudioProcessor processor;
    const auto block = stateOf (processor);
    const auto* bytes = static_cast<const juce::uint8*> (block.getData());

    // More than 9 bytes means at least one byte of text beyond the header and the terminator, so
    // the reads below stay in range.
    ASSERT_GT (block.getSize(), 9u);
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes), 0x21324356u);
    EXPECT_EQ (std::string (reinterpret_cast<const char*> (bytes), 4), "VC2!");
    // The stored length excludes the 8-byte header and the trailing zero.
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes + 4), block.getSize() - 9);
    EXPECT_EQ (bytes[block.getSize() - 1], 0);

    const auto text = xmlTextOf (block);
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <PARAMETERS SampleRate=\"0.0\">")) << text;
    EXPECT_FALSE (text.containsChar ('\n'));
    EXPECT_FALSE (text.contains ("LastPath"));

    const auto xml = juce::parseXML (text);
    ASSERT_NE (xml, nullptr);
    // Capital letters sort before lower case, so FFTSIZE precedes FilterAutoreload.
    const char* order[] = { "FFTSIZE", "FilterAutoreload", "INS", "MODE", "OUTS", "WGAIN", "ZeroLatency" };
    const double values[] = { 0, 0, 2, 0, 2, 0, 0 };
    ASSERT_EQ (xml->getNumChildElements(), 7);
    for (int i = 0; i < 7; ++i)
    {
        const auto* child = xml->getChildElement (i);
        EXPECT_EQ (child->getTagName(), "PARAM");
        // Attribute order is checked too: id first, then value.
        EXPECT_EQ (child->getAttributeName (0), "id");
        EXPECT_EQ (child->getAttributeName (1), "value");
        EXPECT_EQ (child->getStringAttribute ("id"), order[i]);
        EXPECT_DOUBLE_EQ (child->getDoubleAttribute ("value"), values[i]);
    }
}

// Every parameter, the prepared block size, the autoreload period and a remembered Multi path
// survive a save into a second processor, which rebuilds its engine from them.
TEST (State, RoundTripIntoAFreshProcessor)
{
    QuillmereAudioProcessor source;
    auto& p = source.properties;
    *p.insParam = 3;
    *p.outsParam = 3;
    *p.gainParam = -6.5f;
    *p.fftSizeParam = 2;
    *p.modeParam = 1;
    *p.zeroLatencyParam = true;
    *p.autoreloadParam = true;
    // Preparing records block size 128, which the target reports although it is never prepared
    // itself.
    source.prepareToPlay (48000.0, 128);
    p.setAutoreloadPeriod (350);
    // Only the Multi path is remembered while the mode is Diagonal, so the restore finds nothing
    // to load.
    p.writeSetting (SettingsKeys::multiLastPath, "/nowhere/multi.wav");
    const auto saved = stateOf (source);

    QuillmereAudioProcessor target;
    restore (target, saved);
    const auto& q = target.properties;

    EXPECT_EQ (q.getNumInputs(), 3);
    EXPECT_EQ (q.getNumOutputs(), 3);
    EXPECT_FLOAT_EQ (q.gainParam->get(), -6.5f);
    // FFT-size choice 2 reads back as 4096, yet the engine below uses 2 × 128 = 256 because zero
    // latency takes twice the block.
    EXPECT_EQ (q.getFftSize(), 4096);
    EXPECT_EQ (q.getMode(), 1) << "the channel counts are applied before the mode is judged";
    EXPECT_TRUE (q.getZeroLatency());
    EXPECT_TRUE (q.autoreloadParam->get());
    EXPECT_EQ (q.getSamplesPerBlock(), 128);
    EXPECT_EQ (q.getAutoreloadPeriod(), 350);
    EXPECT_TRUE (target.zeroLatencyState);
    EXPECT_EQ (target.convolver.activeFilter()->numInputs, 3);
    EXPECT_EQ (target.convolver.activeFilter()->blockSize, 128);
    EXPECT_EQ (target.convolver.activeFilter()->fftSize, 256) << "zero latency: twice the block";
    EXPECT_EQ (target.convolver.activeFilter()->mode, 1);
    EXPECT_FALSE (target.reloadRequested()) << "no Diagonal path was remembered";

    // Everything comes back: the same bytes once more.
    EXPECT_EQ (xmlTextOf (stateOf (target)), xmlTextOf (saved));
}

// Restore only requests the load of a remembered path; it happens on a timer tick at least 95 ms
// later, and with autoreload on it also starts the reloader thread.
TEST (State, ARestoreWithARememberedPathLoadsItOnALaterTimerTick)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("matrix.wav");
    // A 2-by-2 noise matrix of 700 samples per cell; shownBoxes is cleared so only boxes raised
    // here count.
    writeMultiMatrix (file, QM::Test::noiseMatrix (2, 2, 700, 1));
    shownBoxes().clear();

    QuillmereAudioProcessor source;
    source.properties.setFilterPath (file.getFullPathName());
    *source.properties.autoreloadParam = true;
    const auto saved = stateOf (source);

    QuillmereAudioProcessor target;
    const auto restoredAt = juce::Time::getMillisecondCounterHiRes();
    restore (target, saved);
    EXPECT_TRUE (target.reloadRequested());
    EXPECT_TRUE (target.convolver.noMatrixLoaded);

    // Waits at most 2000 ms; the elapsed time must reach 95 ms, so a load done inside restore
    // would fail this test.
    ASSERT_TRUE (pumpUntil ([&] { return ! target.reloadRequested(); }, 2000));
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - restoredAt, 95.0);
    EXPECT_FALSE (target.convolver.noMatrixLoaded);
    EXPECT_TRUE (target.convolver.standbyFilter()->matrix.allCellsLoaded());
    EXPECT_TRUE (target.filterReloader.isThreadRunning()) << "autoreload was on";
    EXPECT_TRUE (shownBoxes().empty());
    // The reloader thread started by autoreload is stopped before the processor is destroyed.
    target.stopFilterReloader();
}

// Four kinds of unusable remembered path each end the deferred load with exactly one asynchronous
// warning, leave the engine without a matrix and keep the path in the settings.
TEST (State, ADeferredLoadThatFailsWarnsWithoutBlocking)
{
    TempFolder temp;
    const auto textFile = temp.folder.getChildFile ("notes.wav");
    textFile.replaceWithText ("not a sound file");
    const struct { const char* what; juce::String path; } cases[] = {
        { "missing file", temp.folder.getChildFile ("gone.wav").getFullPathName() },
        { "folder", temp.folder.getFullPathName() },
        { "device", "/dev/zero" },
        { "text file", textFile.getFullPathName() },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        shownBoxes().clear();
        QuillmereAudioProcessor source;
        source.properties.setFilterPath (c.path);
        const auto saved = stateOf (source);

        QuillmereAudioProcessor target;
        restore (target, saved);
        // ASSERT ends the case if the request is still pending after 2000 ms, before the box
        // checks.
        ASSERT_TRUE (pumpUntil ([&] { return ! target.reloadRequested(); }, 2000));

        ASSERT_EQ (shownBoxes().size(), 1u);
        EXPECT_EQ (shownBoxes()[0].mode, WarningBox::Mode::async);
        EXPECT_EQ (shownBoxes()[0].title, "File Open Error...");
        EXPECT_TRUE (target.convolver.noMatrixLoaded);
        EXPECT_EQ (target.properties.getFilterPath(), c.path) << "the path stays remembered";
    }
}

TEST (State, ARestoreWithoutARememberedPathSchedulesNothing)
{
    QuillmereAudioProcessor source;
    const auto saved = stateOf (source);

    QuillmereAudioProcessor target;
    restore (target, saved);
    EXPECT_FALSE (target.reloadRequested());
}

// Restore takes what it knows from hand-written XML (INS 5, SamplesPerBlock 64) and writes
// everything else back on the next save, an unknown PARAM id included; OUTS, absent from the data,
// is added with its default.
TEST (State, UnknownAttributesAndChildrenAreKept)
{
    QuillmereAudioProcessor processor;
    restore (processor, binaryXml ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <PARAMETERS Future=\"yes\" SamplesPerBlock=\"64\">"
                                   "<PARAM id=\"INS\" value=\"5\" colour=\"red\"/><EXTRA a=\"1\"><DEEPER/></EXTRA>"
                                   "<PARAM id=\"NOPE\" value=\"1\"/></PARAMETERS>"));

    EXPECT_EQ (processor.properties.getNumInputs(), 5);
    EXPECT_EQ (processor.properties.getSamplesPerBlock(), 64);

    const auto text = xmlTextOf (stateOf (processor));
    EXPECT_TRUE (text.contains ("Future=\"yes\""));
    EXPECT_TRUE (text.contains ("colour=\"red\""));
    EXPECT_TRUE (text.contains ("<EXTRA a=\"1\"><DEEPER/></EXTRA>"));
    EXPECT_TRUE (text.contains ("<PARAM id=\"NOPE\" value=\"1\"/>"));
    EXPECT_TRUE (text.contains ("<PARAM id=\"OUTS\" value=\"2.0\"/>")) << "a parameter missing from the data is appended";
}
}

namespace QM::CoreTest
{
// A state saved at another block size (here 128, with zero latency: N = 256) must not
// rebuild the engines of a processor the host has prepared for 1024: every block would be
// too long for them. The restored size applies only while no block size was prepared.
TEST (State, TheHostsPreparedBlockSizeWinsOverARestoredOne)
{
    QuillmereAudioProcessor source;
    source.prepareToPlay (48000.0, 128);
    *source.properties.zeroLatencyParam = true;
    const auto saved = stateOf (source);

    QuillmereAudioProcessor prepared;
    // Sets the block size the processor reports as the host's before preparing, as a host does.
    prepared.setRateAndBufferSizeDetails (48000.0, 1024);
    prepared.prepareToPlay (48000.0, 1024);
    // Kept to show later that nothing changed the FFT-size choice.
    const int fftSizeChoice = prepared.properties.fftSizeParam->getIndex();
    restore (prepared, saved);

    EXPECT_EQ (prepared.properties.getSamplesPerBlock(), 1024);
    EXPECT_EQ (prepared.convolver.activeFilter()->blockSize, 1024);
    EXPECT_EQ (prepared.convolver.activeFilter()->fftSize, 2048) << "zero latency: twice the prepared block";
    EXPECT_TRUE (xmlTextOf (stateOf (prepared)).contains ("SamplesPerBlock=\"1024\""));

    // One host-sized block of 64 silent channels; the 250 ms pump lets timer ticks act on any
    // latched error, and none may be latched.
    juce::AudioBuffer<float> buffer (64, 1024);
    buffer.clear();
    processLikeHost (prepared, buffer);
    pump (250);
    EXPECT_EQ (prepared.latchedError, 0);
    EXPECT_EQ (prepared.properties.fftSizeParam->getIndex(), fftSizeChoice) << "no FFT-size fix needed";

    // Without a prepared size the restored 128 applies until prepareToPlay brings 1024.
    QuillmereAudioProcessor unprepared;
    restore (unprepared, saved);
    EXPECT_EQ (unprepared.convolver.activeFilter()->blockSize, 128);
    unprepared.prepareToPlay (48000.0, 1024);
    EXPECT_EQ (unprepared.convolver.activeFilter()->blockSize, 1024);
}
}

namespace QM::CoreTest
{
// Diagonal needs equal channel counts. A count changed in Diagonal (the editor sets OUTS from
// a wider file, automation sets INS on another thread) puts the mode back to Multi at once, as
// a restore of that state would: a saved session comes back as it was saved.
TEST (State, ASessionSavedAfterAChannelCountChangedInDiagonalComesBackAsSaved)
{
    const struct
    {
        const char* change;
        std::function<void (QuillmereAudioProcessor&)> apply;
    } cases[] = {
        { "OUTS on the message thread", [] (auto& p) { *p.properties.outsParam = 4; } },
        { "INS on another thread", [] (auto& p) { std::thread ([&] { *p.properties.insParam = 3; }).join(); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.change);
        QuillmereAudioProcessor processor;
        // The default counts are equal (2 and 2, as the first test shows), so Diagonal can be
        // selected below.
        processor.prepareToPlay (48000.0, 256);
        processor.properties.writeSetting (SettingsKeys::multiLastPath, "/nowhere/multi.wav");
        processor.properties.writeSetting (SettingsKeys::oneToOneLastPath, "/nowhere/diagonal.wav");
        *processor.properties.modeParam = 1;
        ASSERT_EQ (processor.properties.getMode(), 1);

        c.apply (processor);
        // Gives queued message-thread work time to run before the mode is checked.
        pump (300);
        EXPECT_EQ (processor.properties.getMode(), 0) << "Diagonal with unequal counts is never live";
        EXPECT_EQ (processor.convolver.activeFilter()->mode, 0);

        const auto saved = stateOf (processor);
        QuillmereAudioProcessor reopened;
        restore (reopened, saved);
        EXPECT_EQ (reopened.properties.getMode(), processor.properties.getMode());
        EXPECT_EQ (reopened.properties.getFilterPath(), processor.properties.getFilterPath());
        EXPECT_EQ (xmlTextOf (stateOf (reopened)), xmlTextOf (saved)) << "saved again, the same bytes";
    }
    // Lets messages still queued after the last case run before the test ends.
    pump (300);
}
}
