#pragma once
// The seen ledger: for each watched folder, the names of the audio files capture has already dealt
// with, so that each file becomes a capture at most once, across restarts. Kept in memory and
// rewritten in full to state.json after every change (a batch of names is one change).
//
// A file handed on as a capture is only held until whoever took it has put its audio copy and note
// in place and marks it seen: the hold lives in memory, so a quit or a crash in between gives the
// file back to the next start instead of losing it.

#include "capture/CaptureBackoff.h"
#include "foundation/DecodeError.h"
#include "platform/clock/Clock.h"

#include "platform/filesystem/FileSystem.h"
#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QMutex>
#include <QSet>

#include <QString>
#include <QStringList>

#include <expected>
#include <functional>
#include <optional>

namespace harkwell {

class CaptureStateStore {
public:
    struct SeenEntry {
        QDateTime firstSeen;
        QString canonicalId;  // empty for skipped files, legacy imports and the index marker
        // The size the file had when it was taken as a capture; nothing for everything else. Written
        // only when known, so older builds read the ledger as before.
        std::optional<qint64> size;
        // Its modification time then, to the millisecond; invalid where not known (as size).
        QDateTime modified;
        // Which file it was: its disk, its number there and the time of its last change of status.
        // A different file put under the name (renamed over it) has another, whatever its size and
        // time. Not known in entries of older builds, nor kept across disks.
        std::optional<quint64> device;
        std::optional<quint64> inode;
        QDateTime changed;
        bool operator==(const SeenEntry&) const = default;
    };
    using FolderMap = QMap<QString, SeenEntry>;  // file name → entry
    // A first index's names whose times were not looked at yet (a slow disk), and the moment of the
    // launch that listed them, which they are judged against however many starts it takes: a name
    // changed since then arrived after it and is new, any other was there before.
    struct Unchecked {
        QDateTime launched;  // invalid when that launch had no moment
        QStringList names;   // in the order they are looked at
        // How many files the index has found there before that launch so far, over every start.
        int existing = 0;
        bool operator==(const Unchecked&) const = default;
    };

    struct State {
        int version = kCurrentVersion;
        QMap<QString, FolderMap> seenByFolder;  // watched-folder id → its map
        FolderMap voiceMemosSeen;               // the single Voice Memos map of version 1
        // Watched-folder id → what its first index has not looked at yet. Kept apart from the seen
        // names and written only while there is some, so a build that does not know it takes those
        // files as new: a second copy, never a lost one.
        QMap<QString, Unchecked> uncheckedByFolder;
        bool operator==(const State&) const = default;

        int entryCount() const;
        // Pretty-printed, keys sorted, dates in UTC to the second.
        QByteArray encode() const;
        // A folder whose names not looked at yet have no readable launch is left out: they are taken
        // as new. `launchless`, if given, gets each such folder's id and how many names it had.
        static std::expected<State, DecodeError> decode(const QByteArray& json, QMap<QString, int>* launchless = nullptr);

        // What could be read of a ledger: every entry that decodes, and how many did not.
        struct Salvaged;
        // As decode(), but an entry that does not decode (or a folder whose value is no map) is left
        // out and counted; fails only when the file is no JSON object or its version no integer.
        static std::expected<Salvaged, DecodeError> decodeSkippingInvalid(const QByteArray& json);

    private:
        static std::expected<Salvaged, DecodeError> salvage(const QByteArray& json, bool skipInvalid);
    };

    // Loads the ledger at `storePath` (the application's is $XDG_DATA_HOME/harkwell/state.json).
    // `folderName` names a watched folder by its id in what the log says of it.
    using FolderName = std::function<QString(const QString& folderId)>;
    CaptureStateStore(QString storePath, QString legacyPath, Clock& clock, FolderName folderName = {});
    CaptureStateStore(const CaptureStateStore&) = delete;
    CaptureStateStore& operator=(const CaptureStateStore&) = delete;

    // True for recorded names, for names held in this run and for the first index's names not
    // looked at yet.
    bool hasSeen(const QString& name, const QString& folderId) const;
    // Records the name (and ends its hold).
    void markSeen(const QString& name, const QString& canonicalId, const QString& folderId, const QDateTime& date);
    // Records every name → capture id of `names` with one write of the file.
    void markSeen(const QMap<QString, QString>& names, const QString& folderId, const QDateTime& date);
    // Records the index marker alone: the folder counts as indexed from now on.
    void markIndexed(const QString& folderId, const QDateTime& date);
    // A first index in one write: the marker and `existing` (name → capture id) recorded, `unchecked`
    // kept as not looked at yet, against `launched`.
    void recordIndex(const QString& folderId, const QMap<QString, QString>& existing, const QStringList& unchecked,
        const QDateTime& launched, const QDateTime& date);
    Unchecked unchecked(const QString& folderId) const;
    // The first index's names looked at since, in one write: `existing` are recorded, and every name of
    // `looked` (existing, arrived since the launch, or gone) is no longer waiting to be looked at.
    void settleUnchecked(
        const QString& folderId, const QMap<QString, QString>& existing, const QStringList& looked, const QDateTime& date);
    // The file as it was taken: what its entry keeps to notice a change made to it later.
    struct Taken {
        std::optional<qint64> size;
        QDateTime modified;
        std::optional<quint64> device;
        std::optional<quint64> inode;
        QDateTime changed;
        bool operator==(const Taken&) const = default;

        // The file as `stat` found it.
        static Taken of(const FileStat& stat);
    };
    // A hold in memory only: the name counts as seen for this run and is written nowhere. `taken`,
    // the file as it was taken, goes into its entry when the name is recorded.
    void hold(const QString& name, const QString& folderId, Taken taken = {});
    // A recorded name's file, changed in time alone since (the same bytes): its entry keeps the file
    // as it is now, and its id and first sighting.
    void retake(const QString& name, const QString& folderId, Taken taken);
    // A first index about to begin: the launch it judges the files against is on disk before it
    // lists anything, so that a quit in the middle, however early, leaves the next start that
    // launch and not its own. Does nothing where a launch is kept already, or `launched` is invalid.
    void beginIndex(const QString& folderId, const QDateTime& launched);
    bool isHeld(const QString& name, const QString& folderId) const;
    // The recorded entry of a name, held or not.
    std::optional<SeenEntry> entry(const QString& name, const QString& folderId) const;
    void release(const QString& name, const QString& folderId);
    // Removes the names (recorded, or not looked at yet) so the next poll takes those files again;
    // returns how many recorded entries went.
    // Leaves the index marker, so the folder is not indexed afresh and the files count as new.
    int forget(const QStringList& names, const QString& folderId);
    // Entries in the folder's map, the index marker included; 0 means the folder was never indexed.
    int seenCount(const QString& folderId) const;

    // The files of this run that could not be taken and when each is tried again: in memory only,
    // beside the holds, so a restart tries them all afresh.
    CaptureBackoff& oddFiles() { return m_oddFiles; }

    State snapshot() const;
    const QString& storePath() const { return m_storePath; }
    // True when state.json was there at start but could not be read (it was kept aside as
    // state.json.invalid): an empty ledger then says nothing about what the folders' files are.
    bool startedFromDamagedFile() const { return m_startedFromDamagedFile; }
    // When that damaged state.json was last written (invalid when unknown): files not changed since
    // were there to be indexed or taken before it, and count as seen.
    const QDateTime& damagedFileWritten() const { return m_damagedFileWritten; }

    static constexpr int kCurrentVersion = 2;
    static constexpr char kIndexMarker[] = ".harkwell-index-done";

private:
    void load();
    void keepAside(const QString& why);
    void persistLocked();
    // Under the lock: drops `names` from the folder's names not looked at yet.
    void dropUncheckedLocked(const QString& folderId, const QSet<QString>& names);

    const QString m_storePath;
    const QString m_legacyPath;
    Clock& m_clock;
    FolderName m_folderName;
    mutable QMutex m_lock;  // guards m_state and serialises the writes of state.json
    State m_state;
    QMap<QString, QHash<QString, Taken>> m_held;     // folder id → names handed on and not yet settled → the file as taken
    QHash<QString, QSet<QString>> m_uncheckedNames;  // folder id → the names of its Unchecked, to look up
    bool m_startedFromDamagedFile = false;
    QDateTime m_damagedFileWritten;
    CaptureBackoff m_oddFiles;
};

// Defined outside its class: it holds a State, which is complete only here.
struct CaptureStateStore::State::Salvaged {
    State state;
    int skipped = 0;
    QMap<QString, int> launchless;  // as decode() reports them
};

}  // namespace harkwell
