#include "vault/SearchResultRow.h"

#include "foundation/Contrast.h"
#include "vault/FileDates.h"

#include <QFontMetrics>
#include <QListWidgetItem>
#include <QLocale>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace harkwell {

namespace {

constexpr int kInset = 2;
constexpr int kSideInset = 8;
constexpr int kLineGap = 2;

QFont captionFont(const QFont& base, int smaller)
{
    QFont font = base;
    font.setPointSizeF(std::max(6.0, base.pointSizeF() - smaller));
    return font;
}

// The height `text` takes on one line in `font`, with the fonts it falls back to for the scripts
// `font` lacks: a Chinese or Japanese font's lines are taller than a Latin one's, and a line box of
// the Latin font's height cuts the descenders of both. Latin-1 text stays in the font itself.
int lineHeight(const QFont& font, const QString& text)
{
    const QFontMetrics metrics(font);
    const bool latin = std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x100; });
    if (latin)
        return metrics.height();
    QTextLayout layout(text, font);
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    return std::max(metrics.height(), int(std::ceil(line.height())));
}

// The heights of the name's and path's lines, and of the domain's and date's.
struct Lines {
    int name;
    int path;
    int domain;
    int date;
};

Lines measure(const QFont& nameFont, const QFont& caption, const QFont& caption2, const QModelIndex& index)
{
    return {lineHeight(nameFont, index.data(Qt::DisplayRole).toString()),
        lineHeight(caption, index.data(SearchResultRow::RelativePathRole).toString()),
        lineHeight(caption, index.data(SearchResultRow::DomainRole).toString()),
        lineHeight(caption2, index.data(SearchResultRow::DateRole).toString())};
}

QColor faded(QColor colour, double alpha)
{
    colour.setAlphaF(float(alpha));
    return colour;
}

}  // namespace

QString SearchResultRow::dateText(const FileEntry& file, std::optional<TimeBasis> basis)
{
    const QDateTime date = FileDates::effective(file, basis.value_or(TimeBasis::Modification));
    return QLocale::system().toString(date.toLocalTime(), QStringLiteral("MMM d, HH:mm"));
}

QListWidgetItem* SearchResultRow::makeItem(const FileEntry& file, std::optional<TimeBasis> basis)
{
    auto* item = new QListWidgetItem(file.filename());
    item->setData(RelativePathRole, file.relativePath());
    if (file.domain())
        item->setData(DomainRole, *file.domain());
    item->setData(DateRole, dateText(file, basis));
    return item;
}

SearchResultRow::Tones SearchResultRow::tones(const QPalette& palette, bool selected)
{
    const QColor base = palette.color(QPalette::Base);
    const QColor background = selected ? Contrast::over(faded(palette.color(QPalette::Highlight), 0.15), base) : base;
    const QColor text = palette.color(QPalette::Text);
    // Both are drawn in caption sizes, whose smoothed glyphs come out lighter than their colour.
    return {background, Contrast::faded(text, background, 0.6, Contrast::kSmallText),
        Contrast::faded(text, background, 0.4, Contrast::kSmallText)};
}

void SearchResultRow::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    painter->save();
    const bool selected = option.state & QStyle::State_Selected;
    if (selected)
        painter->fillRect(option.rect, faded(option.palette.color(QPalette::Highlight), 0.15));

    const QRect area = option.rect.adjusted(kSideInset, kInset, -kSideInset, -kInset);
    const QColor text = option.palette.color(QPalette::Text);
    const Tones tones = SearchResultRow::tones(option.palette, selected);
    const QColor& secondary = tones.secondary;
    const QColor& tertiary = tones.tertiary;

    QFont nameFont = option.font;
    nameFont.setWeight(selected ? QFont::DemiBold : QFont::Normal);
    const QFont caption = captionFont(option.font, 2);
    const QFont caption2 = captionFont(option.font, 3);
    const QFontMetrics nameMetrics(nameFont);
    const QFontMetrics captionMetrics(caption);
    const QFontMetrics caption2Metrics(caption2);
    const Lines lines = measure(nameFont, caption, caption2, index);

    // The right column first: the left one gives way to it.
    const QString domain = index.data(DomainRole).toString();
    const QString date = index.data(DateRole).toString();
    const int rightWidth
        = std::max(domain.isEmpty() ? 0 : captionMetrics.horizontalAdvance(domain), caption2Metrics.horizontalAdvance(date));
    QRect right = area;
    right.setLeft(area.right() - rightWidth);
    int y = right.top();
    if (!domain.isEmpty()) {
        painter->setFont(caption);
        painter->setPen(secondary);
        painter->drawText(QRect(right.left(), y, rightWidth, lines.domain), Qt::AlignRight, domain);
        y += lines.domain + kLineGap;
    }
    painter->setFont(caption2);
    painter->setPen(tertiary);
    painter->drawText(QRect(right.left(), y, rightWidth, lines.date), Qt::AlignRight, date);

    const int leftWidth = std::max(0, right.left() - area.left() - kSideInset);
    painter->setFont(nameFont);
    painter->setPen(text);
    const QString name = nameMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, leftWidth);
    painter->drawText(QRect(area.left(), area.top(), leftWidth, lines.name), Qt::AlignLeft, name);
    painter->setFont(caption);
    painter->setPen(secondary);
    const QString path = captionMetrics.elidedText(index.data(RelativePathRole).toString(), Qt::ElideRight, leftWidth);
    painter->drawText(QRect(area.left(), area.top() + lines.name + kLineGap, leftWidth, lines.path), Qt::AlignLeft, path);
    painter->restore();
}

QSize SearchResultRow::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // Each row as high as its own texts are, whatever their script.
    QFont nameFont = option.font;
    nameFont.setWeight(QFont::DemiBold);
    const Lines lines = measure(nameFont, captionFont(option.font, 2), captionFont(option.font, 3), index);
    const bool domain = !index.data(DomainRole).toString().isEmpty();
    const int height = std::max(lines.name + kLineGap + lines.path, (domain ? lines.domain + kLineGap : 0) + lines.date);
    // No width of its own: the list gives each row the viewport's width. The width asked for here
    // would be the viewport's before the vertical scroll bar took its room, kept for every later row.
    return {0, height + 2 * kInset + 6};
}

}  // namespace harkwell
