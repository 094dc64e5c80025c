#include "core/WarningBox.h"

#include <mutex>

namespace QM
{
namespace
{
    std::mutex presenterLock;
    WarningBox::Presenter currentPresenter;
}

void WarningBox::show (Mode mode, const juce::String& title, const juce::String& message)
{
    Presenter presenter;
    {
        const std::lock_guard<std::mutex> lock (presenterLock);
        presenter = currentPresenter;
    }

    if (presenter != nullptr)
        presenter (mode, title, message);
    else
        showFrameworkBox (mode, title, message);
}

WarningBox::Presenter WarningBox::setPresenter (Presenter presenter)
{
    const std::lock_guard<std::mutex> lock (presenterLock);
    std::swap (currentPresenter, presenter);
    return presenter;
}

bool WarningBox::canShowWindows()
{
    // Without a display (a headless host) the framework's alert window would dereference
    // a missing screen; there is nobody to read the box anyway.
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

void WarningBox::showFrameworkBox (Mode mode, const juce::String& title, const juce::String& message)
{
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager == nullptr)
        return;

    if (mode == Mode::modal && messageManager->isThisTheMessageThread())
    {
        if (canShowWindows())
            juce::AlertWindow::showMessageBox (juce::MessageBoxIconType::WarningIcon, title, message);
        return;
    }

    // Components belong to the message thread; a box asked for elsewhere goes there.
    juce::MessageManager::callAsync ([title, message]
    {
        if (canShowWindows())
            juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, title, message);
    });
}
}
