/*
 * Lists the files of one special folder as dated FileEntry values. scan walks the folder with
 * TreeWalk under the given depth, excluded names and kLimit, and turns each walked file into an
 * entry with a new id, a path under folderName and a file URL. The date comes from the first
 * source that yields one: captureTime for the inbox, then a date in the file's name, then one in
 * its top-level folder's name, then the walk's modification time. A failed walk gives an empty
 * list.
 */
#include "vault/SpecialFolders.h"

#include "platform/files/FileNames.h"
#include "platform/walk/TreeWalk.h"
#include "vault/FileClassifier.h"
#include "vault/ListedPaths.h"

#include <QFile>
#include <QUrl>

#include <algorithm>

namespace harkwell {

std::optional<QDateTime> SpecialFolders::captureTime(const QString& filename)
{
    // "yyMMdd-HHmmss", then the end of the name, a "_" of a second capture of that second, or the
    // extension.
    constexpr qsizetype kIdLength = 13;
    const auto digits = [&](qsizetype from, qsizetype count) {
        // isDigit also accepts digits of other scripts; the 0x7f check keeps only ASCII ones,
        // which toInt below can read.
        for (qsizetype i = from; i < from + count; ++i)
            if (!filename.at(i).isDigit() || filename.at(i).unicode() > 0x7f)
                return false;
        return true;
    };
    // The size check comes first so the at() calls below stay in range.
    if (filename.size() < kIdLength || !digits(0, 6) || filename.at(6) != QLatin1Char('-') || !digits(7, 6))
        return std::nullopt;
    // "260301-143005_2.md" passes with '_' at index 13; "260301-1430059" fails.
    if (filename.size() > kIdLength && filename.at(kIdLength) != QLatin1Char('_') && filename.at(kIdLength) != QLatin1Char('.'))
        return std::nullopt;
    const auto number = [&](qsizetype from) { return QStringView(filename).mid(from, 2).toInt(); };
    // The two-digit year is read as 20yy; a month of 13 or a minute of 61 fails isValid below.
    const QDate day(2000 + number(0), number(2), number(4));
    const QTime time(number(7), number(9), number(11));
    if (!day.isValid() || !time.isValid())
        return std::nullopt;
    // A capture id is the capture's local time, as its note's name shows it.
    return QDateTime(day, time, Qt::LocalTime).toUTC();
}

QList<FileEntry> SpecialFolders::scan(const QString& folderPath, const QString& folderName, FileEntry::Source source,
    std::optional<int> maxDepth, const QStringList& excludeNames, Clock& clock)
{
    WalkRules rules;
    rules.prunedNames = QSet<QString>(excludeNames.begin(), excludeNames.end());
    rules.skipHidden = true;
    rules.maxDepth = maxDepth;
    const auto walked = TreeWalk::walk(folderPath, rules, clock, kLimit);
    if (!walked)
        return {};

    QList<FileEntry> entries;
    // Trailing slashes are chopped so that root + '/' + relative never doubles the slash.
    QByteArray root = QFile::encodeName(folderPath);
    while (root.endsWith('/'))
        root.chop(1);
    for (const WalkedFile& file : walked->files) {
        // Composed form (NFC), so a decomposed name from disk still matches "README.md" and its
        // composed spelling.
        const QString inner = file.relativePath().normalized(QString::NormalizationForm_C);
        // Only a README.md at the top is skipped; "sub/README.md" stays listed.
        if (inner == QLatin1String("README.md"))
            continue;
        FileEntry entry;
        entry.id = QUuid::createUuid();
        entry.setFilename(ListedPaths::lastComponent(inner));
        entry.setRelativePath(folderName + QLatin1Char('/') + inner);
        entry.setParentFolder(ListedPaths::parentName(entry.relativePath()));
        // A capture's note carries its time in its name; a delivery folder named for its day dates the
        // files in it that carry no day of their own.
        std::optional<QDateTime> date
            = source == FileEntry::Source::Inbox ? captureTime(entry.filename()) : std::optional<QDateTime>();
        if (!date)
            date = FileClassifier::parseFilenameDate(entry.filename());
        const QStringList parts = ListedPaths::components(inner);
        // Only for a file inside a subfolder: parts.first() is that top-level folder's name.
        if (!date && parts.size() >= 2)
            date = FileClassifier::parseFilenameDate(parts.first());
        entry.creationDate = date ? date->toUTC() : file.modified();
        entry.modificationDate = entry.creationDate;
        entry.size = 0;
        // Built from the walk's raw bytes, not the normalized string, so the URL names the file as
        // it is on disk.
        entry.setFullPath(FileNames::fileUrl(root + '/' + file.relative.toByteArray()));
        entry.source = source;
        entries.append(std::move(entry));
    }
    std::stable_sort(
        entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) { return a.creationDate > b.creationDate; });
    return entries;
}

}  // namespace harkwell
