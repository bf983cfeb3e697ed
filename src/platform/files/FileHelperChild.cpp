#include "platform/files/FileHelperChild.h"

#include "platform/files/FileHelperWire.h"
#include "platform/files/FileNames.h"
#include "platform/files/NativeFiles.h"
#include "platform/files/SourceCopy.h"
#include "platform/filesystem/LocalFileSystem.h"
#include "platform/media/FfmpegDurationProbe.h"
#include "platform/media/MediaCodecs.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

namespace harkwell {

namespace {

// Standard output is the socket to the parent, which reads each line as it comes.
void write(const QByteArray& bytes)
{
    qsizetype at = 0;
    while (at < bytes.size()) {
        const ssize_t wrote = ::write(STDOUT_FILENO, bytes.constData() + at, size_t(bytes.size() - at));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return;  // the parent is gone; so will this process be
        at += wrote;
    }
}

void say(const QByteArray& line) { write(line + '\n'); }

bool answered()
{
    say(FileHelperWire::kAnswer);
    return true;
}

// A listing or a folder's look-ups answer once an entry: after the call's first, said at most
// every few milliseconds, as a write and a line to read each would cost a fast share more than its
// own answers; a deadline of seconds counts on. One for each call.
std::function<bool()> answeredNowAndThen()
{
    return [lastSaid = std::chrono::steady_clock::time_point()]() mutable {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastSaid >= std::chrono::milliseconds(20)) {
            lastSaid = now;
            say(FileHelperWire::kAnswer);
        }
        return true;
    };
}

void list(LocalFileSystem& files, const QString& path, bool lookUpUntyped)
{
    const auto listing
        = lookUpUntyped ? files.listFolder(path, answeredNowAndThen()) : files.listNames(path, answeredNowAndThen());
    if (!listing) {
        say(FileHelperWire::failLine(listing.error().code, listing.error().text));
        return;
    }
    // One write for the whole answer.
    QByteArray lines;
    for (const FolderEntry& entry : *listing)
        lines += FileHelperWire::entryLine(entry) + '\n';
    write(lines + "ok\n");
}

// stats <folder> <budget in ms> <name>...: a stat line for each name looked up in the budget.
void lookUpIn(LocalFileSystem& files, const QList<QByteArray>& words)
{
    bool numbered = false;
    const qint64 budget = words[1].toLongLong(&numbered);
    QStringList names;
    names.reserve(words.size() - 2);
    for (qsizetype i = 2; i < words.size(); ++i)
        names.append(FileNames::text(words[i]));
    const auto found = files.lookUpIn(FileNames::text(words[0]), names,
        std::chrono::milliseconds(numbered ? std::max<qint64>(0, budget) : 0), answeredNowAndThen());
    // A look refused for a reason that is not the file's (a share's connection gone) is said as such.
    if (!found) {
        say(FileHelperWire::failLine(0, found.error().reason));
        return;
    }
    QByteArray lines;
    for (const std::optional<FileStat>& info : *found)
        lines += FileHelperWire::statLine(info) + '\n';
    write(lines);
}

// copy <source> <destination's name> <the state the source must have, as a stat line>, into `destination`
bool copy(const QList<QByteArray>& words, int destination)
{
    const std::optional<std::optional<FileStat>> expected = FileHelperWire::readStat(words[2]);
    if (!expected || destination < 0)
        return false;
    const auto copied
        = SourceCopy::copyInto(FileNames::text(words[0]), *expected, destination, FileNames::text(words[1]), answered);
    say(copied ? QByteArrayLiteral("ok")
               : FileHelperWire::failLine(int(copied.error().kind), copied.error().text, copied.error().reason));
    return true;
}

// Answers one call; false for words that name none.
bool answer(const QList<QByteArray>& words, int descriptor, LocalFileSystem& files, FfmpegDurationProbe& durations)
{
    if (words.size() < 2)
        return false;
    const QByteArray& call = words[0];
    const QString path = FileNames::text(words[1]);
    if (words.size() == 2 && (call == "list" || call == "names")) {
        list(files, path, call == "list");
    } else if (words.size() == 2 && (call == "stat" || call == "lstat")) {
        const auto looked = files.lookUp(path, call == "stat");
        say(looked ? FileHelperWire::statLine(*looked) : FileHelperWire::failLine(0, looked.error().reason));
    } else if (words.size() >= 4 && call == "stats") {
        lookUpIn(files, words.mid(1));
    } else if (words.size() == 2 && call == "exists") {
        say(files.exists(path) ? "yes" : "no");
    } else if (words.size() == 2 && call == "readerror") {
        say(QByteArray::number(files.readError(path)));
    } else if (words.size() == 2 && call == "writeerror") {
        say(QByteArray::number(files.writeError(path)));
    } else if (words.size() == 3 && call == "same") {
        say(SourceCopy::sameBytes(FileNames::text(words[2]), path, answered) ? "same" : "differ");
    } else if (words.size() == 3 && call == "compare") {
        say(FileHelperWire::comparisonWord(SourceCopy::compare(FileNames::text(words[2]), path, answered)));
    } else if (words.size() == 2 && call == "duration") {
        const std::optional<double> seconds = durations.duration(path);
        say(seconds ? QByteArrayLiteral("duration ") + QByteArray::number(*seconds, 'g', 17) : QByteArrayLiteral("none"));
    } else if (words.size() == 2 && call == "mkpath") {
        say(QByteArray::number(NativeFiles::makePath(words[1], [] { (void)answered(); })));
    } else if (words.size() == 4 && call == "copy") {
        return copy(words.mid(1), descriptor);
    } else {
        return false;
    }
    return true;
}

// Reads from the socket into `pending`, keeping a descriptor that came with the bytes in `received`
// (closing one it replaces); false once the parent closed its end.
bool receive(QByteArray& pending, int& received)
{
    char buffer[16384];
    iovec part{buffer, sizeof buffer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t count = 0;
    do {
        count = ::recvmsg(STDIN_FILENO, &message, MSG_CMSG_CLOEXEC);
    } while (count < 0 && errno == EINTR);
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        if (received >= 0)
            ::close(received);
        std::memcpy(&received, CMSG_DATA(header), sizeof(int));
    }
    if (count <= 0)
        return false;
    pending.append(buffer, count);
    return true;
}

}  // namespace

int FileHelperChild::run(const QList<QByteArray>& words)
{
    // Ends with the process that asked: nobody else reads the answer. The parent names itself, as a
    // parent that ended before the death signal was set has already handed this process to another.
    bool numbered = false;
    const pid_t parent = words.size() == 1 || words.size() == 2 ? pid_t(words[0].toLongLong(&numbered)) : 0;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!numbered || ::getppid() != parent)
        return 2;
    // The parent's codec module, which came with this binary: what lies beside its path now may be
    // an update's.
    if (words.size() == 2)
        MediaCodecs::hold(FileNames::text(words[1]));
    say(FileHelperWire::kReady);
    LocalFileSystem files;
    FfmpegDurationProbe durations;
    QByteArray pending;
    int descriptor = -1;
    while (receive(pending, descriptor)) {
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            QList<QByteArray> call = pending.left(end).split(' ');
            pending.remove(0, end + 1);
            for (QByteArray& word : call)
                word = QByteArray::fromPercentEncoding(word);
            const bool known = answer(call, descriptor, files, durations);
            if (descriptor >= 0)
                ::close(std::exchange(descriptor, -1));
            if (!known)
                return 2;
            say(FileHelperWire::kEnd);
        }
    }
    return 0;
}

}  // namespace harkwell
