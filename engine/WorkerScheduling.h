#pragma once

namespace QM::WorkerScheduling
{
    // The class a pool's workers take follows the thread that dispatches their cycles. Under a
    // real-time caller they run at the lowest real-time priority: above every normal thread,
    // below the host's audio threads, so that a worker never keeps an audio thread from its
    // deadline (an audio thread waiting for a worker it preempted sleeps, and the worker gets
    // the core back). Under a caller at normal priority (an offline render, a host without
    // real-time rights) they run at normal priority too: a real-time worker would take the
    // caller's core for as long as it has work, and the call would wait for the whole cycle.

    // Whether the calling thread runs first-in-first-out or round-robin.
    bool callerIsRealtime() noexcept;

    // Puts the calling worker thread into the class for such a caller. First-in-first-out
    // for real time, so that the end of a time slice never hands the core to another worker
    // while this one holds a part of a cycle. False when the system refuses real time: the
    // thread then runs at normal priority.
    bool follow (bool realtimeCaller) noexcept;
}
