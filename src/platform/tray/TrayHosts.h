#pragma once
// Whether a panel on this desktop shows tray icons, and word when one starts later: a panel's host
// registered with the StatusNotifierWatcher on the session bus (Plasma, most panels, GNOME with the
// AppIndicator extension), or an XEmbed tray manager on X11. Qt asks once per process whether a
// host is registered and keeps that first answer, so its tray icon is made only once this says a
// panel is there. A watcher alone is no panel: it may run long before the panel's host registers.

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <optional>

class QDBusServiceWatcher;

namespace harkwell {

class TrayHosts final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kWatcherService = "org.kde.StatusNotifierWatcher";
    // How long a watcher that is there is given for its panel's host to register before the answer
    // is "none" (a panel still starting at login).
    static constexpr std::chrono::milliseconds kHostWait{5000};

    // `display` as in $DISPLAY; empty means there is no X server to ask. Main thread.
    explicit TrayHosts(const QByteArray& display = qgetenv("DISPLAY"), QObject* parent = nullptr,
                       std::chrono::milliseconds hostWait = kHostWait);

    // Nothing until the session bus has answered; then whether a panel is there.
    std::optional<bool> present() const { return m_present; }

signals:
    // Once, when the first answer is in.
    void answered(bool present);
    // A panel's host registered after an answer of "none".
    void appeared();

private slots:
    void askForHost();

private:
    static bool xembedTray(const QByteArray& display);
    void answer(bool host);
    void hostAnswered(bool registered);

    bool m_xembed = false;
    std::optional<bool> m_present;
    QDBusServiceWatcher* m_watcher = nullptr;
    QTimer m_hostWait;  // runs while a watcher is there without a host and no answer is given
};

}  // namespace harkwell
