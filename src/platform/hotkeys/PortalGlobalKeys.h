#pragma once
// Global keys through the desktop portal's GlobalShortcuts interface, the way in on Wayland, where
// no program may grab keys itself: the keys are asked for by name with a description and a
// preferred trigger, the desktop (or its user) decides the actual keys, and presses arrive as
// Activated signals. The session keeps one token for the application's life, since a desktop files
// the keys its user chose under it; the keys go both in the session's options (all Plasma 5.27
// registers) and to BindShortcuts. A bind may show the desktop's settings, so at start the keys
// are bound only when the desktop does not list them all for the session already, and later again
// only when the set wanted changes, in a new session under the same token. Answers come
// later: a key the answer does not list is not held, and a grab the desktop turns down is
// reported by refused(), once for the set asked. Main thread only.

#include "platform/hotkeys/GlobalKeys.h"

#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QMap>

#include <functional>
#include <optional>

class QDBusMessage;

namespace harkwell {

class PortalGlobalKeys final : public GlobalKeys {
    Q_OBJECT
public:
    // Said for every key when no portal offers global keys, or the desktop turned them down.
    static constexpr const char* kUnavailableText
        = "This desktop gives harkwell no global keyboard shortcuts. Bind \"harkwell --search\" and "
          "\"harkwell --record\" to keys in your desktop's keyboard settings instead.";

    explicit PortalGlobalKeys(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    ~PortalGlobalKeys() override;

    std::expected<void, HotkeyError> grab(int id, const KeyChord& chord) override;
    void release(int id) override;
    // Wanted, and listed in the desktop's last answer.
    bool isHeld(int id) const override;
    void describe(int id, const QString& description) override;
    QString triggerText(int id) const override;

    // The portal's spelling of a chord: "LOGO+SHIFT+v".
    static QString preferredTrigger(const KeyChord& chord);

private slots:
    void onResponse(const QDBusMessage& message);
    void onActivated(const QDBusMessage& message);
    void onShortcutsChanged(const QDBusMessage& message);

private:
    struct Wanted {
        KeyChord chord;
        QString description;
        friend bool operator==(const Wanted&, const Wanted&) = default;
    };

    void scheduleBind();
    void bind();
    void createSession(quint64 generation);
    void bindShortcuts(quint64 generation, const QVariant& shortcuts);
    bool holdsAllWanted(const QVariant& list) const;
    void closeSession();
    // Sends `method` with a fresh request token in `options`; `done` gets the Response's code and results.
    void request(
        const QString& method, QVariantList arguments, QVariantMap options, std::function<void(uint, const QVariantMap&)> done);
    void refuseAll(int status, const QString& why);
    void readShortcuts(const QVariant& list, bool answer);
    static QString nameOf(int id);
    static int idOf(const QString& name);

    QDBusConnection m_bus;
    QMap<int, Wanted> m_wanted;
    std::optional<QMap<int, Wanted>> m_asked;  // the set of the last bind, whatever its answer
    QMap<int, QString> m_descriptions;
    QMap<int, QString> m_triggers;              // as the desktop shows them, for every key its last answer lists
    QString m_session;                          // the session whose keys are live; empty when none
    std::optional<QDBusPendingCall> m_closing;  // the last session's Close
    bool m_unsupported = false;                 // the portal has no global keys: never asked again
    quint64 m_generation = 0;                   // which bind an answer belongs to
    bool m_bindScheduled = false;
    bool m_startLooked = false;  // the keys the desktop held at start have been looked at
    QMap<QString, std::function<void(uint, const QVariantMap&)>> m_requests;  // by request path
    int m_nextToken = 0;
};

}  // namespace harkwell
