#pragma once
// The lines a file helper's child reads and prints. A call is one line: its name and arguments as
// words separated by spaces. Its answer: one "." after each answer of the disk (in a listing or a
// folder's look-ups, after the first one at most every 20 ms), then the call's result in lines of
// words separated by spaces, then "end".
// Names and texts travel percent-encoded, so a name holding a newline or bytes that are not UTF-8
// arrives whole.

#include "platform/files/SourceCopy.h"
#include "platform/filesystem/FileSystem.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace harkwell {

class FileHelperWire {
public:
    static constexpr char kAnswer[] = ".";
    // The last line of each answer.
    static constexpr char kEnd[] = "end";
    // What a child says once it has started, before any call.
    static constexpr char kReady[] = "ready";

    // A call's line: each argument's bytes as one word.
    static QByteArray callLine(const QList<QByteArray>& arguments);

    // A path, name or message as one word, and back (names keep their bytes, as FileNames::text()).
    static QByteArray word(const QString& text);
    static QString text(const QByteArray& word);

    // "none", or "stat" and the item's size, time, kind, device and inode.
    static QByteArray statLine(const std::optional<FileStat>& info);
    static std::optional<std::optional<FileStat>> readStat(const QByteArray& line);

    // "entry", its kind and its name.
    static QByteArray entryLine(const FolderEntry& entry);
    static std::optional<FolderEntry> readEntry(const QByteArray& line);

    // "fail", a number (an errno or a kind), the user-facing text and, where there is one, the
    // user-facing reason a copy got no answer. The reason is a word of its own, left out where
    // empty: a parent of the build before, which reads three words, meets it only on a copy that got
    // no answer, and takes the line for one again.
    static QByteArray failLine(int code, const QString& text, const QString& reason = {});
    struct Failure {
        int code = 0;
        QString text;
        QString reason;
    };
    static std::optional<Failure> readFail(const QByteArray& line);

    // "same", "continues" or "other": how a watched file stands to a copy kept of it.
    static QByteArray comparisonWord(SourceComparison comparison);
    static std::optional<SourceComparison> readComparison(const QByteArray& line);
};

}  // namespace harkwell
