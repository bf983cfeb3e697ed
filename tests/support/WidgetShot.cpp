/*
 * Sets the application's palette to a light or dark one for a scope, and names, places and writes
 * widget screenshots. ShadeScope saves the application palette on construction and puts it back on
 * destruction, so nested scopes unwind in reverse order; the palette it sets comes from the static
 * palette(). screenshotName builds the file name that screenshotFolder's path is joined with, and
 * writePng renders a widget into that file at the requested scale.
 */
#include "support/WidgetShot.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QStyle>
#include <QWidget>

namespace harkwell::test {

// The previous palette is taken in the initialiser, before setPalette replaces it, so the
// destructor can put back exactly what was there.
ShadeScope::ShadeScope(Shade shade) : m_previous(QApplication::palette()) { QApplication::setPalette(palette(shade)); }

ShadeScope::~ShadeScope() { QApplication::setPalette(m_previous); }

QPalette ShadeScope::palette(Shade shade)
{
    // Light is the style's own standard palette, not whatever palette was set before the scope, so
    // a custom application palette does not show through a light scope.
    if (shade == Shade::Light)
        return QApplication::style()->standardPalette();
    // A dark desktop's colours: light text on dark grey, the selection and links kept readable.
    QPalette dark;
    const QColor window(0x2b, 0x2b, 0x2b);
    const QColor base(0x1e, 0x1e, 0x1e);
    const QColor text(0xe6, 0xe6, 0xe6);
    const QColor disabled(0x80, 0x80, 0x80);
    dark.setColor(QPalette::Window, window);
    dark.setColor(QPalette::WindowText, text);
    dark.setColor(QPalette::Base, base);
    dark.setColor(QPalette::AlternateBase, window);
    dark.setColor(QPalette::ToolTipBase, base);
    dark.setColor(QPalette::ToolTipText, text);
    dark.setColor(QPalette::Text, text);
    dark.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
    dark.setColor(QPalette::ButtonText, text);
    dark.setColor(QPalette::BrightText, Qt::white);
    dark.setColor(QPalette::Light, QColor(0x50, 0x50, 0x50));
    dark.setColor(QPalette::Midlight, QColor(0x44, 0x44, 0x44));
    dark.setColor(QPalette::Mid, QColor(0x30, 0x30, 0x30));
    dark.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x18));
    dark.setColor(QPalette::Shadow, Qt::black);
    dark.setColor(QPalette::Highlight, QColor(0x3d, 0x8e, 0xe6));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    dark.setColor(QPalette::Link, QColor(0x6c, 0xb4, 0xff));
    dark.setColor(QPalette::LinkVisited, QColor(0xb0, 0x8c, 0xff));
    dark.setColor(QPalette::PlaceholderText, QColor(0xa0, 0xa0, 0xa0));
    // QPalette::setColor without a group sets the role in every group; only afterwards is the
    // disabled grey given to the three text roles, which would otherwise keep the full text colour
    // when disabled.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        dark.setColor(QPalette::Disabled, role, disabled);
    return dark;
}

QString screenshotFolder()
{
    // A program run a second time in another zone is given a folder of its own.
    const QString chosen = qEnvironmentVariable("HARKWELL_SCREENSHOT_FOLDER");
    // HARKWELL_ARTIFACT_DIR is pasted in as a string literal at compile time; mkpath's result is
    // not checked, so the path is returned even when the folder could not be made.
    const QString folder = chosen.isEmpty() ? QStringLiteral(HARKWELL_ARTIFACT_DIR "/screenshots") : chosen;
    QDir().mkpath(folder);
    return folder;
}

QString screenshotName(const QString& name, Shade shade, int scale)
{
    QString file = name + (shade == Shade::Dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
    if (scale != 1)
        file += QStringLiteral("@%1x").arg(scale);
    return file + QStringLiteral(".png");
}

bool writePng(QWidget* widget, const QString& path, int scale)
{
    // A 400x300 widget at scale 2 gets an 800x600 pixmap; with the device pixel ratio set to 2,
    // render draws in the widget's own 400x300 coordinates at double density.
    QPixmap pixmap(widget->size() * scale);
    pixmap.setDevicePixelRatio(scale);
    // The pixmap's contents start undefined, so it is filled with the window colour first;
    // anything the widget leaves unpainted shows that colour.
    pixmap.fill(widget->palette().color(QPalette::Window));
    widget->render(&pixmap);
    return pixmap.save(path, "PNG");
}

}  // namespace harkwell::test
