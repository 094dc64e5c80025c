#pragma once

namespace QM
{
    // Told on the message thread about a reload that a change of the watched matrix file set
    // off; an open editor shows it on its status line and in its "FIR taps:" box.
    class ReloadListener
    {
    public:
        virtual ~ReloadListener() = default;

        virtual void reloadStarted() = 0;

        // After a successful reload: `filterLength` is that of the engine that received the
        // matrix, -1 when neither engine holds it any more (the pair was rebuilt meanwhile).
        virtual void reloadFinished (int filterLength) = 0;
    };
}
