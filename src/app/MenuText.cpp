/*
 * Returns the name unchanged unless any code point's bidi class is R or AL, in which case it comes
 * back isolated.
 */
#include "app/MenuText.h"

#include <QList>

#include <algorithm>

namespace harkwell {

QString MenuText::isolated(const QString& name)
{
    // Decoded to whole code points, so a right-to-left letter stored as a UTF-16 surrogate pair is
    // still classed by its own direction.
    const QList<uint> points = name.toUcs4();
    const bool rightToLeft = std::any_of(points.cbegin(), points.cend(), [](uint point) {
        const QChar::Direction direction = QChar::direction(point);
        return direction == QChar::DirR || direction == QChar::DirAL;
    });
    if (!rightToLeft)
        return name;
    return QChar(0x2068) + name + QChar(0x2069);
}

}  // namespace harkwell
