#include "CoreTestRig.h"

#include "core/FilterChangeMessage.h"
#include "core/ReloadListener.h"

using namespace QM::CoreTest;

namespace
{
    // Writes down what it is told, in order.
    struct NoticeRecorder : QM::ReloadListener
    {
        void reloadStarted() override { notices.add ("started"); }
        void reloadFinished (int filterLength) override { notices.add ("finished " + juce::String (filterLength)); }

        juce::StringArray notices;
    };
}

// The core tells whoever listens of a reload the watcher set off, with the length of the
// matrix the reload put in; no window is needed to hear of it. A failed reload is started
// and never finished, and a listener that has left hears nothing.
TEST (ReloadNotice, ListenersHearOfReloadsWithoutAWindow)
{
    shownBoxes().clear();
    TempFolder temp;
    const auto file = temp.file ("m.wav");
    writeMultiMatrix (file, QM::Test::noiseMatrix (2, 2, 300, 1));
    LoadedProcessor rig (file, 2, 2, 256);
    ASSERT_GT (rig.loadResult, 0);

    NoticeRecorder staying, leaving;
    rig.processor.addReloadListener (&staying);
    rig.processor.addReloadListener (&leaving);

    writeMultiMatrix (file, QM::Test::noiseMatrix (2, 2, 500, 2));
    rig.processor.handleMessage (QM::FilterChangeMessage (file.getFullPathName()));
    EXPECT_EQ (staying.notices, juce::StringArray ({ "started", "finished 500" }));
    EXPECT_EQ (leaving.notices, staying.notices);

    const auto log = logText (rig.processor);
    EXPECT_EQ (countOccurrences (log, "Reloading filter..."), 1);
    EXPECT_EQ (countOccurrences (log, "Filter reloaded."), 1);

    rig.processor.removeReloadListener (&leaving);
    ASSERT_TRUE (file.deleteFile());
    rig.processor.handleMessage (QM::FilterChangeMessage (file.getFullPathName()));
    EXPECT_EQ (staying.notices, juce::StringArray ({ "started", "finished 500", "started" }));
    EXPECT_EQ (leaving.notices.size(), 2);
    ASSERT_EQ (shownBoxes().size(), 1u);
    EXPECT_EQ (shownBoxes()[0].mode, QM::WarningBox::Mode::async);

    rig.processor.removeReloadListener (&staying);
}
