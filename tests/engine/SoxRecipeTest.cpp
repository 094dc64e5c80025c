#include "engine/ArrayOfFilters.h"

#include "SoundFileFixtures.h"

#include <gtest/gtest.h>

#include <cmath>

using QM::ArrayOfFilters;
using QM::Test::TempFolder;

// The README shows users how to assemble a "Multi" matrix file from one-response files with
// sox. Its commands are run here exactly as the README gives them, on responses whose samples
// tell where they came from, and what they make is read by the loader.
namespace
{
    constexpr int recipeInputs = 3;  // what the README's example assembles: 3 inputs,
    constexpr int recipeOutputs = 2; // 2 outputs,
    constexpr int responseLength = 1000;

    // Sample j of the response from input i to output o (both counted from 1, as the file
    // names do): unique, and well inside the range sox keeps exactly (it clips at 1).
    float responseSample (int o, int i, int j) { return 0.1f * static_cast<float> (o) + 0.01f * static_cast<float> (i) + 1.0e-5f * static_cast<float> (j); }

    // The shell block that follows the recipe's heading.
    juce::String recipeFromReadme()
    {
        const auto readme = juce::File (QM_SOURCE_DIR).getChildFile ("README.md").loadFileAsString();
        return readme.fromFirstOccurrenceOf ("#### Assembling a matrix file with sox", false, false)
                     .fromFirstOccurrenceOf ("```sh\n", false, false)
                     .upToFirstOccurrenceOf ("```", false, false);
    }

    bool soxInstalled()
    {
        juce::ChildProcess sox;
        return sox.start (juce::StringArray { "sox", "--version" }) && sox.waitForProcessToFinish (30000) && sox.getExitCode() == 0;
    }
}

TEST (SoxRecipe, PutsEachResponseInItsCell)
{
    if (! soxInstalled())
        GTEST_SKIP() << "sox is not installed";

    const auto recipe = recipeFromReadme();
    ASSERT_TRUE (recipe.contains ("sox")) << "no recipe found in README.md";

    TempFolder temp;
    for (int o = 1; o <= recipeOutputs; ++o)
        for (int i = 1; i <= recipeInputs; ++i)
        {
            const auto name = "ir-o" + juce::String (o) + "-i" + juce::String (i) + ".wav";
            ASSERT_TRUE (QM::Test::writeSound (temp / name, 1, responseLength, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                                               [o, i] (int, int j) { return responseSample (o, i, j); }));
        }

    const auto script = temp / "recipe.sh";
    ASSERT_TRUE (script.replaceWithText ("cd '" + temp.folder.getFullPathName() + "'\n" + recipe, false, false, "\n"));
    juce::ChildProcess shell;
    ASSERT_TRUE (shell.start (juce::StringArray { "bash", "-e", script.getFullPathName() }));
    const auto output = shell.readAllProcessOutput();
    ASSERT_TRUE (shell.waitForProcessToFinish (60000));
    ASSERT_EQ (shell.getExitCode(), 0u) << output;

    ArrayOfFilters matrix;
    matrix.allocate (recipeOutputs, recipeInputs, 0, 2048);
    ASSERT_EQ (matrix.loadFromFile ((temp / "matrix.wav").getFullPathName(), true, recipeInputs, recipeOutputs), responseLength) << output;

    for (const auto& cell : matrix.cells)
    {
        ASSERT_EQ (cell->samples.length, responseLength) << "cell " << cell->row << "," << cell->col;
        int wrong = 0;
        for (int j = 0; j < responseLength; ++j)
            wrong += std::abs (cell->samples.data[j] - responseSample (cell->row + 1, cell->col + 1, j)) > 1.0e-6f ? 1 : 0;
        EXPECT_EQ (wrong, 0) << "output " << cell->row + 1 << ", input " << cell->col + 1;
    }
}
