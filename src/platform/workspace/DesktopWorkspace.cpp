#include "platform/workspace/Workspace.h"

#include "platform/childprocess/HandOver.h"

#include <QDesktopServices>
#include <QTimer>

namespace harkwell {

QString DesktopWorkspace::reasonFor(int code)
{
    switch (code) {
    case 1:
        return QStringLiteral("The desktop’s opener did not understand the request.");
    case 2:
        return QStringLiteral("The file doesn’t exist.");
    case 3:
        return QStringLiteral("No application knows how to open it.");
    case 4:
        return QStringLiteral("The application that opens it failed.");
    default:
        return QStringLiteral("xdg-open failed (status %1).").arg(code);
    }
}

void DesktopWorkspace::open(const QUrl& url, Opened opened)
{
    // As a URL, so a file name that is not valid UTF-8 keeps its bytes.
    if (HandOver::start(QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)}, kOpenedAfter, &reasonFor,
            [opened](const std::optional<QString>& failure) {
                if (opened)
                    opened(failure);
            }))
        return;
    const bool asked = QDesktopServices::openUrl(url);
    QTimer::singleShot(0, [asked, opened] {
        if (opened)
            opened(asked ? std::nullopt : std::optional(QStringLiteral("No application knows how to open it.")));
    });
}

}  // namespace harkwell
