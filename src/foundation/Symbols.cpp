/*
 * Draws each Symbols::Kind with QPainter on a 24-unit square and wraps it in a QIcon whose engine
 * repaints at every requested size. SymbolEngine::paint centres the largest square that fits the
 * target rect, scales it so one unit is side/24 pixels, and dims the colour when the icon is
 * disabled. It then calls draw(), which sets the shared round-capped 2-unit pen and no brush
 * before handing off to one shape function per kind. Shapes that fill change the pen or brush
 * themselves; paint saves and restores the painter around them. byName maps the windows' symbol
 * names to kinds.
 */
#include "foundation/Symbols.h"

#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>

namespace harkwell {

namespace {

using Kind = Symbols::Kind;

// Everything on a 24-unit grid, lines 2 units wide.
constexpr qreal kLine = 2.0;

// A lens circle with a handle on the 45° diagonal, since reach is radius·cos 45°. With radius 6 at
// (10,10), the handle runs from about (15.04,15.04), just past the rim, to (21.2,21.2).
void magnifier(QPainter& p, QPointF centre, qreal radius)
{
    p.drawEllipse(centre, radius, radius);
    const qreal reach = radius * 0.7071;
    p.drawLine(QPointF(centre.x() + reach + 0.8, centre.y() + reach + 0.8),
        QPointF(centre.x() + radius + 5.2, centre.y() + radius + 5.2));
}

void folderShape(QPainter& p)
{
    // A folder outline with a tab. It starts on the left edge, rounds the top-left corner, runs
    // along the tab to (9,4.5), steps down to (11,7), and rounds three more 2-unit corners back to
    // the start. arcTo angles are degrees counter-clockwise from three o'clock, so the negative
    // sweeps turn clockwise.
    QPainterPath path(QPointF(3, 6.5));
    path.arcTo(QRectF(3, 4.5, 4, 4), 180, -90);
    path.lineTo(9, 4.5);
    path.lineTo(11, 7);
    path.lineTo(19, 7);
    path.arcTo(QRectF(17, 7, 4, 4), 90, -90);
    path.lineTo(21, 17.5);
    path.arcTo(QRectF(17, 15.5, 4, 4), 0, -90);
    path.lineTo(5, 19.5);
    path.arcTo(QRectF(3, 15.5, 4, 4), 270, -90);
    path.closeSubpath();
    p.drawPath(path);
}

void deepSearch(QPainter& p)
{
    // A page with a folded corner from (13,3) to (17,7). Its bottom stops at x 10 and its right
    // edge at y 9, so neither crosses the lens at (15,15), which spans 11.4 to 18.6 on each axis.
    QPainterPath page(QPointF(13, 3));
    page.lineTo(5, 3);
    page.lineTo(5, 21);
    page.lineTo(10, 21);
    p.drawPath(page);
    p.drawLine(QPointF(13, 3), QPointF(17, 7));
    p.drawLine(QPointF(17, 7), QPointF(17, 9));
    p.drawLine(QPointF(8, 8), QPointF(12, 8));
    magnifier(p, QPointF(15, 15), 3.6);
}

void eye(QPainter& p, const QColor& colour)
{
    // Two quadratic curves, pulled toward (12,2) and (12,22), make the almond-shaped lid. The
    // brush is set only after the lid is drawn, so the lid stays unfilled and only the pupil is
    // filled.
    QPainterPath lid(QPointF(2.5, 12));
    lid.quadTo(QPointF(12, 2), QPointF(21.5, 12));
    lid.quadTo(QPointF(12, 22), QPointF(2.5, 12));
    p.drawPath(lid);
    p.setBrush(colour);
    p.drawEllipse(QPointF(12, 12), 3, 3);
}

void filledFolder(QPainter& p, const QColor& colour)
{
    // The folder is filled with the same colour at a quarter of its opacity and outlined at full
    // strength.
    QColor fill = colour;
    fill.setAlphaF(0.25f);
    p.setBrush(fill);
    folderShape(p);
}

void folderPlus(QPainter& p)
{
    folderShape(p);
    p.drawLine(QPointF(12, 10.5), QPointF(12, 16.5));
    p.drawLine(QPointF(9, 13.5), QPointF(15, 13.5));
}

void sortByName(QPainter& p)
{
    // Three lines at y 6, 12 and 18 that end at x 10, 13.5 and 17, beside a downward arrow at x
    // 19.
    for (int i = 0; i < 3; ++i)
        p.drawLine(QPointF(4, 6 + i * 6), QPointF(10 + i * 3.5, 6 + i * 6));
    p.drawLine(QPointF(19, 4), QPointF(19, 20));
    p.drawPolyline(QPolygonF({QPointF(16, 17), QPointF(19, 20), QPointF(22, 17)}));
}

void sortByDate(QPainter& p)
{
    // A clock face with two hands running from the centre up to 12 and down toward four o'clock.
    p.drawEllipse(QPointF(12, 12), 8.5, 8.5);
    p.drawPolyline(QPolygonF({QPointF(12, 7), QPointF(12, 12), QPointF(15.5, 14)}));
}

void recordCircle(QPainter& p, const QColor& colour)
{
    // The outer ring is stroked first; the pen is then removed so that the inner disc of radius 5
    // is filled with no outline.
    p.drawEllipse(QPointF(12, 12), 9, 9);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(QPointF(12, 12), 5, 5);
}

void waveform(QPainter& p)
{
    // Six bars spaced 3.2 apart from x 4 to x 20, each centred on y 12. For example, the third
    // bar, of height 16, spans y 4 to 20.
    const qreal heights[] = {4, 10, 16, 8, 13, 6};
    for (int i = 0; i < 6; ++i)
        p.drawLine(QPointF(4 + i * 3.2, 12 - heights[i] / 2), QPointF(4 + i * 3.2, 12 + heights[i] / 2));
}

void tray(QPainter& p)
{
    QPainterPath outline(QPointF(3, 13));
    outline.lineTo(6, 5);
    outline.lineTo(18, 5);
    outline.lineTo(21, 13);
    outline.lineTo(21, 19);
    outline.lineTo(3, 19);
    outline.closeSubpath();
    p.drawPath(outline);
    // The inner line dips to y 15.5 between x 8.5 and 15.5, drawing the hollow of the tray.
    p.drawPolyline(QPolygonF(
        {QPointF(3, 13), QPointF(8.5, 13), QPointF(9.5, 15.5), QPointF(14.5, 15.5), QPointF(15.5, 13), QPointF(21, 13)}));
}

void box(QPainter& p)
{
    // An 18 by 5 lid with rounded corners sits over a body left open at the top, with a handle
    // slot at y 13.
    p.drawRoundedRect(QRectF(3, 4, 18, 5), 1.5, 1.5);
    p.drawPolyline(QPolygonF({QPointF(4.5, 9), QPointF(4.5, 20), QPointF(19.5, 20), QPointF(19.5, 9)}));
    p.drawLine(QPointF(10, 13), QPointF(14, 13));
}

void gear(QPainter& p, const QColor& colour)
{
    QPainterPath teeth;
    // Eight teeth, one every 45°, each running from radius 6.5 to 9.5. They are drawn with a
    // 3.2-wide flat-capped pen so they end square. The pen is then replaced by a plain 2-unit pen
    // of the same colour, with default caps, for the rim and the hub.
    for (int i = 0; i < 8; ++i) {
        const qreal angle = i * M_PI / 4;
        teeth.moveTo(12 + 6.5 * std::cos(angle), 12 + 6.5 * std::sin(angle));
        teeth.lineTo(12 + 9.5 * std::cos(angle), 12 + 9.5 * std::sin(angle));
    }
    QPen thick = p.pen();
    thick.setWidthF(3.2);
    thick.setCapStyle(Qt::FlatCap);
    p.setPen(thick);
    p.drawPath(teeth);
    p.setPen(QPen(colour, kLine));
    p.drawEllipse(QPointF(12, 12), 6.5, 6.5);
    p.drawEllipse(QPointF(12, 12), 2.5, 2.5);
}

void reload(QPainter& p, const QColor& colour)
{
    // Three quarters of a circle, open at the top right, with the arrow head at its end.
    p.drawArc(QRectF(4.5, 4.5, 15, 15), 60 * 16, 300 * 16);
    const QPointF end(12 + 7.5 * std::cos(M_PI / 3), 12 - 7.5 * std::sin(M_PI / 3));
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawPolygon(QPolygonF({end + QPointF(-4.2, -1.6), end + QPointF(1.8, -3.6), end + QPointF(0.6, 2.8)}));
}

void draw(QPainter& p, Kind kind, const QColor& colour)
{
    // Every kind starts from this same pen and no brush, whatever state the painter was handed.
    p.setPen(QPen(colour, kLine, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // Each case returns; a value outside the enum draws nothing.
    switch (kind) {
    case Kind::MagnifyingGlass:
        return magnifier(p, QPointF(10, 10), 6);
    case Kind::DeepSearch:
        return deepSearch(p);
    case Kind::Eye:
        return eye(p, colour);
    case Kind::ChevronLeft:
        return p.drawPolyline(QPolygonF({QPointF(15, 4.5), QPointF(8, 12), QPointF(15, 19.5)}));
    case Kind::ChevronRight:
        return p.drawPolyline(QPolygonF({QPointF(9, 4.5), QPointF(16, 12), QPointF(9, 19.5)}));
    case Kind::Folder:
        return filledFolder(p, colour);
    case Kind::FolderPlus:
        return folderPlus(p);
    case Kind::SortByName:
        return sortByName(p);
    case Kind::SortByDate:
        return sortByDate(p);
    case Kind::RecordCircle:
        return recordCircle(p, colour);
    case Kind::Waveform:
        return waveform(p);
    case Kind::Tray:
        return tray(p);
    case Kind::Box:
        return box(p);
    case Kind::Gear:
        return gear(p, colour);
    case Kind::Reload:
        return reload(p, colour);
    }
}

class SymbolEngine final : public QIconEngine {
public:
    SymbolEngine(Kind kind, QColor colour) : m_kind(kind), m_colour(std::move(colour)) { }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override
    {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // The side is the shorter edge, so the symbol stays square. A 32×24 rect gives side 24, an
        // x offset of 4 and a scale of 1.
        const qreal side = std::min(rect.width(), rect.height());
        painter->translate(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2);
        painter->scale(side / 24.0, side / 24.0);
        QColor colour = m_colour;
        // Only the disabled mode changes the look, to 40% opacity; the other modes and the state
        // are ignored.
        if (mode == QIcon::Disabled)
            colour.setAlphaF(0.4f);
        draw(*painter, m_kind, colour);
        painter->restore();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        // The pixmap is size × scale device pixels, so 16×16 at scale 2 is painted at 32×32 and
        // then marked with ratio 2 to lay out as 16×16. The inner scope ends the painter before
        // the ratio is set and the pixmap is returned.
        QPixmap pixmap(size * scale);
        pixmap.fill(Qt::transparent);
        {
            QPainter painter(&pixmap);
            paint(&painter, QRect(QPoint(0, 0), size * scale), mode, state);
        }
        pixmap.setDevicePixelRatio(scale);
        return pixmap;
    }

    // Kind and colour are the engine's whole state, so a fresh engine built from them draws the
    // same symbol.
    QIconEngine* clone() const override { return new SymbolEngine(m_kind, m_colour); }

private:
    Kind m_kind;
    QColor m_colour;
};

}  // namespace

QIcon Symbols::icon(Kind kind, const QColor& colour) { return QIcon(new SymbolEngine(kind, colour)); }

Symbols::Kind Symbols::byName(const QString& name)
{
    static const QHash<QString, Kind> kinds{
        {QStringLiteral("folder"), Kind::Folder},
        {QStringLiteral("folder.badge.plus"), Kind::FolderPlus},
        {QStringLiteral("shippingbox"), Kind::Box},
        {QStringLiteral("record.circle"), Kind::RecordCircle},
        {QStringLiteral("waveform"), Kind::Waveform},
        {QStringLiteral("tray.full"), Kind::Tray},
        {QStringLiteral("magnifyingglass"), Kind::MagnifyingGlass},
        {QStringLiteral("gearshape"), Kind::Gear},
        {QStringLiteral("arrow.clockwise"), Kind::Reload},
    };
    // An unknown name gives Folder. Kinds with no name here, such as Eye, the chevrons, the sort
    // symbols and DeepSearch, can be reached only by Kind.
    return kinds.value(name, Kind::Folder);
}

}  // namespace harkwell
