#pragma once
// The recorder's desktop notifications: the consent reminder and the notices of a running
// recording (an interruption by sleep); the reminder goes once its recording has ended. None where the process has no bundle
// identifier to post under. Main thread only.

#include <QString>

#include <functional>

namespace harkwell {

class Notifications;

class RecorderNotices {
public:
    RecorderNotices(Notifications* notifications, bool hasBundleIdentifier)
        : m_notifications(notifications), m_hasBundleIdentifier(hasBundleIdentifier)
    {
    }

    // The consent reminder `text` for the recording `id`; `shown` once the centre took it. A
    // centre that does not allow notifications leaves the reminder to the menu.
    void postConsent(const QString& id, const QString& text, std::function<void()> shown);
    // Withdraws the consent reminder posted last, once its recording has ended: it is no longer
    // true, and GNOME would keep it in its message list.
    void withdrawConsent();
    void post(const QString& id, const QString& title, const QString& body);

private:
    Notifications* m_notifications;
    bool m_hasBundleIdentifier;
    QString m_consentIdentifier;  // empty: none posted since the last withdrawal
};

}  // namespace harkwell
