#include "platform/files/FileHelper.h"

#include "platform/files/FileHelperWire.h"
#include "platform/files/FileNames.h"
#include "platform/files/MountPoints.h"

#include <QFile>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace harkwell {

namespace {

// What a lingering child is kept under: the mount its call was held by.
QString mountOf(const QString& path, const QByteArray& table)
{
    const std::optional<MountPoints::Mount> mount = MountPoints::holding(FileNames::native(path), table);
    return mount ? QFile::decodeName(mount->point) : path;
}

ListingError unanswered() { return ListingError{ETIMEDOUT, QStringLiteral("not answering"), true}; }

}  // namespace

FileHelper::FileHelper(ProcessRunner& processes, QByteArray program, std::chrono::milliseconds deadline)
    : m_processes(processes), m_program(std::move(program)), m_deadline(deadline)
{
}

bool FileHelper::mayHang(const QString& path)
{
    // How long a folder's answer stands while the mount table stays the same: a folder on the way
    // could still be swapped for a link meanwhile.
    constexpr std::chrono::seconds kFolderAnswerStands{1};
    const QByteArray native = FileNames::native(path);
    const MountTable::Reading table = m_mounts.current();
    const qsizetype slash = native.lastIndexOf('/');
    if (slash <= 0)
        return !MountPoints::staysOnLocalDisks(native, table.text);
    const QByteArray folder = native.left(slash);
    const auto now = std::chrono::steady_clock::now();
    FolderAnswer answer;
    {
        std::lock_guard<std::mutex> locked(m_folderLock);
        answer = m_folder;
    }
    if (answer.folder != folder || answer.generation != table.generation || now - answer.at >= kFolderAnswerStands) {
        answer = FolderAnswer{folder, table.generation, now, MountPoints::staysOnLocalDisks(folder, table.text),
            !MountPoints::below(folder, table.text).isEmpty()};
        std::lock_guard<std::mutex> locked(m_folderLock);
        m_folder = answer;
    }
    if (!answer.local)
        return true;
    // A mount inside the folder could be the file's own; else only the file itself, a link, could
    // lead off the local disks.
    if (answer.mountsBelow)
        return !MountPoints::staysOnLocalDisks(native, table.text);
    struct stat info { };
    return ::lstat(native.constData(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool FileHelper::isHeld(const QString& path)
{
    // Asked before every call to a watched folder: nothing held anywhere costs no look at the table.
    return m_stuck.any() && m_stuck.isStuck(mountOf(path, m_mounts.current().text));
}

std::optional<QList<QByteArray>> FileHelper::ask(
    QList<QByteArray> arguments, const std::function<bool()>& answered, std::chrono::milliseconds idle, int passed)
{
    // The path asked about comes right after the call's name.
    const QString mount = mountOf(FileNames::text(arguments.value(1)), m_mounts.current().text);
    if (m_stuck.isStuck(mount))
        return std::nullopt;
    arguments.prepend(QByteArray(kOption));
    arguments.prepend(m_program);
    QList<QByteArray> lines;
    ProcessOptions options;
    options.shareErrors = true;  // a fault of the child shows where this process's would
    options.passedDescriptor = passed;
    const auto run = m_processes.stream(
        arguments, idle,
        [&](const QByteArray& line) {
            if (line == FileHelperWire::kAnswer)
                return !answered || answered();
            lines.append(line);
            return true;
        },
        options);
    if (!run)
        return std::nullopt;
    if (run->ending == ProcessRun::Ending::KilledAtLimit)
        m_stuck.note(mount, *run);
    if (!run->succeeded())
        return std::nullopt;
    return lines;
}

std::expected<QList<FolderEntry>, ListingError> FileHelper::list(
    const QString& path, const std::function<bool()>& answered, bool lookUpUntyped)
{
    const auto lines = ask({lookUpUntyped ? "list" : "names", FileNames::native(path)}, answered, m_deadline);
    if (!lines || lines->isEmpty())
        return std::unexpected(unanswered());
    if (const auto failure = FileHelperWire::readFail(lines->last()))
        return std::unexpected(ListingError{failure->code, failure->text});
    if (lines->last() != "ok")
        return std::unexpected(unanswered());
    QList<FolderEntry> entries;
    entries.reserve(lines->size() - 1);
    for (qsizetype i = 0; i + 1 < lines->size(); ++i) {
        std::optional<FolderEntry> entry = FileHelperWire::readEntry(lines->at(i));
        if (!entry)
            return std::unexpected(unanswered());
        entries.append(std::move(*entry));
    }
    return entries;
}

std::optional<std::optional<FileStat>> FileHelper::stat(const QString& path, bool followLinks)
{
    const auto lines = ask({followLinks ? "stat" : "lstat", FileNames::native(path)}, {}, m_deadline);
    if (!lines || lines->size() != 1)
        return std::nullopt;
    return FileHelperWire::readStat(lines->first());
}

std::optional<bool> FileHelper::exists(const QString& path)
{
    const auto lines = ask({"exists", FileNames::native(path)}, {}, m_deadline);
    if (!lines || lines->size() != 1 || (lines->first() != "yes" && lines->first() != "no"))
        return std::nullopt;
    return lines->first() == "yes";
}

std::optional<int> FileHelper::readError(const QString& path) { return errorOf("readerror", path); }

std::optional<int> FileHelper::writeError(const QString& path) { return errorOf("writeerror", path); }

std::optional<int> FileHelper::errorOf(const QByteArray& call, const QString& path)
{
    const auto lines = ask({call, FileNames::native(path)}, {}, m_deadline);
    bool numbered = false;
    const int error = lines && lines->size() == 1 ? lines->first().toInt(&numbered) : 0;
    if (!numbered)
        return std::nullopt;
    return error;
}

std::expected<void, SourceCopyError> FileHelper::copyInto(const QString& sourcePath, const std::optional<FileStat>& expected,
    int destination, const QString& destinationName, const std::function<bool()>& answered)
{
    const auto lines
        = ask({"copy", FileNames::native(sourcePath), FileNames::native(destinationName), FileHelperWire::statLine(expected)},
            answered, m_deadline, destination);
    const SourceCopyError noAnswer{
        SourceCopyError::Kind::Unanswered, QStringLiteral("%1 stopped answering while it was copied").arg(sourcePath)};
    if (!lines || lines->size() != 1)
        return std::unexpected(noAnswer);
    if (lines->first() == "ok")
        return {};
    const auto failure = FileHelperWire::readFail(lines->first());
    const int kind = failure ? failure->code : -1;
    if (kind < int(SourceCopyError::Kind::Unreadable) || kind > int(SourceCopyError::Kind::Write))
        return std::unexpected(noAnswer);
    return std::unexpected(SourceCopyError{SourceCopyError::Kind(kind), failure->text});
}

std::optional<bool> FileHelper::sameBytes(const QString& kept, const QString& source, const std::function<bool()>& answered)
{
    // The source is the file that may hang: the call is kept under its mount.
    const auto lines = ask({"same", FileNames::native(source), FileNames::native(kept)}, answered, m_deadline);
    if (!lines || lines->size() != 1 || (lines->first() != "same" && lines->first() != "differ"))
        return std::nullopt;
    return lines->first() == "same";
}

std::optional<std::optional<double>> FileHelper::duration(const QString& path)
{
    const auto lines
        = ask({"duration", FileNames::native(path)}, {}, std::max(m_deadline, std::chrono::milliseconds(kDurationLimit)));
    if (!lines || lines->size() != 1)
        return std::nullopt;
    if (lines->first() == "none")
        return std::optional<double>();
    bool numbered = false;
    const double seconds = lines->first().startsWith("duration ") ? lines->first().mid(9).toDouble(&numbered) : 0.0;
    if (!numbered)
        return std::nullopt;
    return std::optional<double>(seconds);
}

}  // namespace harkwell
