#pragma once
// Hands files and links to the desktop (the default application, the browser) without waiting.

#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

namespace harkwell {

class Workspace {
public:
    // Nothing once an application has the file or link, else why not (user-facing, a sentence).
    using Opened = std::function<void(const std::optional<QString>& failure)>;

    virtual ~Workspace() = default;
    // Returns at once; `opened`, when given, runs later on the calling (main) thread.
    virtual void open(const QUrl& url, Opened opened = {}) = 0;
};

// xdg-open from xdg-utils, whose exit says whether an application took the file (3: none knows
// it); where it is not installed, Qt's opener, which says only whether it could ask. Needs a
// QGuiApplication.
class DesktopWorkspace final : public Workspace {
public:
    // xdg-open ends at once under GNOME, Plasma and Xfce, which hand the file to their own launcher;
    // elsewhere it runs the application in its own place and waits on it (a viewer stays open for
    // as long as the file is read). Still running after this long, it has started the application.
    static constexpr std::chrono::milliseconds kOpenedAfter{std::chrono::seconds(3)};

    void open(const QUrl& url, Opened opened = {}) override;
    // What xdg-open's exit status `code` says, in the user's words.
    static QString reasonFor(int code);
};

}  // namespace harkwell
