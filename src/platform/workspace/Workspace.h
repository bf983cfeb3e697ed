#pragma once
// Hands files and links to the desktop (the default application, the browser) without waiting.

#include <QByteArray>
#include <QMimeType>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

namespace harkwell {

class Workspace {
public:
    // Nothing once an application has the file or link, else why not (user-facing, a sentence).
    using Opened = std::function<void(const std::optional<QString>& failure)>;

    virtual ~Workspace() = default;
    // Returns at once; `opened`, when given, runs later on the calling (main) thread.
    virtual void open(const QUrl& url, Opened opened = {}) = 0;
};

// xdg-open from xdg-utils, whose exit says whether an application took the file; where it is not
// installed, Qt's opener, which says only whether it could ask. Needs a QGuiApplication.
// A file no application is set for ends xdg-open with "no way to open it" (3) on most desktops,
// but with a failure's status (4) under GNOME, whose opener says why only in its own words on its
// error output (which a viewer it starts inherits: no pipe of ours may be there). So after either,
// the desktop's own list of applications is asked, off the main thread, whether one is set for
// the file's type.
class DesktopWorkspace final : public Workspace {
public:
    // xdg-open ends at once under GNOME, Plasma and Xfce, which hand the file to their own launcher;
    // elsewhere it runs the application in its own place and waits on it (a viewer stays open for
    // as long as the file is read). Still running after this long, it has started the application.
    static constexpr std::chrono::milliseconds kOpenedAfter{std::chrono::seconds(3)};

    void open(const QUrl& url, Opened opened = {}) override;
    // What xdg-open's exit status `code` says, in the user's words.
    static QString reasonFor(int code);
    // The words for a local file that no application is set to open, naming its type when known;
    // nothing when one is set for it. Reads the file's start and the desktop's lists of
    // applications: off the main thread.
    static std::optional<QString> noApplicationFor(const QByteArray& path);
    // The words for a local file whose application failed to open it, naming that application
    // where the desktop's lists set one. Off the main thread, as above.
    static QString openerFailed(const QByteArray& path);

private:
    // The file's type, and the name of the application set for it (empty: none).
    static std::pair<QMimeType, QString> typeAndApplication(const QByteArray& path);
};

}  // namespace harkwell
