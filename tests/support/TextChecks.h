#pragma once
// What a window's texts look like as drawn: the ones cut short by the room they got (a label or a
// button narrower or lower than its text, or lying past the window's edge), and the ones fainter
// than 4.5 : 1 against what is around them, measured on the pixels drawn, where small smoothed
// glyphs come out lighter than their colour.

#include "foundation/Contrast.h"
#include "support/AccessKeyCheck.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QStringList>
#include <QWidget>

namespace harkwell::test {

// Each text on screen now that does not get the room it needs, with what it got.
inline QStringList clippedTexts(QWidget* window)
{
    QStringList clipped;
    const QRect inside = window->rect();
    const auto check = [&](QWidget* widget, const QString& text) {
        if (!widget->isVisibleTo(window) || text.isEmpty())
            return;
        // A text shortened on purpose (an elided path) gives up its width by its policy.
        const bool shortens = widget->sizePolicy().horizontalPolicy() == QSizePolicy::Ignored;
        const QSize needed = widget->minimumSizeHint();
        const QRect at(widget->mapTo(window, QPoint(0, 0)), widget->size());
        const bool fits = (shortens || widget->width() >= needed.width()) && widget->height() >= needed.height();
        // What lies in a scrolling page is reached by scrolling, not cut.
        bool scrolls = false;
        for (QWidget* up = widget->parentWidget(); up && up != window && !scrolls; up = up->parentWidget())
            scrolls = qobject_cast<QAbstractScrollArea*>(up) != nullptr;
        if (!fits || (!scrolls && !inside.contains(at)))
            clipped << QStringLiteral("\"%1\": %2x%3 at %4,%5, needs %6x%7 inside %8x%9")
                           .arg(text)
                           .arg(widget->width())
                           .arg(widget->height())
                           .arg(at.x())
                           .arg(at.y())
                           .arg(needed.width())
                           .arg(needed.height())
                           .arg(inside.width())
                           .arg(inside.height());
    };
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (!label->pixmap().isNull())
            continue;
        if (label->wordWrap()) {
            // A wrapping text needs the height its lines take at the width it has.
            if (label->isVisibleTo(window) && !label->text().isEmpty() && label->height() < label->heightForWidth(label->width()))
                clipped << QStringLiteral("\"%1\": %2 high, its lines take %3")
                               .arg(label->text())
                               .arg(label->height())
                               .arg(label->heightForWidth(label->width()));
            continue;
        }
        check(label, shownText(label->text()));
    }
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>())
        check(button, shownText(button->text()));
    return clipped;
}

// Each label on screen whose drawn text reads at less than `minimum` against its background: the
// pixel of its text that stands out most, against the colour most of its area has.
// `measured` counts the labels looked at.
inline QStringList faintTexts(QWidget* window, int* measured = nullptr, double minimum = Contrast::kText)
{
    const QImage drawn = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const qreal ratio = drawn.devicePixelRatio();
    QStringList faint;
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(window) || label->text().trimmed().isEmpty() || !label->pixmap().isNull())
            continue;
        // Only what is wholly in sight: a page's rows scrolled away, or half away, are not drawn whole.
        QRect area(label->mapTo(window, QPoint(0, 0)), label->size());
        for (QWidget* up = label->parentWidget(); up && up != window; up = up->parentWidget())
            area &= QRect(up->mapTo(window, QPoint(0, 0)), up->size());
        area &= window->rect();
        if (area.size() != label->size())
            continue;
        if (measured)
            ++*measured;
        const QRect pixels(area.topLeft() * ratio, area.size() * ratio);
        QHash<QRgb, int> counts;
        for (int y = pixels.top(); y <= pixels.bottom(); ++y)
            for (int x = pixels.left(); x <= pixels.right(); ++x)
                ++counts[drawn.pixel(x, y)];
        if (counts.isEmpty())
            continue;
        QRgb background = counts.constBegin().key();
        for (auto it = counts.constBegin(); it != counts.constEnd(); ++it)
            if (it.value() > counts.value(background))
                background = it.key();
        double best = 1;
        for (auto it = counts.constBegin(); it != counts.constEnd(); ++it)
            best = std::max(best, Contrast::ratio(QColor(it.key()), QColor(background)));
        if (best < minimum)
            faint
                << QStringLiteral("\"%1\": %2 : 1 on %3").arg(label->text()).arg(best, 0, 'f', 2).arg(QColor(background).name());
    }
    return faint;
}

}  // namespace harkwell::test
