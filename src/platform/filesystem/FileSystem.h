#pragma once
// The few questions capture asks of local folders: what a folder holds (one level, hidden entries
// left out, in the order the file system gives), and a file's size and modification time.
// Tests put a fake in its place to deny a listing or make a size change between two reads.
// Names and paths are text as FileNames::text() makes it, so a name that is not UTF-8 keeps its
// bytes and can be asked about again.

#include "platform/files/FileNames.h"
#include "platform/files/NativeFiles.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>

namespace harkwell {

struct FolderEntry {
    QString name;
    bool isDirectory = false;  // also a symbolic link to a folder
    bool isSymbolicLink = false;
    // False where the read gave no type and nobody looked the entry up (listNames): then neither
    // flag above says anything.
    bool typeKnown = true;
};

struct ListingError {
    int code = 0;             // errno
    QString text;             // the system's description, "Permission denied"
    bool unanswered = false;  // no answer came in time (code ETIMEDOUT), or the process asking failed (ECHILD)

    bool isPermissionDenied() const;
};

// Why a call got no answer: its disk did not answer in time, an earlier call there is still held,
// or the process that asks it failed (`failed`). User-facing.
struct NoAnswer {
    QString reason;
    bool failed = false;

    // A call refused with `error` for a reason that is no file's nor folder's: harkwell's or the
    // computer's limit on open files (EMFILE, ENFILE, ENOMEM), or a share whose connection is gone
    // (ENOTCONN, ECONNABORTED). No answer about the item then, with that reason (`failed`, as it is to be said);
    // nothing for an error that is the item's own.
    static std::optional<NoAnswer> ofError(int error);
};

struct FileStat {
    qint64 size = 0;
    QDateTime modified;
    bool isDirectory = false;
    bool isRegular = true;        // false for folders, FIFOs, sockets, devices and (from linkStat) links
    bool isSymbolicLink = false;  // only linkStat answers for a link itself
    quint64 device = 0;
    quint64 inode = 0;
    quint64 links = 1;  // the file's names (hard links); another may lie anywhere on its disk
    // When the file itself last changed (its status: a rename, a write, a new link), to the
    // millisecond; invalid where not known.
    QDateTime changed;
    // What tells a file still being written from one at rest.
    bool sameContentAs(const FileStat& other) const { return size == other.size && modified == other.modified; }
    // Whether the name still leads to the same file, not one renamed into its place.
    bool sameFileAs(const FileStat& other) const { return device == other.device && inode == other.inode; }
    bool operator==(const FileStat&) const = default;
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    virtual std::expected<QList<FolderEntry>, ListingError> listFolder(const QString& path) = 0;
    // As listFolder(), calling `answered` after each answer of the file system on the way (the
    // folder opened, each read of its entries, each look-up of an entry whose type the read did not
    // give), so that whoever waits can tell a long listing from one that hangs. A false return stops
    // the listing: nobody waits for it any more.
    virtual std::expected<QList<FolderEntry>, ListingError> listFolder(const QString& path, const std::function<bool()>& answered)
    {
        auto listing = listFolder(path);
        if (answered)
            (void)answered();
        return listing;
    }
    // As listFolder(path, answered), but an entry the read gave no type for is not looked up
    // (typeKnown false): a user-space mount gives none, and a look-up each costs a whole call of a
    // slow one for every entry, at every listing.
    virtual std::expected<QList<FolderEntry>, ListingError> listNames(const QString& path, const std::function<bool()>& answered)
    {
        return listFolder(path, answered);
    }
    // Follows symbolic links; nothing when the item cannot be reached.
    virtual std::optional<FileStat> stat(const QString& path) = 0;
    // As stat(), but a symbolic link answers for itself: what a watched file is, not where it leads.
    virtual std::optional<FileStat> linkStat(const QString& path) = 0;
    // As stat() or linkStat(), but a call that got no answer says so, and why, rather than answer as
    // a missing item: whoever marks a file by that answer tells the two apart.
    virtual std::expected<std::optional<FileStat>, NoAnswer> lookUp(const QString& path, bool followLinks)
    {
        return followLinks ? stat(path) : linkStat(path);
    }
    // The sizes and times of the entries `names` of `folder` (a link answers for itself, an entry no
    // longer there with none), in one call rather than one a file: a share's helper looks them all up
    // itself, with no round trip between them. Looked up in order while `budget` lasts (at least the
    // first), so the answer may hold only the first names'; `answered` is told as look-ups answer
    // (by another process, not after every one), and a false return stops there. No answer at all
    // when any look-up got none.
    virtual std::expected<QList<std::optional<FileStat>>, NoAnswer> lookUpIn(
        const QString& folder, const QStringList& names, std::chrono::milliseconds budget, const std::function<bool()>& answered)
    {
        const auto until = FileSystem::until(budget);
        QList<std::optional<FileStat>> found;
        found.reserve(names.size());
        for (const QString& name : names) {
            if (!found.isEmpty() && std::chrono::steady_clock::now() >= until)
                break;
            auto looked = lookUp(folder + QLatin1Char('/') + name, false);
            if (!looked)
                return std::unexpected(looked.error());
            found.append(std::move(*looked));
            if (answered && !answered())
                break;
        }
        return found;
    }
    virtual bool exists(const QString& path) = 0;
    // 0 when the file opens for reading (a symbolic link is not followed, a FIFO not waited on),
    // else the errno of the refusal.
    virtual int readError(const QString& path) = 0;
    // As readError(), but a call that got no answer says so, and why, rather than answer with an
    // errno: whoever holds a file back for its refusal tells the two apart.
    virtual std::expected<int, NoAnswer> readErrorAnswer(const QString& path) { return readError(path); }
    // 0 when this process may make files in the folder at `path`, else the errno of the refusal
    // (a read-only disk, a folder of another user's).
    virtual int writeError(const QString& path) = 0;
    // Whether a call about `path` is held back: an earlier one on its disk has still had no answer,
    // and until it has, a call there answers at once with nothing (no item, a listing `unanswered`),
    // which says nothing about the file. Whoever tells a missing file from a silent disk waits.
    virtual bool isHeld(const QString& path)
    {
        (void)path;
        return false;
    }
    // Readies what calls about `path` need besides the disk's answers (the process that asks them),
    // so that whoever counts a deadline from those answers can start counting after it.
    virtual void prepare(const QString& path) { (void)path; }
    // Makes the folder `path` and the missing ones above it: 0, or the errno of the refusal
    // (ETIMEDOUT when its disk gave no answer).
    virtual int makePath(const QString& path) { return NativeFiles::makePath(FileNames::native(path)); }
    // Whether calls about `path` are made by another process, so that a disk that stops answering
    // holds only that one: whoever would probe the disk before touching it from this process need
    // not.
    virtual bool asksAside(const QString& path)
    {
        (void)path;
        return false;
    }

    // The moment a budget from now ends; a budget of a year or more never does.
    static std::chrono::steady_clock::time_point until(std::chrono::milliseconds budget)
    {
        if (budget >= std::chrono::hours(24 * 365))
            return std::chrono::steady_clock::time_point::max();
        return std::chrono::steady_clock::now() + budget;
    }
};

}  // namespace harkwell
