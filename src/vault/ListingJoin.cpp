/*
 * Waits on the main thread for a set number of listings: each report counts one down, and the join
 * settles, emitting settled() once, when the count reaches zero or the time limit passes,
 * whichever comes first.
 */
#include "vault/ListingJoin.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <qcoro/qcorotask.h>

namespace harkwell {

namespace {

QCoro::Task<> settleLater(
    std::weak_ptr<ListingJoin> join, Clock& clock, std::chrono::milliseconds limit, void (*settle)(ListingJoin&))
{
    co_await clock.sleep(limit);
    // Holds the join only weakly, so the timer neither keeps it alive nor touches it once it is
    // gone.
    if (const auto alive = join.lock())
        settle(*alive);
}

}  // namespace

ListingJoin::ListingJoin(int listings) : m_pending(listings)
{
    // A join of no listings starts settled, so a later settle() returns without signalling.
    if (m_pending <= 0)
        m_settled = true;
}

void ListingJoin::report(const std::weak_ptr<ListingJoin>& join)
{
    // The application object outlives every refresh; the join itself may be gone by the time this runs.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [join] {
            if (const auto alive = join.lock())
                alive->listingFinished();
        },
        Qt::QueuedConnection);
}

void ListingJoin::settleAfter(const std::weak_ptr<ListingJoin>& join, Clock& clock, std::chrono::milliseconds limit)
{
    settleLater(join, clock, limit, [](ListingJoin& alive) { alive.settle(); });
}

void ListingJoin::listingFinished()
{
    // Reports that arrive after settling only lower the count further, since settle() ignores
    // them.
    if (--m_pending <= 0)
        settle();
}

void ListingJoin::settle()
{
    if (m_settled)
        return;
    m_settled = true;
    emit settled();
}

}  // namespace harkwell
