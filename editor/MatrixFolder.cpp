#include "editor/MatrixFolder.h"

#include "engine/SoundFile.h"

namespace QM
{
namespace
{
    constexpr int maxMatrixChannels = 64;
    constexpr int minFramesPerOutput = 1024;
    const juce::String matrixFilePatterns { "*.wav;*.w64;*.caf" };

    bool isSuitableMatrix (const SF_INFO& info, int sampleRate, juce::int64 minFrames)
    {
        return info.channels <= maxMatrixChannels
            && info.samplerate == sampleRate
            && static_cast<juce::int64> (info.frames) >= minFrames;
    }
}

int MatrixFolder::scan (const juce::File& folder, int outputs, int sampleRate)
{
    if (! folder.isDirectory())
        return -1;

    matrixFiles.clear();

    const auto minFrames = static_cast<juce::int64> (outputs) * minFramesPerOutput;
    const juce::WildcardFileFilter filter (matrixFilePatterns, {}, "audio files");

    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFiles))
    {
        const auto& file = entry.getFile();

        if (! filter.isFileSuitable (file))
            continue;

        SoundFile sound;

        if (sound.open (file.getFullPathName(), SFM_READ) == nullptr)
            continue;

        if (isSuitableMatrix (sound.info, sampleRate, minFrames))
            matrixFiles.push_back ({ file.getFileNameWithoutExtension().toStdString(),
                                     file.getFullPathName().toStdString(),
                                     sound.info });
        sound.close();
    }

    return static_cast<int> (matrixFiles.size());
}

const MatrixFileInfo* MatrixFolder::find (const juce::String& name) const
{
    const auto wanted = name.toStdString();

    for (const auto& record : matrixFiles)
        if (record.name == wanted)
            return &record;

    return nullptr;
}
}
