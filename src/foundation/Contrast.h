#pragma once
// Colour contrast as the accessibility guidelines measure it, and colours adjusted to reach it, so a
// text keeps readable on light and dark palettes alike.

#include <QColor>
#include <QPalette>

namespace harkwell {

class Contrast {
public:
    static constexpr double kText = 4.5;     // body text
    static constexpr double kGraphic = 3.0;  // icons and large text
    // What a caption's colour is set at for its glyphs, smoothed and so drawn lighter than their
    // colour at small sizes, to read at kText as drawn.
    static constexpr double kSmallText = 7.0;
    // The same for a quiet tone at body size, whose thin strokes ("files") are drawn lighter too.
    static constexpr double kQuietText = 5.5;

    static double luminance(const QColor& colour);
    // From 1 (the same) to 21 (black on white); opaque colours.
    static double ratio(const QColor& a, const QColor& b);
    // `wanted`, made darker or lighter as little as needed to reach `minimum` against `background`.
    static QColor readable(const QColor& wanted, const QColor& background, double minimum = kText);
    // The quieter text of status lines and hints: between the text and the window, still readable.
    static QColor secondaryText(const QPalette& palette);
    // A quieter tone of `text`: laid over `background` at `share` of its strength, and no fainter
    // than `minimum` against it. Opaque.
    static QColor faded(const QColor& text, const QColor& background, double share, double minimum = kText);
    // The system's warning orange and error red, made as much darker or lighter as the palette's
    // window needs for them to read as text: as they stand they are 1.9:1 and 3.1:1 on a light one.
    static QColor warningText(const QPalette& palette);
    static QColor errorText(const QPalette& palette);
    // `top` laid over `bottom` by its alpha.
    static QColor over(const QColor& top, const QColor& bottom);
};

}  // namespace harkwell
