/*
 * Lists the files on the remote mounts by running `ls` and `find` in child processes and parsing
 * their NUL-separated output into entries. scan() starts one detached thread per entry of the
 * remotes folder. Each thread runs scanMount() and reports into a shared MountScans, which the
 * caller waits on for at most limits.all. scanMount() probes the mount with `ls` before running
 * `find`, and records killed children in StuckMounts. entryFor() turns each printed path into an
 * entry, letting one folder's consecutive files share a Place through LastPlace. listFolder()
 * separately lists one folder's regular files with their times and sizes.
 */
#include "vault/RemoteFolders.h"

#include "platform/files/FileNames.h"
#include "platform/syslog/SystemLog.h"
#include "platform/threads/ThreadName.h"
#include "platform/threads/ThreadStart.h"
#include "platform/walk/TreeWalk.h"
#include "vault/FileClassifier.h"
#include "vault/FileDates.h"
#include "vault/ListedPaths.h"

#include <QDir>
#include <QFile>
#include <QUrl>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace harkwell {

namespace {

// What the mount scans of one call share. A scan still running when the call has stopped waiting
// keeps the state alive and appends to it unread.
struct MountScans {
    std::mutex lock;  // guards every field below
    std::condition_variable finished;
    QList<FileEntry> entries;
    // Mounts not yet reported. It starts at the mount count, and each finished thread or refused
    // start takes one off, so the wait ends when it reaches zero.
    qsizetype running = 0;
};

// The path must be longer than the extension, and the character just before the extension must be
// a dot. So "pdf" matches "a.PDF" but neither "pdf" alone nor "xpdf". An empty set matches
// nothing.
bool hasIncludedExtension(const QString& path, const QSet<QString>& extensions)
{
    for (const QString& extension : extensions)
        if (path.size() > extension.size() && path.endsWith(extension, Qt::CaseInsensitive)
            && path.at(path.size() - extension.size() - 1) == QLatin1Char('.'))
            return true;
    return false;
}

// find's NUL-separated paths, as bytes; a last path cut off by the kill has no terminator and is dropped.
QList<QByteArray> printedPaths(const QByteArray& output)
{
    QList<QByteArray> paths;
    qsizetype start = 0;
    // For output "a\0\0b\0c", the terminators are at 1, 2 and 4. This yields "a", skips the empty
    // piece between the two NULs, yields "b", and leaves out the unterminated "c".
    for (qsizetype end = output.indexOf('\0'); end >= 0; end = output.indexOf('\0', start)) {
        if (end > start)
            paths.append(output.mid(start, end - start));
        start = end + 1;
    }
    return paths;
}

}  // namespace

QList<FileEntry> RemoteFolders::scan(
    const QString& remotesFolder, const QSet<QString>& includeExtensions, StuckMounts& stuck, ProcessRunner& runner)
{
    return scan(remotesFolder, includeExtensions, stuck, runner, Limits{});
}

QList<FileEntry> RemoteFolders::scan(const QString& remotesFolderAsGiven, const QSet<QString>& includeExtensions,
    StuckMounts& stuck, ProcessRunner& runner, Limits limits)
{
    // Trailing slashes are dropped so that "/r/" and "/r" build the same mount paths and prefixes;
    // a lone "/" is kept.
    QString remotesFolder = remotesFolderAsGiven;
    while (remotesFolder.size() > 1 && remotesFolder.endsWith(QLatin1Char('/')))
        remotesFolder.chop(1);
    SystemLog::write(QStringLiteral("[harkwell] scanRemotes starting at %1").arg(remotesFolder));
    // A remotes folder that cannot be listed counts as having no mounts, and the scan returns
    // empty.
    const QStringList mounts = TreeWalk::entryNames(remotesFolder).value_or(QStringList());

    // Held by shared pointer, not on the stack: a thread may outlive this call, and each thread
    // keeps its own reference.
    auto scans = std::make_shared<MountScans>();
    scans->running = mounts.size();
    for (const QString& mount : mounts) {
        // Own threads, not a shared pool: a frozen mount must not hold up the others.
        const std::optional<QString> refused
            = ThreadStart::detached([scans, remotesFolder, mount, includeExtensions, &stuck, &runner, limits] {
                  ThreadName::set("hw.vault.remote");
                  QList<FileEntry> found = scanMount(remotesFolder, mount, includeExtensions, stuck, runner, limits);
                  std::lock_guard guard(scans->lock);
                  scans->entries.append(std::move(found));
                  --scans->running;
                  scans->finished.notify_all();
              });
        if (refused) {
            // Listed again at the next scan, as a mount that did not answer is.
            SystemLog::write(QStringLiteral("[harkwell] scanRemotes: %1 not listed: %2").arg(mount, *refused));
            std::lock_guard guard(scans->lock);
            --scans->running;
        }
    }

    QList<FileEntry> entries;
    {
        std::unique_lock guard(scans->lock);
        // Waits at most limits.all; the predicate also covers spurious wakeups. On timeout, only
        // what finished threads have appended so far is returned.
        scans->finished.wait_for(guard, limits.all, [&] { return scans->running == 0; });
        // Copied while the lock is still held, because threads that finish late may append after
        // the wait has ended.
        entries = scans->entries;
    }
    SystemLog::write(
        QStringLiteral("[harkwell] scanRemotes done: %1 files from %2 mounts").arg(entries.size()).arg(mounts.size()));
    return entries;
}

QList<FileEntry> RemoteFolders::scanMount(const QString& remotesFolder, const QString& mount,
    const QSet<QString>& includeExtensions, StuckMounts& stuck, ProcessRunner& runner, Limits limits)
{
    const QString mountPath = remotesFolder + QLatin1Char('/') + mount;
    // A mount whose earlier killed child has not gone yet is skipped rather than probed again.
    if (stuck.isStuck(mountPath)) {
        SystemLog::write(QStringLiteral("[harkwell] mount not answering, its last listing still waits: %1").arg(mount));
        return {};
    }
    // A short `ls` probe runs first, so a frozen mount costs only limits.probe rather than the
    // whole find limit.
    const auto probe = runner.run({QStringLiteral("ls"), QStringLiteral("--"), mountPath}, limits.probe);
    // When the runner gives no run at all, the mount adds nothing and is not marked stuck.
    if (!probe)
        return {};
    // A probe killed at its limit is noted, so later scans skip this mount until that child has
    // gone.
    if (probe->ending == ProcessRun::Ending::KilledAtLimit) {
        stuck.note(mountPath, *probe);
        SystemLog::write(QStringLiteral("[harkwell] skipping frozen mount: %1").arg(mount));
        return {};
    }
    // A probe that ran but failed, such as a listing that cannot be read, adds nothing.
    if (!probe->succeeded())
        return {};

    // -H: a mount that is a symbolic link is scanned at its target; links further down are not followed.
    const auto listing
        = runner.run({QStringLiteral("find"), QStringLiteral("-H"), mountPath, QStringLiteral("-maxdepth"), QStringLiteral("5"),
                         QStringLiteral("-not"), QStringLiteral("-name"), QStringLiteral(".*"), QStringLiteral("-print0")},
            limits.scan);
    if (!listing)
        return {};
    // Unlike the probe, a find killed at its limit still contributes the paths it printed;
    // printedPaths drops a last path that was cut off.
    if (listing->ending == ProcessRun::Ending::KilledAtLimit) {
        SystemLog::write(QStringLiteral("[harkwell] killing slow mount scan: %1").arg(mount));
        stuck.note(mountPath, *listing);
    }

    QList<FileEntry> entries;
    // One LastPlace per mount, so consecutive files of the same folder in find's order share one
    // Place.
    LastPlace last;
    for (const QByteArray& path : printedPaths(listing->output))
        if (hasIncludedExtension(FileNames::display(path), includeExtensions))
            entries.append(entryFor(path, remotesFolder, last));
    return entries;
}

// Remote files are never stat'ed: the dates come only from the file name, falling back to the
// distant past, and the size is always 0.
FileEntry RemoteFolders::entryFor(const QByteArray& native, const QString& remotesFolder, LastPlace& last)
{
    const QString path = FileNames::display(native);
    FileEntry entry;
    entry.id = QUuid::createUuid();
    const QString prefix = remotesFolder + QLatin1Char('/');
    // A path that is not below the prefix keeps its whole text, so `relative` is as long as `path`
    // and the branch below takes the else side.
    const QString relative = path.startsWith(prefix) ? path.mid(prefix.size()) : path;
    // A file whose path is the remotes folder's text and its own shares its folder's place with
    // the files beside it, as a vault listing's do; any other keeps its URL's bytes.
    if (relative.size() < path.size() && !relative.isEmpty() && FileNames::isValidUtf8(native)
        && remotesFolder.startsWith(QLatin1Char('/')) && QDir::cleanPath(remotesFolder) == remotesFolder) {
        // For "/r/m/a/b.pdf" under "/r", relative is "m/a/b.pdf", giving folder "m/a" and listed
        // name "b.pdf". Without a slash, the folder is empty and sliced(0) keeps the whole name.
        const qsizetype slash = relative.lastIndexOf(QLatin1Char('/'));
        const QString folder = slash < 0 ? QString() : relative.left(slash);
        // A new Place is built only when the folder differs from the previous entry's folder.
        if (!last.place || folder != last.folderPath) {
            last.folderPath = folder;
            last.place = FileEntry::Place(FileLocation(remotesFolder, QString()), ListedPaths::parentName(path), folder);
        }
        entry.setListed(relative.sliced(slash + 1), *last.place);
    } else {
        entry.setRelativePath(relative);
        entry.setParentFolder(ListedPaths::parentName(path));
        entry.setFullPath(FileNames::fileUrl(native));
    }
    // The name is stored in composed form (NFC) whatever the mount's spelling, and it is this form
    // that the classifier sees.
    entry.setFilename(ListedPaths::lastComponent(path).normalized(QString::NormalizationForm_C));
    const auto classification = FileClassifier::classify(entry.filename(), entry.relativePath());
    // Both dates are the same value: the name's date or the distant past.
    entry.creationDate = classification.filenameDate.value_or(FileDates::distantPast());
    entry.modificationDate = entry.creationDate;
    entry.size = 0;
    entry.source = FileEntry::Source::Workspace;
    entry.setFilenameDate(classification.filenameDate);
    entry.setDomain(classification.domain);
    entry.setFileType(classification.fileType);
    return entry;
}

}  // namespace harkwell

namespace harkwell {

std::expected<QList<RemoteFolders::FolderItem>, QString> RemoteFolders::listFolder(
    const QByteArray& folder, ProcessRunner& runner, std::chrono::milliseconds limit)
{
    // -printf writes four NUL-ended fields per file: the name, the modification and birth times as
    // fractional epoch seconds, and the size in bytes.
    const auto listing = runner.run(QList<QByteArray>{"find", folder, "-mindepth", "1", "-maxdepth", "1", "-type", "f", "-not",
                                        "-name", ".*", "-printf", "%f\\0%T@\\0%B@\\0%s\\0"},
        limit, {});
    // A run that could not be made lists as empty rather than failing; only a kill at the limit is
    // reported to the user.
    if (!listing)
        return QList<FolderItem>();
    if (listing->ending == ProcessRun::Ending::KilledAtLimit)
        return std::unexpected(QStringLiteral("The remote mount doesn’t answer."));
    // The final terminator leaves an empty last piece, so two files give nine pieces. The loop
    // takes only complete groups of four (i = 0 and 4), so that piece and any cut-off group are
    // ignored.
    const QList<QByteArray> fields = listing->output.split('\0');
    QList<FolderItem> items;
    for (qsizetype i = 0; i + 3 < fields.size(); i += 4) {
        FolderItem item;
        item.name = fields[i];
        bool valid = false;
        const double seconds = fields[i + 1].toDouble(&valid);
        // A time that does not parse as a number leaves `modified` unset; for example,
        // 1700000000.5 s becomes 1700000000500 ms.
        if (valid)
            item.modified = QDateTime::fromMSecsSinceEpoch(qint64(seconds * 1000));
        // find gives a negative time where the file system keeps no birth time.
        const double born = fields[i + 2].toDouble(&valid);
        if (valid && born > 0)
            item.born = QDateTime::fromMSecsSinceEpoch(qint64(born * 1000));
        // A size that does not parse becomes 0.
        item.size = fields[i + 3].toLongLong();
        items.append(item);
    }
    return items;
}

}  // namespace harkwell
