/*
 * Checks the processor's lifecycle. This covers the state and log file left by construction and
 * the per-instance numbering of log files. It also checks the fixed answers given to the host,
 * when prepareToPlay rebuilds the engines, starting and stopping the file-watching filter
 * reloader, and that destruction stops a running reloader. Log contents are read back through
 * logText, and engine identity is compared through engineId.
 */
#include "CoreTestRig.h"

#include "core/InstanceLog.h"
#include "engine/StatusCode.h"

namespace QM::CoreTest
{
TEST (ProcessorLife, ConstructionLeavesAnIdleProcessorWithItsEnginesAndLog)
{
    // Standard output is captured around construction because the constructor prints the log path,
    // which is compared at the end of the test.
    testing::internal::CaptureStdout();
    // The counter is read before construction, so it gives the number this processor puts in its
    // log name.
    const int instance = InstanceLog::instancesCreated();
    QuillmereAudioProcessor processor;
    const auto printed = juce::String (testing::internal::GetCapturedStdout());

    EXPECT_FALSE (processor.insideProcessBlock);
    EXPECT_FALSE (processor.reloadRequested());
    EXPECT_FALSE (processor.zeroLatencyState);
    EXPECT_EQ (processor.latchedError, 0);
    EXPECT_EQ (processor.requestedFftSize, 0);
    EXPECT_FALSE (processor.fftSizeFixPending);
    EXPECT_FALSE (processor.filterReloader.isThreadRunning());
    ASSERT_NE (processor.convolver.engines, nullptr);
    EXPECT_TRUE (processor.convolver.noMatrixLoaded);
    EXPECT_EQ (processor.convolver.logger, processor.logger);
    EXPECT_EQ (processor.convolver.activeFilter()->fftSize, 1024);

    // State: the sample rate the framework had at construction, nothing else yet.
    const auto& settings = processor.properties;
    EXPECT_EQ (settings.getValueTreeState().state.getType().toString(), "PARAMETERS");
    EXPECT_TRUE (settings.hasSetting (SettingsKeys::sampleRate));
    // The default of -1 makes the check meaningful: reading 0 proves that 0 was actually stored at
    // construction.
    EXPECT_DOUBLE_EQ (static_cast<double> (settings.readSetting (SettingsKeys::sampleRate, -1)), 0.0);
    EXPECT_FALSE (settings.hasSetting (SettingsKeys::samplesPerBlock));

    // Log: date-stamped name in the application-data folder, the opening block.
    const auto root = "Quillmere_" + juce::String (instance) + "_";
    const auto logFile = processor.logger->getLogFile();
    EXPECT_EQ (logFile.getParentDirectory(), juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory));
    EXPECT_TRUE (logFile.getFileName().startsWith (root));
    EXPECT_TRUE (logFile.getFileName().endsWith (".log"));
    // The name is the root followed by a time stamp of the same length as the sample string, 19
    // characters.
    EXPECT_EQ (logFile.getFileNameWithoutExtension().length(), root.length() + juce::String ("2020-04-21_15-33-02").length());

    const auto log = logText (processor);
    // The date is the plug-in's build date: a build across midnight compiles this test on another day.
    const auto welcome = juce::String ("This is Quillmere version 1.0.3 - Build of ");
    // The log opens with CRLF, a rule of 58 asterisks, CRLF, and then the welcome line.
    EXPECT_TRUE (log.startsWith ("\r\n" + juce::String::repeatedString ("*", 58) + "\r\n" + welcome)) << log;
    EXPECT_TRUE (log.fromFirstOccurrenceOf (welcome, false, false).upToFirstOccurrenceOf ("\r\n", false, false).contains (" @ ")) << log;
    EXPECT_TRUE (log.contains ("\r\nLog started: "));
    EXPECT_TRUE (log.contains ("Created new multi threaded filtering engine (FFT size: 1024)."));
    EXPECT_FALSE (log.contains ("Orvane")) << "that line goes to the debugger output only";

    EXPECT_EQ (printed, "Log file in '" + juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getFullPathName()
                            + "/" + root + ".log\n");
}

TEST (ProcessorLife, EveryProcessorGetsTheNextInstanceNumber)
{
    QuillmereAudioProcessor first;
    QuillmereAudioProcessor second;
    // The instance number is the text between the first and second underscores of the file name.
    const auto firstNumber = first.logger->getLogFile().getFileName().fromFirstOccurrenceOf ("_", false, false).upToFirstOccurrenceOf ("_", false, false);
    const auto secondNumber = second.logger->getLogFile().getFileName().fromFirstOccurrenceOf ("_", false, false).upToFirstOccurrenceOf ("_", false, false);
    EXPECT_EQ (secondNumber.getIntValue(), firstNumber.getIntValue() + 1);
    EXPECT_NE (first.logger->getLogFile(), second.logger->getLogFile());
}

TEST (ProcessorLife, FixedAnswersToTheHost)
{
    QuillmereAudioProcessor processor;
    EXPECT_EQ (processor.getName(), "Quillmere");
    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_FALSE (processor.isMidiEffect());
    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    // Changing the program and renaming it have no effect: the program stays 0 and its name stays
    // empty.
    processor.setCurrentProgram (3);
    processor.changeProgramName (0, "renamed");
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    EXPECT_EQ (processor.getProgramName (0), "");
    EXPECT_EQ (processor.getLatencySamples(), 0);
    EXPECT_EQ (processor.getBypassParameter(), nullptr);
    EXPECT_FALSE (processor.supportsDoublePrecisionProcessing());

    EXPECT_EQ (processor.getTotalNumInputChannels(), 64);
    EXPECT_EQ (processor.getTotalNumOutputChannels(), 64);
    EXPECT_EQ (processor.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (processor.getBus (false, 0)->getName(), "Output");

    // A stereo layout is refused, and the bus keeps its 64 channels.
    auto layout = processor.getBusesLayout();
    layout.getChannelSet (true, 0) = juce::AudioChannelSet::stereo();
    layout.getChannelSet (false, 0) = juce::AudioChannelSet::stereo();
    EXPECT_FALSE (processor.checkBusesLayoutSupported (layout));
    EXPECT_FALSE (processor.setBusesLayout (layout));
    EXPECT_EQ (processor.getTotalNumInputChannels(), 64);
}

TEST (ProcessorLife, PrepareToPlayRebuildsOnlyForANewValidBlockSize)
{
    QuillmereAudioProcessor processor;
    auto engines = engineId (processor);

    processor.prepareToPlay (48000.0, 512);
    // 512 equals what an empty state reads, so neither a rebuild nor a stored block size follows.
    EXPECT_EQ (engineId (processor), engines) << "512 is what an empty state reads";
    EXPECT_FALSE (processor.properties.hasSetting (SettingsKeys::samplesPerBlock));

    processor.prepareToPlay (48000.0, 256);
    EXPECT_EQ (processor.properties.getSamplesPerBlock(), 256);
    EXPECT_NE (engineId (processor), engines);
    EXPECT_EQ (processor.convolver.activeFilter()->blockSize, 256);

    engines = engineId (processor);
    // Only the sample rate differs here, so the engines are kept.
    processor.prepareToPlay (44100.0, 256);
    EXPECT_EQ (engineId (processor), engines);

    // Zero, negative, 16385 and INT_MAX are all rejected: the stored block stays 256 and the
    // engines are not rebuilt.
    for (int absurd : { 0, -5, 16385, std::numeric_limits<int>::max() })
    {
        processor.prepareToPlay (48000.0, absurd);
        EXPECT_EQ (processor.properties.getSamplesPerBlock(), 256) << absurd;
        EXPECT_EQ (engineId (processor), engines) << absurd;
    }
}

TEST (ProcessorLife, WatcherStartsOnlyOnAWatchableFileAndStops)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("m.wav");
    file.replaceWithText ("x");

    QuillmereAudioProcessor processor;
    processor.stopFilterReloader(); // never started: nothing happens

    // A folder and a missing file are both refused, and no thread starts.
    processor.startFilterReloader (temp.folder);
    EXPECT_FALSE (processor.filterReloader.isThreadRunning()) << "a folder is refused";
    processor.startFilterReloader (temp.folder.getChildFile ("missing.wav"));
    EXPECT_FALSE (processor.filterReloader.isThreadRunning());

    processor.startFilterReloader (file);
    EXPECT_TRUE (processor.filterReloader.isThreadRunning());
    EXPECT_EQ (processor.filterReloader.target, &processor);
    // Without a setting, the poll period is 1000.
    EXPECT_EQ (processor.filterReloader.pollPeriodMs, 1000);

    // Restarting ends the running thread first.
    processor.properties.setAutoreloadPeriod (300);
    processor.startFilterReloader (file);
    EXPECT_TRUE (processor.filterReloader.isThreadRunning());
    EXPECT_EQ (processor.filterReloader.pollPeriodMs, 300);

    const auto started = juce::Time::getMillisecondCounter();
    processor.stopFilterReloader();
    EXPECT_FALSE (processor.filterReloader.isThreadRunning());
    EXPECT_EQ (processor.filterReloader.target, nullptr);
    // The stop returns in under 1000 ms, so it does not wait for the poll period to run out.
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 1000u) << "a stop does not wait out the period";

    // The start message is logged on every attempt: the two refused starts plus the two successful
    // ones give four.
    EXPECT_EQ (countOccurrences (logText (processor), "Starting filter reloader..."), 4);
}

TEST (ProcessorLife, DestructionStopsARunningWatcher)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("m.wav");
    file.replaceWithText ("x");

    auto processor = std::make_unique<QuillmereAudioProcessor>();
    // The period is 2^30 ms, so the thread cannot end by itself; the test finishes only if
    // destruction stops it.
    processor->properties.setAutoreloadPeriod (1 << 30); // a pause that would never end by itself
    processor->startFilterReloader (file);
    ASSERT_TRUE (processor->filterReloader.isThreadRunning());
    processor.reset();
}
}
