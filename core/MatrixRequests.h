#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace QM
{
    // Numbers the requests for a matrix (a load the user starts, a restored state, a save the
    // watcher saw), made on whatever thread, so that the newest one wins: a load adopts what
    // it read only while its request is still the newest, and a restore's deferred load stays
    // pending until it has been served or a newer request has made it pointless.
    class MatrixRequests
    {
    public:
        using Ticket = std::uint64_t;

        // `announce` is told every new ticket, inside the lock that orders requests and adoptions.
        explicit MatrixRequests (std::function<void (Ticket)> announce);

        // A new request. `adopt` runs under the lock, so that no load of an older request can
        // adopt its own result between it and the new ticket (a restore adopts its path here).
        Ticket make (const std::function<void()>& adopt = {});

        // Runs `adopt` and returns true when `ticket` is still the newest request.
        bool adoptIfNewest (Ticket ticket, const std::function<void()>& adopt);

        Ticket newest() const noexcept { return newestTicket.load(); }
        bool isNewest (Ticket ticket) const noexcept { return ticket == newest(); }

        // The load of `ticket` waits for the timer (nothing happens when a newer request
        // came meanwhile); served() ends the wait unless a newer deferred load replaced it.
        void deferLoad (Ticket ticket);
        Ticket deferredLoad() const noexcept { return deferredTicket.load(); }
        bool hasDeferredLoad() const noexcept { return deferredLoad() != 0; }
        void served (Ticket ticket) noexcept;

    private:
        const std::function<void (Ticket)> announce;
        std::mutex lock;
        std::atomic<Ticket> newestTicket { 0 };
        std::atomic<Ticket> deferredTicket { 0 };
    };
}
