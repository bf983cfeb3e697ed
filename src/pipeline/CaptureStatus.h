#pragma once
// How the captures are doing, for the menu: the inbox notes counted by job status, the notes made
// today and the newest one, counted afresh every 30 s on the "hw.cap.status" queue (kept as they
// were while the vault's disk does not answer); and what the capture coordinator last reported
// (its last poll, the last poll that found audio, the Voice Memos folder's access), whether the
// vault takes the new captures' copies and notes, and the captures waiting in vaults no longer
// set. Published on the main thread; every assignment emits changed().

#include "capture/CaptureAccess.h"
#include "pipeline/EarlierVaults.h"
#include "pipeline/VaultDisk.h"
#include "platform/clock/Clock.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>

namespace harkwell {

class FileSystem;
class ProcessRunner;
class SerialQueue;
class Settings;
class StuckMounts;

class CaptureStatus final : public QObject {
    Q_OBJECT
public:
    struct Snapshot {
        int pending = 0;
        int processing = 0;
        int done = 0;
        int failed = 0;
        int totalToday = 0;
        std::optional<QString> mostRecentTitle;
        std::optional<QString> mostRecentId;

        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };

    // The vault refuses the new captures' copies or notes: since the first refusal, and why (the
    // system's words, such as "Read-only file system").
    struct VaultRefusal {
        QDateTime since;
        QString reason;

        friend bool operator==(const VaultRefusal&, const VaultRefusal&) = default;
    };

    // How long the vault may hold a recording up before the user is told, as for a watched folder
    // that stops answering.
    static constexpr std::chrono::minutes kHeldUpNotice{3};

    static constexpr std::chrono::seconds kFirstCount{1};
    static constexpr std::chrono::seconds kInterval{30};

    // Made on the main thread (its values are published there).
    // `stuck` (the vault's probes that stayed stuck) outlives it; `runner` asks whether the vault's
    // disk answers before its inbox is counted.
    CaptureStatus(Settings& settings, Clock& clock, FileSystem& files, StuckMounts& stuck, ProcessRunner& runner,
        QObject* parent = nullptr);
    ~CaptureStatus() override;

    // Starts counting 1 s from now and every 30 s after; called again, starts over.
    void start();
    // From any thread: the coordinator finished a tick that found this many new captures.
    void recordPoll(int newCaptures);
    // From any thread: the Voice Memos folder's probed access.
    void updateAccess(const CaptureAccess::State& state);
    // Main thread: a new capture's copy or note could not be written into the vault (why), or
    // one was (none). The files refused wait in their folders and are taken again at later polls;
    // a refusal that has lasted kHeldUpNotice is told once (vaultHoldsUpCaptures), and again only
    // after the vault has taken notes again.
    void recordVaultWrite(const std::optional<QString>& refusal);
    // Main thread: the captures left unfinished in vaults no longer set (EarlierVaults), as found at
    // the last resume.
    void recordLeftBehind(const QList<EarlierVaults::LeftBehind>& left);

    // Main thread.
    const Snapshot& snapshot() const { return m_snapshot; }
    const std::optional<CaptureAccess::State>& access() const { return m_access; }
    const std::optional<QDateTime>& lastPoll() const { return m_lastPoll; }
    const std::optional<QDateTime>& lastNewCapture() const { return m_lastNewCapture; }
    const std::optional<VaultRefusal>& vaultRefusal() const { return m_vaultRefusal; }
    const QList<EarlierVaults::LeftBehind>& leftBehind() const { return m_leftBehind; }

    // "The vault cannot take new notes since 01:20: Read-only file system", as the menu and the
    // settings say it.
    static QString refusalLine(const VaultRefusal& refusal);

    // The counts of one inbox folder at `now`; all zero when the folder cannot be listed.
    static Snapshot count(const QString& inboxFolder, const QDateTime& now, FileSystem& files);

signals:
    void changed();
    // The vault has refused captures for kHeldUpNotice, the last one for `reason`.
    void vaultHoldsUpCaptures(const QString& reason);

private:
    QCoro::Task<> runTimer(quint64 generation);
    void refreshLocked();
    void publish(const Snapshot& snapshot);

    Settings& m_settings;
    Clock& m_clock;
    FileSystem& m_files;
    const VaultDisk m_disk;

    Snapshot m_snapshot;
    std::optional<CaptureAccess::State> m_access;
    std::optional<QDateTime> m_lastPoll;
    std::optional<QDateTime> m_lastNewCapture;
    std::optional<VaultRefusal> m_vaultRefusal;
    std::optional<std::chrono::milliseconds> m_refusedSince;  // in monotonic time: a clock set back moves nothing
    bool m_refusalTold = false;
    QList<EarlierVaults::LeftBehind> m_leftBehind;

    // A restart bumps the generation; a timer loop of an older one ends at its next wake.
    std::atomic<quint64> m_timerGeneration{0};
    std::unique_ptr<SerialQueue> m_queue;
};

}  // namespace harkwell
