#include "platform/workspace/Workspace.h"

#include "platform/childprocess/HandOver.h"
#include "platform/files/FileNames.h"
#include "platform/threads/Delivery.h"
#include "platform/threads/ThreadPool.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QMimeDatabase>
#include <QTimer>

#include <fcntl.h>
#include <memory>
#include <unistd.h>

// GLib names a field after Qt's keyword.
#undef signals
#include <gio/gio.h>

namespace harkwell {

namespace {

// The name of the application the desktop's lists set for files of `mimeType`, or of a type it
// is a kind of (a text/plain viewer opens Markdown): the very lookup GNOME's opener makes, from the
// lists Plasma's keeps as well. Empty when none is set; "?" for one set without a name.
QString applicationSetFor(const QString& mimeType)
{
    GAppInfo* application = g_app_info_get_default_for_type(mimeType.toUtf8().constData(), FALSE);
    if (!application)
        return {};
    const char* name = g_app_info_get_display_name(application);
    const QString named = name && *name ? QString::fromUtf8(name) : QStringLiteral("?");
    g_object_unref(application);
    return named;
}

}  // namespace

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

std::optional<QString> DesktopWorkspace::noApplicationFor(const QByteArray& path)
{
    const auto [type, application] = typeAndApplication(path);
    if (!application.isEmpty())
        return std::nullopt;
    if (!type.isValid() || type.isDefault() || type.comment().isEmpty())
        return QStringLiteral("No application is set to open this kind of file.");
    return QStringLiteral("No application is set to open “%1” files.").arg(type.comment());
}

QString DesktopWorkspace::openerFailed(const QByteArray& path)
{
    const QString application = typeAndApplication(path).second;
    if (application.isEmpty() || application == QLatin1String("?"))
        return reasonFor(4);
    return QStringLiteral("%1, the application set to open it, failed.").arg(application);
}

std::pair<QMimeType, QString> DesktopWorkspace::typeAndApplication(const QByteArray& path)
{
    // By its name, as the desktop tells a file's type, and by its first bytes only when the name
    // tells nothing: the file was read by the opener a moment ago, but its disk may stop answering
    // since, and the shared pool is waited for at exit. The bytes of the path as listed, which
    // need not be UTF-8.
    const QString name = FileNames::display(path.mid(path.lastIndexOf('/') + 1));
    const QMimeDatabase types;
    QMimeType type = types.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    if (!type.isValid() || type.isDefault()) {
        // Never held by a pipe's missing writer.
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        QFile file;
        if (fd >= 0 && file.open(fd, QIODevice::ReadOnly, QFile::AutoCloseHandle))
            type = types.mimeTypeForFileNameAndData(name, &file);
        else if (fd >= 0)
            ::close(fd);
    }
    return {type, type.isValid() ? applicationSetFor(type.name()) : QString()};
}

void DesktopWorkspace::open(const QUrl& url, Opened opened)
{
    // The status the opener ended with, for its answer; none when it did not end by itself.
    auto status = std::make_shared<int>(0);
    const auto reasons = [status](int code) {
        *status = code;
        return reasonFor(code);
    };
    // As a URL, so a file name that is not valid UTF-8 keeps its bytes.
    if (HandOver::start(QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)}, kOpenedAfter, reasons,
            [opened, status, url](const std::optional<QString>& failure) {
                if (!opened)
                    return;
                if (!failure || !url.isLocalFile() || (*status != 3 && *status != 4)) {
                    opened(failure);
                    return;
                }
                // Which application failed, or that none is set: the opener says neither. Process-wide:
                // on the shared pool (hw.pool), named in main().
                Delivery::whenDone(QCoreApplication::instance(),
                    ThreadPool::shared().run([path = FileNames::nativePath(url), code = *status]() -> std::optional<QString> {
                        if (const std::optional<QString> none = noApplicationFor(path))
                            return none;
                        return code == 4 ? std::optional(openerFailed(path)) : std::nullopt;
                    }),
                    [opened, failure](const std::optional<QString>& said) { opened(said ? said : failure); });
            }))
        return;
    const bool asked = QDesktopServices::openUrl(url);
    QTimer::singleShot(0, [asked, opened] {
        if (opened)
            opened(asked ? std::nullopt : std::optional(QStringLiteral("No application knows how to open it.")));
    });
}

}  // namespace harkwell
