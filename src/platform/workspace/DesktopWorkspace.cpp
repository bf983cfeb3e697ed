#include "platform/workspace/Workspace.h"

#include "platform/childprocess/HandOver.h"

#include <QDesktopServices>
#include <QTimer>

namespace harkwell {

namespace {

constexpr auto kNoApplication = "No application knows how to open it.";

// gio's words for a file no application handles, which xdg-open passes on with the status of a
// failed application. In English only: in another language the general reason stands.
bool saysNoApplication(const QByteArray& said)
{
    for (const char* words : {"Failed to find default application", "No application is registered as handling"})
        if (said.contains(words))
            return true;
    return false;
}

}  // namespace

QString DesktopWorkspace::reasonFor(int code, const QByteArray& said)
{
    if (code == 4 && saysNoApplication(said))
        return QString::fromUtf8(kNoApplication);
    switch (code) {
    case 1:
        return QStringLiteral("The desktop’s opener did not understand the request.");
    case 2:
        return QStringLiteral("The file doesn’t exist.");
    case 3:
        return QString::fromUtf8(kNoApplication);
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
            opened(asked ? std::nullopt : std::optional(QString::fromUtf8(kNoApplication)));
    });
}

}  // namespace harkwell
