#include "platform/files/FileHelperChild.h"

#include "platform/files/FileHelperWire.h"
#include "platform/files/FileNames.h"
#include "platform/files/SourceCopy.h"
#include "platform/filesystem/LocalFileSystem.h"
#include "platform/media/FfmpegDurationProbe.h"

#include <cerrno>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace harkwell {

namespace {

// Standard output is a pipe to the parent, which reads each line as it comes.
void say(const QByteArray& line)
{
    const QByteArray whole = line + '\n';
    qsizetype at = 0;
    while (at < whole.size()) {
        const ssize_t wrote = ::write(STDOUT_FILENO, whole.constData() + at, size_t(whole.size() - at));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return;  // the parent is gone; so will this process be
        at += wrote;
    }
}

bool answered()
{
    say(FileHelperWire::kAnswer);
    return true;
}

int list(LocalFileSystem& files, const QString& path, bool lookUpUntyped)
{
    const auto listing = lookUpUntyped ? files.listFolder(path, answered) : files.listNames(path, answered);
    if (!listing) {
        say(FileHelperWire::failLine(listing.error().code, listing.error().text));
        return 0;
    }
    for (const FolderEntry& entry : *listing)
        say(FileHelperWire::entryLine(entry));
    say("ok");
    return 0;
}

// copy <source> <destination's name> <the state the source must have, as a stat line>, into descriptor 3
int copy(const QList<QByteArray>& words)
{
    const std::optional<std::optional<FileStat>> expected = FileHelperWire::readStat(words[2]);
    if (!expected)
        return 2;
    const auto copied = SourceCopy::copyInto(FileNames::text(words[0]), *expected, 3, FileNames::text(words[1]), answered);
    say(copied ? QByteArrayLiteral("ok") : FileHelperWire::failLine(int(copied.error().kind), copied.error().text));
    return 0;
}

}  // namespace

int FileHelperChild::run(const QList<QByteArray>& words)
{
    // Ends with the process that asked: nobody else reads the answer.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        return 2;
    if (words.size() < 2)
        return 2;
    const QByteArray& call = words[0];
    const QString path = FileNames::text(words[1]);
    LocalFileSystem files;
    if (words.size() == 2 && (call == "list" || call == "names"))
        return list(files, path, call == "list");
    if (words.size() == 2 && (call == "stat" || call == "lstat")) {
        say(FileHelperWire::statLine(call == "stat" ? files.stat(path) : files.linkStat(path)));
        return 0;
    }
    if (words.size() == 2 && call == "exists") {
        say(files.exists(path) ? "yes" : "no");
        return 0;
    }
    if (words.size() == 2 && call == "readerror") {
        say(QByteArray::number(files.readError(path)));
        return 0;
    }
    if (words.size() == 2 && call == "writeerror") {
        say(QByteArray::number(files.writeError(path)));
        return 0;
    }
    if (words.size() == 3 && call == "same") {
        say(SourceCopy::sameBytes(FileNames::text(words[2]), path, answered) ? "same" : "differ");
        return 0;
    }
    if (words.size() == 2 && call == "duration") {
        FfmpegDurationProbe durations;
        const std::optional<double> seconds = durations.duration(path);
        say(seconds ? QByteArrayLiteral("duration ") + QByteArray::number(*seconds, 'g', 17) : QByteArrayLiteral("none"));
        return 0;
    }
    if (words.size() == 4 && call == "copy")
        return copy(words.mid(1));
    return 2;
}

}  // namespace harkwell
