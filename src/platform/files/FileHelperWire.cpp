/*
 * Writes and reads the text lines that pass between the file helper's parent and child. Each
 * writer has a matching reader, and each reader returns nothing for a line not in its form, so a
 * caller can try one reader after another on the same line. Names and messages are
 * percent-encoded, so a space or newline inside one never splits a line. Flag fields are three
 * characters, with "-" for each flag not set.
 */
#include "platform/files/FileHelperWire.h"

#include "platform/files/FileNames.h"

namespace harkwell {

namespace {

// One character per flag, so a kind field is always three characters long, which readStat() and
// readEntry() check.
QByteArray flag(bool set, char letter) { return set ? QByteArray(1, letter) : QByteArrayLiteral("-"); }

}  // namespace

QByteArray FileHelperWire::callLine(const QList<QByteArray>& arguments)
{
    QByteArray line;
    for (const QByteArray& argument : arguments) {
        if (!line.isEmpty())
            line += ' ';
        // Percent-encoding turns a space into "%20", so splitting on ' ' gives back each argument;
        // an empty argument still leaves an empty word between two spaces.
        line += argument.toPercentEncoding();
    }
    return line;
}

QByteArray FileHelperWire::word(const QString& text) { return FileNames::native(text).toPercentEncoding(); }

QString FileHelperWire::text(const QByteArray& word) { return FileNames::text(QByteArray::fromPercentEncoding(word)); }

QByteArray FileHelperWire::statLine(const std::optional<FileStat>& info)
{
    if (!info)
        return QByteArrayLiteral("none");
    // For example, a regular file that is not a link gives "-r-".
    const QByteArray kind = flag(info->isDirectory, 'd') + flag(info->isRegular, 'r') + flag(info->isSymbolicLink, 'l');
    // The eight words, in order, are "stat", size, modified, kind, device, inode, links and
    // changed. For example, "stat 12 - -r- 5 7 1 -" is a 12-byte file with no valid times;
    // readStat() expects exactly this order and count.
    return QByteArrayLiteral("stat ") + QByteArray::number(info->size) + ' '
           + (info->modified.isValid() ? QByteArray::number(info->modified.toMSecsSinceEpoch()) : QByteArrayLiteral("-")) + ' '
           + kind + ' ' + QByteArray::number(info->device) + ' ' + QByteArray::number(info->inode) + ' '
           + QByteArray::number(info->links) + ' '
           + (info->changed.isValid() ? QByteArray::number(info->changed.toMSecsSinceEpoch()) : QByteArrayLiteral("-"));
}

// An empty outer optional means the line was malformed; an empty inner optional means the line was
// "none", so no item exists.
std::optional<std::optional<FileStat>> FileHelperWire::readStat(const QByteArray& line)
{
    if (line == "none")
        return std::optional<FileStat>();
    const QList<QByteArray> words = line.split(' ');
    if (words.size() != 8 || words[0] != "stat" || words[3].size() != 3)
        return std::nullopt;
    bool sized = false;
    bool onDevice = false;
    bool numbered = false;
    FileStat info;
    info.size = words[1].toLongLong(&sized);
    // "-" leaves the time invalid, as statLine() writes it.
    if (words[2] != "-") {
        bool timed = false;
        const qint64 modified = words[2].toLongLong(&timed);
        if (!timed)
            return std::nullopt;
        info.modified = QDateTime::fromMSecsSinceEpoch(modified, Qt::UTC);
    }
    info.isDirectory = words[3][0] == 'd';
    info.isRegular = words[3][1] == 'r';
    info.isSymbolicLink = words[3][2] == 'l';
    info.device = words[4].toULongLong(&onDevice);
    info.inode = words[5].toULongLong(&numbered);
    bool counted = false;
    info.links = words[6].toULongLong(&counted);
    if (words[7] != "-") {
        bool timed = false;
        const qint64 changed = words[7].toLongLong(&timed);
        if (!timed)
            return std::nullopt;
        info.changed = QDateTime::fromMSecsSinceEpoch(changed, Qt::UTC);
    }
    // The number checks are made together here; a bad time has already returned above.
    if (!sized || !onDevice || !numbered || !counted)
        return std::nullopt;
    return std::optional<FileStat>(info);
}

QByteArray FileHelperWire::entryLine(const FolderEntry& entry)
{
    const QByteArray kind = flag(entry.isDirectory, 'd') + flag(entry.isSymbolicLink, 'l') + flag(entry.typeKnown, 't');
    return QByteArrayLiteral("entry ") + kind + ' ' + word(entry.name);
}

std::optional<FolderEntry> FileHelperWire::readEntry(const QByteArray& line)
{
    const QList<QByteArray> words = line.split(' ');
    // An empty name word is refused, as is a kind field that is not three characters.
    if (words.size() != 3 || words[0] != "entry" || words[1].size() != 3 || words[2].isEmpty())
        return std::nullopt;
    return FolderEntry{text(words[2]), words[1][0] == 'd', words[1][1] == 'l', words[1][2] == 't'};
}

QByteArray FileHelperWire::failLine(int code, const QString& text, const QString& reason)
{
    QByteArray line = QByteArrayLiteral("fail ") + QByteArray::number(code) + ' ' + word(text);
    if (!reason.isEmpty())
        line += ' ' + word(reason);
    return line;
}

std::optional<FileHelperWire::Failure> FileHelperWire::readFail(const QByteArray& line)
{
    const QList<QByteArray> words = line.split(' ');
    bool numbered = false;
    const bool worded = (words.size() == 3 || words.size() == 4) && words[0] == "fail";
    const int code = worded ? words[1].toInt(&numbered) : 0;
    // A line that is not a fail line leaves `numbered` false, so this returns before words[2] is
    // read.
    if (!numbered)
        return std::nullopt;
    return Failure{code, text(words[2]), words.size() == 4 ? text(words[3]) : QString()};
}

QByteArray FileHelperWire::comparisonWord(SourceComparison comparison)
{
    switch (comparison) {
    case SourceComparison::Same:
        return QByteArrayLiteral("same");
    case SourceComparison::Continues:
        return QByteArrayLiteral("continues");
    case SourceComparison::Other:
        // Other leaves the switch to share the final return, so any value outside the three cases
        // also reads as "other".
        break;
    }
    return QByteArrayLiteral("other");
}

std::optional<SourceComparison> FileHelperWire::readComparison(const QByteArray& line)
{
    // Each value is matched against its own comparisonWord(), so the reader always accepts exactly
    // what the writer produces.
    for (const SourceComparison comparison : {SourceComparison::Same, SourceComparison::Continues, SourceComparison::Other}) {
        if (line == comparisonWord(comparison))
            return comparison;
    }
    return std::nullopt;
}

}  // namespace harkwell
