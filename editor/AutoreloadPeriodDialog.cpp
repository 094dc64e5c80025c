#include "editor/AutoreloadPeriodDialog.h"

#include "core/WarningBox.h"
#include "editor/TextConversions.h"

namespace QM
{
namespace
{
    const juce::String fieldName { "AutoreloadTimeout" };
    constexpr int minAutoreloadPeriod = 100; // milliseconds; the period must exceed it
}

AutoreloadPeriodDialog::AutoreloadPeriodDialog (int currentPeriod)
    : window ("Quillmere", "Select timeout for autoreload module", juce::MessageBoxIconType::QuestionIcon, nullptr)
{
    window.addTextEditor (fieldName, juce::String (currentPeriod), "timeout in ms");
    window.addButton ("OK", 1, juce::KeyPress (juce::KeyPress::returnKey));
    window.addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));
}

std::optional<int> AutoreloadPeriodDialog::run()
{
    if (window.runModalLoop() == 0)
        return std::nullopt;

    return leadingInteger (window.getTextEditorContents (fieldName));
}

bool AutoreloadPeriodDialog::accepts (int period)
{
    if (period > minAutoreloadPeriod)
        return true;

    WarningBox::show (WarningBox::Mode::modal, "Quillmere", "Bad timeout value. Must be > 100 ms.");
    return false;
}
}
