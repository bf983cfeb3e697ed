#pragma once
// How a later launch of Harkwell reaches the one already running: the running instance listens,
// a later one hands over what it was asked to do (an action name such as "search"), with the
// desktop's activation token it was started with, and exits.

#include <QObject>
#include <QString>

#include <chrono>
#include <expected>
#include <functional>

namespace harkwell {

struct InstanceChannelError {
    QString text;  // user-facing
};

class InstanceChannel : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~InstanceChannel() override = default;

    // The running instance: from now on, what later launches send arrives as actionRequested.
    virtual std::expected<void, InstanceChannelError> listen() = 0;
    // A later launch: hands `action` to the running instance, with `activationToken` (empty: none)
    // for the window it raises. The instance may still be starting, so its channel is waited for,
    // at most `wait`. The running one's note on the request (empty: none) comes back.
    virtual std::expected<QString, InstanceChannelError> send(
        const QString& action, const QString& activationToken, std::chrono::milliseconds wait)
        = 0;

    // The running instance: tells the later launches that wait on a quit (their note said it waits
    // for the user) that it was dropped, and why.
    virtual void tellQuitDropped(const QString& reason) = 0;
    // A later launch whose quit waits for the user: waits until the running instance has ended, or
    // has dropped the quit (its reason the error). No time limit: the user answers when they will.
    virtual std::expected<void, InstanceChannelError> waitForQuit() = 0;

    // The running instance: what it tells a later launch about an action it took (that it waits
    // for the user, say), asked right after actionRequested; empty for nothing.
    void setNotes(std::function<QString(const QString& action)> notes) { m_notes = std::move(notes); }
    QString noteFor(const QString& action) const { return m_notes ? m_notes(action) : QString(); }

signals:
    // `activationToken`: the desktop's leave to raise a window for this request; empty when none came.
    void actionRequested(const QString& action, const QString& activationToken);

private:
    std::function<QString(const QString& action)> m_notes;
};

}  // namespace harkwell
