/*
 * Copies a file listed below the remotes folder into a folder of its own under the temporary
 * folder by running cp, all within one deadline set at the start. When cp fails, the mount's
 * folder is listed with find and the listed name is looked for there, so that a name spelled
 * another way can still be copied. Each copy's folder begins with a prefix drawn once per run;
 * removeCopy drops one copy's folder, and removeLeftovers drops every folder not made by this run.
 * Failures come back as text for the user, with their own text when the mount did not answer in
 * time.
 */
#include "vault/RemoteCopy.h"

#include "platform/files/FileNames.h"
#include "platform/files/NativeFiles.h"
#include "platform/paths/Paths.h"

#include <QDir>
#include <QFile>
#include <QUuid>

namespace harkwell {

namespace {

using Steady = std::chrono::steady_clock;

// Equal length in code points, with the pattern's ASCII code points matched exactly; any non-ASCII
// code point of the pattern matches any code point of the name. For example, [é, ., m, d] matches
// [x, ., m, d].
bool matchesWithWildcards(const QList<uint>& pattern, const QList<uint>& name)
{
    if (pattern.size() != name.size())
        return false;
    for (qsizetype i = 0; i < pattern.size(); ++i)
        if (pattern[i] < 0x80 && pattern[i] != name[i])
            return false;
    return true;
}

// The beginning of this run's copy folders: what removeLeftovers() keeps.
const QByteArray& runPrefix()
{
    // Made once per process: "copy-", the first 12 hex digits of a random id, then "-".
    static const QByteArray prefix = "copy-" + QUuid::createUuid().toByteArray(QUuid::Id128).left(12) + '-';
    return prefix;
}

QByteArray lastComponent(const QByteArray& path) { return path.mid(path.lastIndexOf('/') + 1); }

QByteArray folderOf(const QByteArray& path) { return path.left(path.lastIndexOf('/')); }

std::chrono::milliseconds remaining(Steady::time_point deadline)
{
    // At least 1 ms, so a deadline already passed still gives the runner a positive limit.
    return std::max(
        std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()));
}

QString notAnswering(std::chrono::milliseconds limit)
{
    return QStringLiteral("The remote mount didn’t answer within %1 seconds.")
        .arg(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

}  // namespace

bool RemoteCopy::isBelowRemotes(const QByteArray& path, const std::optional<QString>& remotesPath)
{
    if (!remotesPath || remotesPath->isEmpty())
        return false;
    QByteArray folder = QFile::encodeName(Paths::expandTilde(*remotesPath));
    // Trailing slashes go, so "~/r/" and "~/r" are treated alike; only paths strictly below the
    // folder count, not the folder itself.
    while (folder.endsWith('/'))
        folder.chop(1);
    return path.startsWith(folder + '/');
}

bool RemoteCopy::isOnSSHFS(const FileEntry& entry, const std::optional<QString>& remotesPath)
{
    return isBelowRemotes(FileNames::nativePath(entry.fullPath()), remotesPath);
}

QString RemoteCopy::copyFolder() { return Paths::temporaryFolder() + QStringLiteral("/harkwell"); }

std::optional<QString> RemoteCopy::findOnMount(const QStringList& names, const QString& filename)
{
    // An exact match wins. After that, the first name equal once both are in composed form, or the
    // first name the wildcard match accepts.
    if (names.contains(filename))
        return filename;
    const QString composed = filename.normalized(QString::NormalizationForm_C);
    const QList<uint> pattern = filename.toUcs4();
    for (const QString& name : names)
        if (name.normalized(QString::NormalizationForm_C) == composed || matchesWithWildcards(pattern, name.toUcs4()))
            return name;
    return std::nullopt;
}

std::expected<QByteArray, QString> RemoteCopy::copyToTemp(
    const FileEntry& entry, ProcessRunner& runner, std::chrono::milliseconds limit)
{
    const auto deadline = Steady::now() + limit;
    const QByteArray source = FileNames::nativePath(entry.fullPath());
    const QByteArray sourceName = lastComponent(source);
    const QByteArray sourceFolder = folderOf(source);
    const QString shownName = FileNames::display(sourceName);
    const QString couldNotCopy = QStringLiteral("“%1” couldn’t be copied from the remote mount.").arg(shownName);

    const QByteArray root = QFile::encodeName(copyFolder());
    QDir().mkpath(copyFolder());
    // A folder for each copy, so two files of one name never collide, and removeCopy can remove
    // the whole folder.
    const auto folder = NativeFiles::makeUniqueFolder(root, runPrefix());
    if (!folder)
        return std::unexpected(QStringLiteral("The folder for copies of remote files couldn’t be made."));
    // A name that is valid UTF-8 is written in decomposed form; other bytes are kept as they are.
    const QByteArray destination
        = *folder + '/'
          + (FileNames::isValidUtf8(sourceName) ? QString::fromUtf8(sourceName).normalized(QString::NormalizationForm_D).toUtf8()
                                                : sourceName);
    // Every failure after this point removes the copy's folder.
    const auto fail = [&](const QString& text) -> std::expected<QByteArray, QString> {
        NativeFiles::removeAll(*folder);
        return std::unexpected(text);
    };
    const auto copy = [&](const QByteArray& from) {
        return runner.run(QList<QByteArray>{"cp", "--", from, destination}, remaining(deadline), {});
    };

    auto copied = copy(source);
    if (!copied)
        return fail(couldNotCopy + QLatin1Char(' ') + copied.error().text);
    if (copied->ending == ProcessRun::Ending::KilledAtLimit)
        return fail(notAnswering(limit));
    if (copied->succeeded())
        return destination;

    // The mount may spell the name otherwise than the listing did: look for it in its folder.
    const auto listing = runner.run(
        QList<QByteArray>{"find", sourceFolder, "-mindepth", "1", "-maxdepth", "1", "-printf", "%f\\0"}, remaining(deadline), {});
    if (!listing)
        return fail(couldNotCopy);
    if (listing->ending == ProcessRun::Ending::KilledAtLimit)
        return fail(notAnswering(limit));
    QStringList names;
    // Each name from find ends in a NUL, so the split leaves an empty last element. The shown
    // names keep the same indexes as the native ones.
    QList<QByteArray> nativeNames = listing->output.split('\0');
    for (const QByteArray& name : std::as_const(nativeNames))
        names.append(FileNames::display(name));
    const auto found = findOnMount(names, entry.filename());
    if (!found)
        return fail(couldNotCopy);
    // The first native name whose shown form is the one found is the one copied.
    copied = copy(sourceFolder + '/' + nativeNames.at(names.indexOf(*found)));
    if (copied && copied->ending == ProcessRun::Ending::KilledAtLimit)
        return fail(notAnswering(limit));
    if (!copied || !copied->succeeded())
        return fail(couldNotCopy);
    return destination;
}

void RemoteCopy::removeCopy(const QByteArray& copy)
{
    const QByteArray folder = folderOf(copy);
    // Only a folder named like a copy folder is removed, so a path not made by copyToTemp leaves
    // its folder alone.
    if (lastComponent(folder).startsWith("copy-"))
        NativeFiles::removeAll(folder);
}

void RemoteCopy::removeLeftovers()
{
    const QByteArray root = QFile::encodeName(copyFolder());
    // When the root cannot be read, nothing is removed; folders with this run's prefix are kept.
    for (const QByteArray& name : NativeFiles::entryNames(root).value_or(QList<QByteArray>()))
        if (!name.startsWith(runPrefix()))
            NativeFiles::removeAll(root + '/' + name);
}

}  // namespace harkwell
