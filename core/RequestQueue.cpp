#include "core/RequestQueue.h"

namespace QM
{
RequestQueue::~RequestQueue()
{
    cancelPendingUpdate();
}

// Audio threads ask too: no lock, no allocation.
bool RequestQueue::isOwnerThread()
{
    const auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    return messageManager != nullptr && messageManager->getCurrentMessageThread() == juce::Thread::getCurrentThreadId();
}

void RequestQueue::discardWaiting()
{
    cancelPendingUpdate();
    const std::lock_guard<std::mutex> guard (lock);
    waiting.clear();
}

void RequestQueue::post (Apply apply)
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        waiting.push_back (std::move (apply));
    }
    triggerAsyncUpdate();
}

void RequestQueue::applyNow (const Apply& apply)
{
    jassert (isOwnerThread());

    if (applying)
    {
        apply();
        return;
    }

    applyWaiting();
    const juce::ScopedValueSetter<bool> busy (applying, true, false);
    apply();
}

// A request may set parameters, whose reactions come back here on this thread: they are
// applied at once (they belong to the request), and the loop goes on with what waits.
void RequestQueue::applyWaiting()
{
    jassert (isOwnerThread());

    if (applying)
        return;

    const juce::ScopedValueSetter<bool> busy (applying, true, false);
    for (;;)
    {
        Apply next;
        {
            const std::lock_guard<std::mutex> guard (lock);
            if (waiting.empty())
                return;
            next = std::move (waiting.front());
            waiting.pop_front();
        }
        next();
    }
}
}
