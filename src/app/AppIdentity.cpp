#include "app/AppIdentity.h"

#include "app/Brand.h"
#include "platform/identity/Identity.h"

#include <QApplication>
#include <QIcon>

namespace harkwell {

void AppIdentity::apply()
{
    QApplication::setApplicationName(QString::fromLatin1(identity::kApplicationName));
    // No display name: Qt would add it to every window's title, which already names the
    // application ("Harkwell Settings — Harkwell").
    QApplication::setApplicationVersion(QString::fromLatin1(identity::kVersion));
    QApplication::setDesktopFileName(QString::fromLatin1(identity::kBundleIdentifier));
    // The windows' icon: the installed theme's, else the menu-bar microphone in the brand's colour.
    QApplication::setWindowIcon(QIcon::fromTheme(QString::fromLatin1(identity::kBundleIdentifier),
                                                 QIcon(Brand::menuBarGlyph(Brand::accent(QApplication::palette()), 8.0))));
}

}  // namespace harkwell
