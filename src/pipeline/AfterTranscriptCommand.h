#pragma once
// Runs the user's after-transcript command for a capture whose transcript has just been written:
// through the user's login shell (SHELL; /bin/sh where that is unset or cannot run) in the vault
// folder, one run per capture id at a time, under a time
// limit that ends the command's whole process group, as a quit does too. A command is marked due on the disk before
// the transcript's note is written, and the mark goes just before the command starts: a process
// killed in between runs it at its next start, and never twice.

#include "platform/clock/Clock.h"
#include "platform/files/AtomicFile.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>

namespace harkwell {

class AfterTranscriptCommand final : public QObject {
    Q_OBJECT
public:
    // What a run needs from the settings, read afresh for every transcript.
    struct Setup {
        QString command;
        QString vaultPath;  // may begin with "~"
    };
    using SetupSource = std::function<Setup()>;

    AfterTranscriptCommand(Clock& clock, SetupSource setup, QObject* parent = nullptr);

    // Returns at once; the command runs later on this object's thread. Callable from any thread.
    void transcriptWritten(const QString& id);

    // Blocking, for a worker: the command of `id` is due, durably, before its note says it was taken.
    static std::expected<void, FileError> markDue(const QString& id);
    // Returns at once: each command marked due and not started (the process ended in between) is
    // started now when `isDone` (asked on a worker) says its transcript was written; the marks it
    // says were not go, and those it cannot tell about yet stay for the next start.
    void runDue(std::function<std::optional<bool>(const QString& id)> isDone);

    bool isRunning(const QString& id) const;

    // Blocking, once the event loop has ended at a quit: each command still running is ended with
    // its whole process group, a terminate request first and, for a group still there after
    // kQuitGrace, a kill; the log says which. So is what a command that ended left running in its
    // group (a job it put in the background). Nothing the process started outlives it, where its
    // time limit could no longer reach it; a second quit signal meanwhile kills them at once.
    void endAtQuit();

    // The shell a command runs through and the options before the command's text.
    struct Shell {
        QString program;
        QStringList options;
    };
    // Blocking (it looks at the file SHELL names), for a worker.
    static Shell shell();

signals:
    // On this object's thread: the command of `id` could not start or did not end well. `reason`
    // completes "The after-transcript command …", e.g. "exited with status 3".
    void failed(const QString& id, const QString& reason);

public:
    static constexpr std::chrono::seconds kTimeLimit{600};
    // How long a command may take to leave after the terminate request before its group is killed.
    static constexpr std::chrono::seconds kKillGrace{5};
    // The same at a quit, which a logout waits for.
    static constexpr std::chrono::seconds kQuitGrace{2};
    // How often a group a command left running is looked at, to be forgotten once it is empty:
    // its number may then go to another group, which a quit must not reach.
    static constexpr std::chrono::seconds kLeftLook{2};
    static constexpr qsizetype kTailBytes = 2000;
    static constexpr qsizetype kBufferLimit = 4000;

    // Where SHELL is unset or names nothing that can run.
    static constexpr auto kFallbackShell = "/bin/sh";

private:
    QCoro::Task<> run(QString command, QString id, QString folder, QString file);
    void finish(const QString& id);
    // The group of `id`'s command, whose shell has ended: kept while a process of it runs.
    void keepWhatWasLeft(const QString& id, qint64 group);
    void forgetEmptyGroups();
    // Blocking: the mark goes, durably, before the command may start.
    static void clearDue(const QString& id);

    Clock& m_clock;
    SetupSource m_setup;
    mutable QMutex m_lock;  // guards m_running, m_groups and m_left
    QSet<QString> m_running;
    QHash<QString, qint64> m_groups;  // the process group of each command started and not ended, by id
    QHash<qint64, QString> m_left;    // groups whose command ended with processes left in them → its id
    QTimer* m_leftLook = nullptr;     // main thread; runs while m_left holds any
};

}  // namespace harkwell
