#include "CoreTestRig.h"

#include "core/FilterChangeMessage.h"
#include "core/FilterReloader.h"

namespace QM::CoreTest
{
namespace
{
    // Records the change messages the watcher posts, with their arrival times.
    struct ChangeRecorder : juce::MessageListener
    {
        void handleMessage (const juce::Message& message) override
        {
            if (auto* change = dynamic_cast<const FilterChangeMessage*> (&message))
                arrivals.push_back ({ juce::Time::getMillisecondCounterHiRes(), change->path });
        }

        struct Arrival
        {
            double time;
            juce::String path;
        };
        std::vector<Arrival> arrivals;
    };

    struct WatchedFile : ::testing::Test
    {
        void SetUp() override { file.replaceWithText ("first"); }
        void TearDown() override { reloader.stop(); }

        void startWatching (int periodMs)
        {
            ASSERT_TRUE (reloader.arm (file.getFullPathName(), periodMs));
            reloader.setTarget (&recorder);
            reloader.start();
            ASSERT_TRUE (reloader.isThreadRunning());
        }

        static double now() { return juce::Time::getMillisecondCounterHiRes(); }

        TempFolder temp;
        juce::File file = temp.folder.getChildFile ("matrix.wav");
        ChangeRecorder recorder;
        FilterReloader reloader;
    };
}

TEST_F (WatchedFile, OneSaveGivesOneMessageWithinOneToTwoSeconds)
{
    startWatching (1000);
    pump (300);

    const double saved = now();
    file.replaceWithText ("second");
    pump (3500);

    ASSERT_EQ (recorder.arrivals.size(), 1u);
    const double delay = recorder.arrivals[0].time - saved;
    EXPECT_GE (delay, 1000.0);
    EXPECT_LE (delay, 2100.0);
    EXPECT_EQ (recorder.arrivals[0].path, file.getFullPathName());
}

TEST_F (WatchedFile, ASecondSaveWithinTheSettleDelayGivesASecondMessage)
{
    startWatching (100);
    pump (250);

    file.replaceWithText ("second");
    pump (450); // the watcher has seen the first save and is settling
    file.replaceWithText ("third");
    pump (3000);

    EXPECT_EQ (recorder.arrivals.size(), 2u);
}

TEST_F (WatchedFile, DeletionIsAChangeAndSoIsTheFileComingBack)
{
    startWatching (100);
    pump (250);

    file.deleteFile();
    pump (1800);
    EXPECT_EQ (recorder.arrivals.size(), 1u);
    EXPECT_FALSE (reloader.seenFile().exists);

    file.replaceWithText ("back");
    pump (1800);
    EXPECT_EQ (recorder.arrivals.size(), 2u);
}

TEST_F (WatchedFile, AnOlderTimeCountsAsAChange)
{
    startWatching (100);
    pump (250);

    file.setLastModificationTime (juce::Time (2001, 0, 1, 0, 0));
    pump (1800);
    EXPECT_EQ (recorder.arrivals.size(), 1u);
}

TEST_F (WatchedFile, StopEndsTheThreadWithoutWaitingOutThePeriod)
{
    startWatching (60000);
    pump (100);

    const double started = now();
    reloader.stop();
    EXPECT_LT (now() - started, 500.0);
    EXPECT_FALSE (reloader.isThreadRunning());
    EXPECT_EQ (reloader.target, nullptr);
    EXPECT_FALSE (reloader.armed);
    EXPECT_TRUE (reloader.runFinished);
    EXPECT_EQ (reloader.path, file.getFullPathName()) << "kept for a later start";
}

TEST (FilterReloader, ArmRefusesWhatItCannotWatch)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("m.wav");
    file.replaceWithText ("x");

    FilterReloader reloader;
    reloader.stop(); // never started: nothing to do
    EXPECT_FALSE (reloader.runFinished);

    ASSERT_TRUE (reloader.arm (file.getFullPathName(), 250));
    const auto armedFile = reloader.seenFile();
    EXPECT_TRUE (armedFile.exists);
    EXPECT_GT (armedFile.modifiedNs, 0);
    EXPECT_EQ (reloader.pollPeriodMs, 250);

    const struct { const char* what; juce::String path; int period; } refusals[] = {
        { "empty path", "", 300 },
        { "folder", temp.folder.getFullPathName(), 400 },
        { "missing file", temp.folder.getChildFile ("none.wav").getFullPathName(), -1 },
    };
    int expectedPeriod = 250;
    for (const auto& r : refusals)
    {
        SCOPED_TRACE (r.what);
        EXPECT_FALSE (reloader.arm (r.path, r.period));
        EXPECT_FALSE (reloader.armed);
        EXPECT_EQ (reloader.path, file.getFullPathName());
        EXPECT_TRUE (reloader.seenFile() == armedFile);
        if (r.period > 0)
            expectedPeriod = r.period;
        EXPECT_EQ (reloader.pollPeriodMs, expectedPeriod) << "a positive period is taken whatever the outcome";
    }

    reloader.start();
    EXPECT_FALSE (reloader.isThreadRunning()) << "no target";
    EXPECT_FALSE (reloader.armed);
}
}

namespace QM::CoreTest
{
// A stop during the settle delay (autoreload restarted by a load, switched off and on) must
// not lose the change the watcher has already seen: the next start on the file reports it.
TEST_F (WatchedFile, AChangeSeenBeforeAStopIsReportedAfterTheRestart)
{
    reloader.settleDelayMs = 3000;
    startWatching (20);
    pump (100);

    file.replaceWithText ("second");
    pump (300); // seen, settling
    reloader.stop();
    EXPECT_TRUE (recorder.arrivals.empty());

    reloader.settleDelayMs = 50;
    startWatching (20);
    pump (1000);
    EXPECT_EQ (recorder.arrivals.size(), 1u);
}
}
