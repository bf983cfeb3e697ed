/*
 * Collects a page's Tab stops, each taken through its focus proxies and counted once. It sorts
 * them by the vertical middle of each, groups them into rows, and orders each row from the left.
 * followScreen then links Qt's focus chain in that order.
 */
#include "settings/FocusOrder.h"

#include <QHash>
#include <QRect>
#include <QSet>
#include <QWidget>

#include <algorithm>

namespace harkwell {

namespace {

QWidget* focusTarget(QWidget* widget)
{
    // Children that share a proxy all resolve to the same target, which the `taken` set then keeps
    // from appearing twice.
    while (widget->focusProxy())
        widget = widget->focusProxy();
    return widget;
}

}  // namespace

QList<QWidget*> FocusOrder::onScreen(QWidget* page)
{
    QList<QWidget*> stops;
    QSet<QWidget*> taken;
    for (QWidget* child : page->findChildren<QWidget*>()) {
        QWidget* target = focusTarget(child);
        // A proxy may lie outside the page, and such a target is skipped.
        if (taken.contains(target) || !(target->focusPolicy() & Qt::TabFocus) || !target->isVisibleTo(page)
            || !target->isEnabled() || !page->isAncestorOf(target))
            continue;
        taken.insert(target);
        stops.append(target);
    }
    QHash<QWidget*, QRect> place;
    for (QWidget* stop : std::as_const(stops))
        place.insert(stop, QRect(stop->mapTo(page, QPoint(0, 0)), stop->size()));
    // A stable sort keeps creation order for controls whose middles are level.
    std::ranges::stable_sort(stops, [&place](QWidget* a, QWidget* b) { return place[a].center().y() < place[b].center().y(); });
    // Rows: a control whose middle lies within the height of the row so far stands in that row.
    qsizetype rowStart = 0;
    int rowTop = 0;
    int rowBottom = -1;
    const auto closeRow = [&](qsizetype end) {
        std::stable_sort(stops.begin() + rowStart, stops.begin() + end,
            [&place](QWidget* a, QWidget* b) { return place[a].left() < place[b].left(); });
        rowStart = end;
    };
    for (qsizetype i = 0; i < stops.size(); ++i) {
        const QRect at = place[stops.at(i)];
        // For example, a field spanning y 10 to 39 opens a row; a button centred at 25 joins it,
        // and a control centred at 50 closes the row and opens the next.
        if (i > rowStart && (at.center().y() < rowTop || at.center().y() > rowBottom))
            closeRow(i);
        if (i == rowStart) {
            rowTop = at.top();
            rowBottom = at.bottom();
        } else {
            rowTop = std::min(rowTop, at.top());
            rowBottom = std::max(rowBottom, at.bottom());
        }
    }
    // The last row is never closed inside the loop.
    closeRow(stops.size());
    return stops;
}

void FocusOrder::followScreen(QWidget* page)
{
    const QList<QWidget*> stops = onScreen(page);
    // Each pair is linked in turn, which chains the whole list.
    for (qsizetype i = 1; i < stops.size(); ++i)
        QWidget::setTabOrder(stops.at(i - 1), stops.at(i));
}

}  // namespace harkwell
