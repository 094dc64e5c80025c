#include "core/MatrixRequests.h"

namespace QM
{
MatrixRequests::MatrixRequests (std::function<void (Ticket)> announceTo) : announce (std::move (announceTo)) {}

MatrixRequests::Ticket MatrixRequests::make (const std::function<void()>& adopt)
{
    const std::lock_guard<std::mutex> guard (lock);
    if (adopt)
        adopt();

    const Ticket ticket = newestTicket.load() + 1;
    newestTicket = ticket;
    if (announce)
        announce (ticket);
    return ticket;
}

bool MatrixRequests::adoptIfNewest (Ticket ticket, const std::function<void()>& adopt)
{
    const std::lock_guard<std::mutex> guard (lock);
    if (! isNewest (ticket))
        return false;

    if (adopt)
        adopt();
    return true;
}

void MatrixRequests::deferLoad (Ticket ticket)
{
    const std::lock_guard<std::mutex> guard (lock);
    if (isNewest (ticket))
        deferredTicket = ticket;
}

void MatrixRequests::served (Ticket ticket) noexcept
{
    Ticket expected = ticket;
    deferredTicket.compare_exchange_strong (expected, 0);
}
}
