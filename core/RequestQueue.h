#pragma once

#include <juce_events/juce_events.h>

#include <deque>
#include <functional>
#include <mutex>

namespace QM
{
    // The one place where requests take effect: whatever thread makes a request (the host's
    // state call, the user's choice, the watcher, a parameter change) hands it over here, and
    // the message thread applies them one at a time, oldest first. A request made on a host
    // thread never waits for the message thread.
    class RequestQueue : private juce::AsyncUpdater
    {
    public:
        using Apply = std::function<void()>;

        RequestQueue() = default;
        ~RequestQueue() override;

        // Any thread but an audio thread: applied on the message thread after every request
        // handed over before it.
        void post (Apply apply);

        // Message thread: applies what waits, then `apply`, before it returns. Inside another
        // request's application (a parameter it sets), `apply` runs at once.
        void applyNow (const Apply& apply);

        // Message thread: applies what waits.
        void applyWaiting();

        // What waits is dropped (the processor goes).
        void discardWaiting();

        static bool isOwnerThread();

    private:
        void handleAsyncUpdate() override { applyWaiting(); }

        std::mutex lock;
        std::deque<Apply> waiting;
        bool applying = false; // message thread only

        JUCE_DECLARE_NON_COPYABLE (RequestQueue)
    };
}
