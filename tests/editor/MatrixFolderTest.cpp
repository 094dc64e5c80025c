// The matrix-folder scan on its own, without a window: which files of a folder qualify as
// matrices and how they are found by name.
#include "EditorTestRig.h"

#include "editor/MatrixFolder.h"

using namespace QM::EditorTest;

TEST (MatrixFolder, AcceptsMatchingFilesAtTheHostRateWithEnoughFramesPerOutput)
{
    TempFolder folder;
    writeScanFixture (folder);
    QM::MatrixFolder scan;

    EXPECT_EQ (scan.scan (folder.folder, 2, 48000), 7);
    EXPECT_EQ (sortedNames (scan.matrixFiles),
               juce::StringArray ({ ".hidden", "MONO", "exact", "full", "long", "twin", "twin" }));

    const auto* full = scan.find ("full");
    ASSERT_NE (full, nullptr);
    EXPECT_EQ (full->info.channels, 64);
    EXPECT_EQ (full->info.frames, 4096);
    EXPECT_EQ (full->info.samplerate, 48000);
    EXPECT_EQ (full->path, (folder / "full.wav").getFullPathName().toStdString());
    EXPECT_EQ (scan.find ("Full"), nullptr) << "names compare case-sensitively";
}

TEST (MatrixFolder, FindsTheFirstOfTwoFilesWithTheSameName)
{
    TempFolder folder;
    writeSoundFile (folder / "twin.wav", 2, 2048);
    writeSoundFile (folder / "twin.caf", 2, 4096, 48000, SF_FORMAT_CAF | SF_FORMAT_FLOAT);
    QM::MatrixFolder scan;

    ASSERT_EQ (scan.scan (folder.folder, 2, 48000), 2);
    EXPECT_EQ (scan.matrixFiles[0].name, "twin");
    EXPECT_EQ (scan.matrixFiles[1].name, "twin");
    EXPECT_EQ (scan.find ("twin"), &scan.matrixFiles[0]);
}

TEST (MatrixFolder, MinimumLengthFollowsTheOutputCount)
{
    TempFolder folder;
    writeSoundFile (folder / "a.wav", 4, 4095);
    writeSoundFile (folder / "b.wav", 4, 4096);
    QM::MatrixFolder scan;

    ASSERT_EQ (scan.scan (folder.folder, 4, 48000), 1);
    EXPECT_EQ (scan.matrixFiles[0].name, "b");
}

TEST (MatrixFolder, AMissingFolderLeavesTheRecordsAndAnEmptyOneClearsThem)
{
    TempFolder folder;
    TempFolder empty;
    writeSoundFile (folder / "a.wav", 2, 4096);
    QM::MatrixFolder scan;
    ASSERT_EQ (scan.scan (folder.folder, 2, 48000), 1);

    EXPECT_EQ (scan.scan (folder / "gone", 2, 48000), -1);
    EXPECT_EQ (scan.scan (folder / "a.wav", 2, 48000), -1) << "a file is no folder";
    EXPECT_EQ (scan.matrixFiles.size(), 1u);

    EXPECT_EQ (scan.scan (empty.folder, 2, 48000), 0);
    EXPECT_TRUE (scan.matrixFiles.empty());
    EXPECT_EQ (scan.find ("a"), nullptr);
}
