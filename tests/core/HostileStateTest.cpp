#include "CoreTestRig.h"

#include "core/StateGuard.h"
#include "core/XmlScreen.h"

#include <cstring>
#include <string>

namespace QM::CoreTest
{
namespace
{
    juce::MemoryBlock binaryXml (const juce::String& xmlText, int countAdjustment = 0)
    {
        juce::MemoryBlock block;
        juce::MemoryOutputStream out (block, false);
        out.writeInt (0x21324356);
        out.writeInt ((int) xmlText.getNumBytesAsUTF8() + countAdjustment);
        out << xmlText;
        out.writeByte (0);
        out.flush();
        return block;
    }

    juce::String document (const juce::String& rootAttributes, const juce::String& children)
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <PARAMETERS " + rootAttributes + ">" + children + "</PARAMETERS>";
    }

    juce::String stateText (QuillmereAudioProcessor& processor)
    {
        juce::MemoryBlock block;
        processor.getStateInformation (block);
        return juce::String::fromUTF8 (static_cast<const char*> (block.getData()) + 8, (int) block.getSize() - 9);
    }

    // The processor as the tests compare it: parameters and root properties.
    juce::String snapshot (QuillmereAudioProcessor& processor) { return stateText (processor); }

    struct HostileState : ::testing::Test
    {
        void SetUp() override
        {
            processor.prepareToPlay (48000.0, 256);
            *processor.properties.insParam = 3;
            before = snapshot (processor);
            engines = engineId (processor);
        }

        void restore (const juce::MemoryBlock& block)
        {
            processor.setStateInformation (block.getData(), (int) block.getSize());
        }

        void expectUnchanged()
        {
            EXPECT_EQ (snapshot (processor), before);
            EXPECT_EQ (engineId (processor), engines);
        }

        QuillmereAudioProcessor processor;
        juce::String before;
        int engines = 0;
    };
}

TEST_F (HostileState, UnreadableDataChangesNothing)
{
    const auto valid = binaryXml (before);
    const auto* validBytes = static_cast<const char*> (valid.getData());

    std::vector<std::pair<const char*, juce::MemoryBlock>> cases;
    cases.emplace_back ("empty", juce::MemoryBlock());
    cases.emplace_back ("eight bytes", juce::MemoryBlock (validBytes, 8));
    cases.emplace_back ("garbage", juce::MemoryBlock ("\x01\x02garbage and more garbage", 26));
    cases.emplace_back ("other magic", [&] { auto b = valid; static_cast<char*> (b.getData())[0] = 'X'; return b; }());
    cases.emplace_back ("zero count", binaryXml (before, -(int) before.getNumBytesAsUTF8()));
    cases.emplace_back ("negative count", [&] { auto b = valid; b.copyFrom ("\xff\xff\xff\xff", 4, 4); return b; }());
    cases.emplace_back ("cut in the middle", juce::MemoryBlock (validBytes, valid.getSize() / 2));
    cases.emplace_back ("not xml", binaryXml ("just some text"));
    cases.emplace_back ("other root", binaryXml ("<?xml version=\"1.0\"?> <parameters><PARAM id=\"INS\" value=\"9\"/></parameters>"));
    cases.emplace_back ("cut UTF-8 sequence at the end", [] {
        juce::MemoryBlock b;
        juce::MemoryOutputStream out (b, false);
        out.writeInt (0x21324356);
        out.writeInt (5);
        out.write ("<E\xca", 3);
        out.flush();
        return b; }());
    cases.emplace_back ("instruction inside the root", binaryXml (document ("", "<PARAM id=\"INS\" value=\"9\"/><??>text")));
    cases.emplace_back ("tag without a name", binaryXml ("<s>s<GE>sE<-E<sE<-E<1<CDATG[G/E!<0<!!6?6C<?DAT1E!<0!C!<DATG[G/E?>!"));

    for (const auto& [what, block] : cases)
    {
        SCOPED_TRACE (what);
        restore (block);
        expectUnchanged();
    }
}

// Text between the elements is no part of any setting: it is dropped, the elements count.
TEST_F (HostileState, TextBetweenElementsIsIgnored)
{
    restore (binaryXml (document ("SampleRate=\"0.0\" SamplesPerBlock=\"256\"",
                                  "some text<PARAM id=\"INS\" value=\"3\"/>more text<PARAM id=\"OUTS\" value=\"5\"/>")));

    EXPECT_EQ (processor.properties.getNumInputs(), 3);
    EXPECT_EQ (processor.properties.getNumOutputs(), 5);
    EXPECT_EQ (processor.convolver.activeFilter()->numOutputs, 5);
    const auto text = stateText (processor);
    EXPECT_FALSE (text.contains ("text")) << text;
    EXPECT_EQ (countOccurrences (text, "<PARAM "), 7) << "the others keep their values";
    EXPECT_EQ (processor.properties.getSamplesPerBlock(), 256);
}

TEST (XmlScreen, PassesPlainWellFormedXmlOnly)
{
    const struct { const char* text; bool acceptable; } cases[] = {
        { "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <PARAMETERS SampleRate=\"0.0\"><PARAM id=\"INS\" value=\"2.0\"/></PARAMETERS>", true },
        { "<A/>", true },
        { "<!-- c --><A x='1' y = \"&amp;&#65;&#x42;\">t &lt; <![CDATA[<raw>]]><!-- c --><B/></A> <!-- after -->", true },
        { "<A>", false },
        { "<A></B>", false },
        { "<A x=1/>", false },
        { "<A x=\"<\"/>", false },
        { "<A>&unknown;</A>", false },
        { "<A>&#;</A>", false },
        { "<!DOCTYPE A [<!ENTITY e \"x\">]><A/>", false },
        { "<A><?pi?></A>", false },
        { "<A/><B/>", false },
        { "<A>< B/></A>", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (XmlScreen (c.text, 32).isAcceptable(), c.acceptable) << c.text;

    // The text ends at its first zero byte, as the framework's strings do.
    const std::string withZero ("<A/>\0<<<", 8);
    EXPECT_TRUE (XmlScreen (withZero, 32).isAcceptable());
    EXPECT_FALSE (XmlScreen ("<A><A><A></A></A></A>", 2).isAcceptable());
    EXPECT_TRUE (XmlScreen ("<A><A></A></A>", 2).isAcceptable());
}

TEST_F (HostileState, ACountLargerThanTheDataUsesTheBytesPresent)
{
    const auto text = document ("SamplesPerBlock=\"256\"", "<PARAM id=\"INS\" value=\"5\"/>");
    restore (binaryXml (text, 1 << 30));
    EXPECT_EQ (processor.properties.getNumInputs(), 5);
}

TEST_F (HostileState, EntityExpansionAndDeepNestingAreTurnedAway)
{
    juce::String bomb = "<?xml version=\"1.0\"?><!DOCTYPE PARAMETERS [<!ENTITY a0 \"ha\">";
    for (int i = 1; i < 30; ++i)
        bomb << "<!ENTITY a" << i << " \"&a" << (i - 1) << ";&a" << (i - 1) << ";&a" << (i - 1) << ";&a" << (i - 1) << ";\">";
    bomb << "]><PARAMETERS Bomb=\"&a29;\"><PARAM id=\"INS\" value=\"7\"/></PARAMETERS>";

    juce::String selfReference = "<?xml version=\"1.0\"?><!DOCTYPE PARAMETERS [<!ENTITY loop \"&loop;\">]>"
                                 "<PARAMETERS x=\"&loop;\"/>";

    std::string deep = "<?xml version=\"1.0\"?><PARAMETERS>", quotedDeep = deep;
    for (int i = 0; i < 200000; ++i)
    {
        deep += "<a>";
        quotedDeep += "<a q=\"/>\">";
    }
    const juce::String nested (deep), quotedNesting (quotedDeep);

    for (const juce::String* text : std::array<const juce::String*, 4> { &bomb, &selfReference, &nested, &quotedNesting })
    {
        const auto started = juce::Time::getMillisecondCounter();
        restore (binaryXml (*text));
        EXPECT_LT (juce::Time::getMillisecondCounter() - started, 5000u);
        expectUnchanged();
    }
}

TEST_F (HostileState, AHugeDocumentIsTurnedAway)
{
    juce::String huge = document ("", "");
    huge = huge.replace ("<PARAMETERS ", "<PARAMETERS Padding=\"" + juce::String::repeatedString ("x", StateGuard::maxTextBytes) + "\" ");
    restore (binaryXml (huge));
    expectUnchanged();
}

TEST_F (HostileState, ValuesAreBroughtIntoTheirRanges)
{
    const struct { const char* child; const char* id; float expected; } cases[] = {
        { "<PARAM id=\"INS\" value=\"1000\"/>", "INS", 64.0f },
        { "<PARAM id=\"INS\" value=\"-7\"/>", "INS", 1.0f },
        { "<PARAM id=\"FFTSIZE\" value=\"-3\"/>", "FFTSIZE", 0.0f },
        { "<PARAM id=\"FFTSIZE\" value=\"1e300\"/>", "FFTSIZE", 3.0f },
        { "<PARAM id=\"WGAIN\" value=\"NaN\"/>", "WGAIN", -3.0f },
        { "<PARAM id=\"WGAIN\" value=\"nan\"/>", "WGAIN", -3.0f },
        { "<PARAM id=\"WGAIN\" value=\"-inf\"/>", "WGAIN", -24.0f },
        { "<PARAM id=\"WGAIN\" value=\"gibberish\"/>", "WGAIN", 0.0f },
        { "<PARAM id=\"MODE\" value=\"5\"/>", "MODE", 0.0f }, // Diagonal with 3 in, 2 out is refused
        { "<PARAM id=\"ZeroLatency\" value=\"0.7\"/>", "ZeroLatency", 1.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.child);
        *processor.properties.gainParam = -3.0f;
        restore (binaryXml (document ("SamplesPerBlock=\"256\"", c.child)));

        auto* parameter = processor.properties.getValueTreeState().getParameter (c.id);
        const float value = parameter->convertFrom0to1 (parameter->getValue());
        EXPECT_FLOAT_EQ (value, c.expected);
        EXPECT_FALSE (std::isnan (processor.properties.gainParam->get()));

        // The state written next holds the value in range, not the text that came in.
        const auto xml = juce::parseXML (stateText (processor));
        for (auto* child : xml->getChildIterator())
            if (child->getStringAttribute ("id") == c.id)
                EXPECT_FLOAT_EQ ((float) child->getDoubleAttribute ("value"), c.expected);
    }
}

TEST_F (HostileState, BlockSizesOutsideTheEnginesRangeKeepTheLastValidOne)
{
    const auto withBlockSize = [] (const juce::String& size) { return binaryXml (document ("SamplesPerBlock=\"" + size + "\"", "")); };

    // Restored sizes count only until the host prepares: a processor it has not prepared.
    QuillmereAudioProcessor unprepared;
    const auto restoreUnprepared = [&] (const juce::MemoryBlock& block) { unprepared.setStateInformation (block.getData(), (int) block.getSize()); };
    restoreUnprepared (withBlockSize ("-5"));
    EXPECT_EQ (unprepared.properties.getSamplesPerBlock(), 512) << "one that never stored a size reads the default";
    EXPECT_FALSE (unprepared.properties.hasSetting (SettingsKeys::samplesPerBlock));

    restoreUnprepared (withBlockSize ("256"));
    for (const char* size : { "0", "-5", "2147483647", "16385", "abc" })
    {
        SCOPED_TRACE (size);
        restoreUnprepared (withBlockSize (size));
        EXPECT_EQ (unprepared.properties.getSamplesPerBlock(), 256);
        EXPECT_EQ (unprepared.convolver.activeFilter()->blockSize, 256);

        restore (withBlockSize (size));
        EXPECT_EQ (processor.convolver.activeFilter()->blockSize, 256) << "the prepared size";
    }

    restoreUnprepared (withBlockSize ("16384"));
    EXPECT_EQ (unprepared.convolver.activeFilter()->blockSize, 16384);
}

TEST_F (HostileState, RepeatedParameterChildrenReactOnce)
{
    juce::String children;
    for (int i = 1; i <= 2000; ++i)
        children << "<PARAM id=\"INS\" value=\"" << (i % 60 + 1) << "\"/>";
    children << "<PARAM id=\"INS\" value=\"6\"/>";

    const int logStart = logText (processor).length();
    const auto started = juce::Time::getMillisecondCounter();
    restore (binaryXml (document ("", children)));
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 5000u);

    EXPECT_EQ (processor.properties.getNumInputs(), 6) << "the last one counts";
    EXPECT_EQ (countOccurrences (logText (processor).substring (logStart), "Requested new inputs"), 1);
}

TEST_F (HostileState, AnAutoreloadPeriodBelowOneKeepsTheLastValidOne)
{
    processor.properties.setAutoreloadPeriod (400);
    for (const char* period : { "0", "-100", "zero" })
    {
        SCOPED_TRACE (period);
        restore (binaryXml (document ("FilterAutoreloadPeriod=\"" + juce::String (period) + "\"", "")));
        EXPECT_EQ (processor.properties.getAutoreloadPeriod(), 400);
    }
}
}

namespace QM::CoreTest
{
// A state of very many distinct names (about 100 000 root attributes, or child tags, within
// the size limit) is turned away before the framework's parser, whose name pool and the
// settings it would fill grow quadratically; restore and save stay fast.
TEST_F (HostileState, VeryManyDistinctNamesAreTurnedAway)
{
    const auto name = [] (int i)
    {
        std::string text = "a";
        for (; i > 0; i /= 36)
            text += "0123456789abcdefghijklmnopqrstuvwxyz"[i % 36];
        return text;
    };
    std::string attributes, children;
    for (int i = 0; i < 100000; ++i)
    {
        attributes += name (i) + "=\"1\" ";
        if (i < 60000)
            children += "<" + name (i) + "/>";
    }
    const juce::MemoryBlock blocks[] = {
        binaryXml (document (juce::String (attributes + "SamplesPerBlock=\"256\""), "<PARAM id=\"INS\" value=\"5\"/>")),
        binaryXml (document ("", juce::String (children + "<PARAM id=\"INS\" value=\"5\"/>"))),
    };

    for (const auto& block : blocks)
    {
        ASSERT_LT (block.getSize(), (std::size_t) StateGuard::maxTextBytes);
        const auto started = juce::Time::getMillisecondCounter();
        restore (block);
        stateText (processor);
        EXPECT_LT (juce::Time::getMillisecondCounter() - started, 5000u);
        expectUnchanged();
    }

    // A state as this program writes it, with a few names of a later version, still passes.
    restore (binaryXml (document ("SamplesPerBlock=\"256\" Later=\"1\"", "<PARAM id=\"INS\" value=\"5\"/><LATER/>")));
    EXPECT_EQ (processor.properties.getNumInputs(), 5);
    EXPECT_TRUE (stateText (processor).contains ("Later=\"1\""));
}
}
