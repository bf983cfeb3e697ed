// The file helper against the real binary's child: every call answers as it would in this process
// (odd names, links, FIFOs, missing items, failures of a copy, audio durations), and a read that a
// mount holds holds only the child, which is left behind while the caller goes on; that mount is
// asked nothing more until the child has gone, and answers whole again afterwards.

#include "platform/childprocess/SpawnProcessRunner.h"
#include "platform/files/FileHelper.h"
#include "platform/files/FileNames.h"
#include "platform/files/SourceCopy.h"
#include "platform/files/StuckMounts.h"
#include "platform/filesystem/LocalFileSystem.h"
#include "platform/media/FfmpegDurationProbe.h"
#include "platform/media/MediaCodecs.h"
#include "support/HelperChildren.h"
#include "support/SlowMount.h"
#include "support/TempHome.h"
#include "support/TestAudio.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTest>

#include <thread>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace harkwell;
using namespace harkwell::test;
using namespace std::chrono_literals;

namespace {

using Entries = QList<std::tuple<QString, bool, bool, bool>>;

Entries comparable(const std::expected<QList<FolderEntry>, ListingError>& listing)
{
    Entries entries;
    if (listing)
        for (const FolderEntry& entry : *listing)
            entries.append({entry.name, entry.isDirectory, entry.isSymbolicLink, entry.typeKnown});
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Containers a recorder writes and goes on writing: chunks before the audio (a format chunk, a tag
// or padding chunk of any length, odd ones padded), then the audio chunk, its lengths as they stand
// for `audio`.
QByteArray little32(quint32 value) { return QByteArray(reinterpret_cast<const char*>(&value), 4); }
QByteArray big(quint64 value, int bytes)
{
    QByteArray out;
    for (int i = bytes - 1; i >= 0; --i)
        out.append(char((value >> (8 * i)) & 0xff));
    return out;
}
QByteArray padded(const QByteArray& body) { return body.size() % 2 ? body + QByteArray(1, '\0') : body; }

QByteArray wavWithTag(qsizetype tagBytes, const QByteArray& audio)
{
    const QByteArray chunks = "fmt " + little32(16) + QByteArray(16, '\1') + "JUNK" + little32(quint32(tagBytes))
                              + padded(QByteArray(tagBytes, 'j')) + "data" + little32(quint32(audio.size())) + audio;
    return "RIFF" + little32(quint32(4 + chunks.size())) + "WAVE" + chunks;
}

QByteArray aiff(const QByteArray& audio)
{
    const QByteArray chunks = "COMM" + big(18, 4) + QByteArray(18, '\1') + "ANNO" + big(5, 4) + padded("notes") + "SSND"
                              + big(quint64(8 + audio.size()), 4) + big(0, 4) + big(0, 4) + audio;
    return "FORM" + big(quint64(4 + chunks.size()), 4) + "AIFF" + chunks;
}

QByteArray caf(const QByteArray& audio)
{
    return "caff" + big(1, 2) + big(0, 2) + "desc" + big(32, 8) + QByteArray(32, '\1') + "free" + big(3, 8) + "fre" + "data"
           + big(quint64(4 + audio.size()), 8) + big(1, 4) + audio;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A new file for a copy to be written into, open at its start.
struct Target {
    explicit Target(const QString& path)
        : path(path), fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600))
    {
    }
    ~Target() { ::close(fd); }
    QString path;
    int fd;
};

SpawnProcessRunner& processes()
{
    static SpawnProcessRunner* runner = new SpawnProcessRunner;  // outlives a child left behind
    return *runner;
}

// The system's runner, counting the children it starts and keeping the fate of the last one ended.
class CountingRunner final : public ProcessRunner {
public:
    using ProcessRunner::run;
    std::expected<ProcessRun, ProcessError> run(
        const QList<QByteArray>& arguments, std::chrono::milliseconds limit, const ProcessOptions& options) override
    {
        return processes().run(arguments, limit, options);
    }
    std::expected<std::unique_ptr<ProcessConversation>, ProcessError> converse(
        const QList<QByteArray>& arguments, const ProcessOptions& options) override
    {
        auto started = processes().converse(arguments, options);
        if (!started)
            return started;
        ++m_started;
        return std::make_unique<Counted>(std::move(*started), m_last);
    }
    int started() const { return m_started; }
    // Whether the last child killed is still held in the kernel.
    bool childLeft() const { return *m_last && (*m_last)->load(); }

private:
    using Fate = std::shared_ptr<std::shared_ptr<const std::atomic<bool>>>;
    class Counted final : public ProcessConversation {
    public:
        Counted(std::unique_ptr<ProcessConversation> inner, Fate last) : m_inner(std::move(inner)), m_last(std::move(last)) { }
        bool send(const QByteArray& request, int descriptor) override { return m_inner->send(request, descriptor); }
        std::optional<ProcessRun> receive(
            std::chrono::milliseconds idle, const std::function<Verdict(const QByteArray& line)>& line) override
        {
            auto ended = m_inner->receive(idle, line);
            if (ended && ended->lingering)
                *m_last = ended->lingering;
            return ended;
        }

    private:
        std::unique_ptr<ProcessConversation> m_inner;
        Fate m_last;
    };

    std::atomic<int> m_started = 0;
    Fate m_last = std::make_shared<std::shared_ptr<const std::atomic<bool>>>();
};

// A file at `to` that is `from`'s, as an install leaves it: a second name where the disk allows one,
// else a copy.
bool place(const QString& from, const QString& to)
{
    if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    return QFile::copy(from, to);
}

// What the helper tells of its children's failures.
struct Told {
    QStringList lines;
    std::function<void(const QString&)> tell()
    {
        return [this](const QString& line) { lines.append(line); };
    }
};

}  // namespace

class FileHelperTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Names a listing hands on as they are: a newline, a percent sign and spaces, bytes that are
        // not UTF-8, a link to a folder, a link to nothing, a FIFO.
        const QString root = m_home.make(QStringLiteral("Folder"));
        m_home.writeFile(QStringLiteral("Folder/plain.m4a"), "plain audio");
        m_home.writeFile(QStringLiteral("Folder/line\nbreak 100% .m4a"), "odd");
        const QByteArray notUtf8 = QFile::encodeName(root) + "/caf\xe9.m4a";
        QFile odd(FileNames::text(notUtf8));
        QVERIFY(odd.open(QIODevice::WriteOnly));
        odd.write("latin-1 name");
        odd.close();
        m_home.make(QStringLiteral("Folder/inner"));
        QVERIFY(QFile::link(root + QStringLiteral("/inner"), root + QStringLiteral("/to-inner")));
        QVERIFY(QFile::link(root + QStringLiteral("/nowhere"), root + QStringLiteral("/dangling")));
        QCOMPARE(::mkfifo(QFile::encodeName(root + QStringLiteral("/pipe")).constData(), 0600), 0);
        m_paths = QDir(root).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        QCOMPARE(m_paths.size(), 7);
        for (QString& name : m_paths)
            name = root + QLatin1Char('/') + name;
        m_paths << root << root + QStringLiteral("/missing.m4a");
    }

    void everyLookAnswersAsInThisProcess()
    {
        LocalFileSystem local;
        FileHelper helper(processes(), m_stuck, HARKWELL_BINARY, {});
        for (const QString& path : std::as_const(m_paths)) {
            QCOMPARE(helper.stat(path, true).value(), local.stat(path));
            QCOMPARE(helper.stat(path, false).value(), local.linkStat(path));
            QCOMPARE(helper.exists(path).value(), local.exists(path));
            QCOMPARE(helper.readError(path).value(), local.readError(path));
            QCOMPARE(helper.writeError(path).value(), local.writeError(path));
        }
        const QString root = m_home.path() + QStringLiteral("/Folder");
        QStringList names;
        for (const QString& path : std::as_const(m_paths))
            if (path.startsWith(root + QLatin1Char('/')))
                names.append(path.mid(root.size() + 1));
        const auto looked = helper.lookUpIn(root, names, 1h, {});
        QVERIFY(looked);
        QCOMPARE(looked->size(), names.size());
        for (qsizetype i = 0; i < names.size(); ++i)
            QCOMPARE(looked->at(i), local.linkStat(root + QLatin1Char('/') + names[i]));
        for (const bool lookUp : {true, false}) {
            int answers = 0;
            const auto listing = helper.list(
                root, [&] { return ++answers > 0; }, lookUp);
            QVERIFY2(listing, qPrintable(listing ? QString() : listing.error().text));
            QCOMPARE(comparable(listing), comparable(lookUp ? local.listFolder(root) : local.listNames(root, {})));
            QVERIFY(answers > 0);
        }
        const auto missing = helper.list(root + QStringLiteral("/missing"), {}, true);
        QVERIFY(!missing);
        QCOMPARE(missing.error().code, ENOENT);
        QCOMPARE(missing.error().text, local.listFolder(root + QStringLiteral("/missing")).error().text);
        QVERIFY(!missing.error().unanswered);
    }

    void copiesAsInThisProcess_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("expectedAsItIs");
        QTest::newRow("whole") << "Folder/plain.m4a" << true;
        QTest::newRow("odd name, nothing expected") << "Folder/line\nbreak 100% .m4a" << false;
        QTest::newRow("not the file expected") << "Folder/plain.m4a" << false;
        QTest::newRow("missing") << "Folder/missing.m4a" << false;
        QTest::newRow("a FIFO") << "Folder/pipe" << false;
        QTest::newRow("a link") << "Folder/to-inner" << false;
    }
    void copiesAsInThisProcess()
    {
        QFETCH(QString, source);
        QFETCH(bool, expectedAsItIs);
        const QString path = m_home.path() + QLatin1Char('/') + source;
        LocalFileSystem local;
        std::optional<FileStat> expected = local.linkStat(path);
        if (expected && !expectedAsItIs)
            expected->size += QTest::currentDataTag() == QByteArray("not the file expected") ? 1 : 0;
        if (QTest::currentDataTag() == QByteArray("odd name, nothing expected"))
            expected.reset();

        FileHelper helper(processes(), m_stuck, HARKWELL_BINARY, {});
        const Target here(m_home.path() + QStringLiteral("/here.copy"));
        const Target there(m_home.path() + QStringLiteral("/there.copy"));
        const auto inProcess = SourceCopy::copyInto(path, expected, here.fd, here.path);
        int answers = 0;
        const auto inChild = helper.copyInto(path, expected, there.fd, there.path, [&] { return ++answers > 0; });
        QCOMPARE(bool(inChild), bool(inProcess));
        if (!inProcess) {
            QCOMPARE(int(inChild.error().kind), int(inProcess.error().kind));
            QCOMPARE(inChild.error().text, inProcess.error().text);
        }
        QCOMPARE(readAll(there.path), readAll(here.path));
        if (inProcess) {
            QCOMPARE(readAll(there.path), readAll(path));
            QVERIFY(answers >= 3);  // the open, the look at it, the read, the looks after
            QCOMPARE(helper.sameBytes(there.path, path, [] { return true; }).value(), true);
            const QString other = m_home.path()
                                  + (source.contains(QStringLiteral("plain")) ? QStringLiteral("/Folder/line\nbreak 100% .m4a")
                                                                              : QStringLiteral("/Folder/plain.m4a"));
            QCOMPARE(helper.sameBytes(other, path, [] { return true; }).value(), false);
        }
    }

    // How a watched file stands to a copy kept of it, told alike by the helper and in this process: a
    // recording that went on (its WAV header's lengths rewritten) continues the copy; a shorter one,
    // or other audio, does not.
    void comparesAsInThisProcess_data()
    {
        QTest::addColumn<QByteArray>("kept");
        QTest::addColumn<QByteArray>("now");
        QTest::addColumn<int>("comparison");
        QTest::newRow("the same bytes") << wav(2.0, 1) << wav(2.0, 1) << int(SourceComparison::Same);
        QTest::newRow("the recording went on") << wav(2.0, 1) << wav(4.0, 1) << int(SourceComparison::Continues);
        QTest::newRow("bytes appended to an unknown container")
            << QByteArray("opaque audio") << QByteArray("opaque audio, and more") << int(SourceComparison::Continues);
        QTest::newRow("another recording") << wav(2.0, 1) << wav(4.0, 2) << int(SourceComparison::Other);
        QTest::newRow("a shorter one") << wav(2.0, 1) << wav(1.0, 1) << int(SourceComparison::Other);
        QTest::newRow("an unknown container's first bytes changed")
            << QByteArray("opaque audio") << QByteArray("Opaque audio, and more") << int(SourceComparison::Other);
        const QByteArray first(4000, 'a');
        const QByteArray more = first + QByteArray(3000, 'b');
        const QByteArray another(4000, 'c');
        // Room kept for tags past the first 64 KiB, and a tag of odd length with its pad byte.
        QTest::newRow("a WAV with a long tag chunk went on")
            << wavWithTag(70000, first) << wavWithTag(70000, more) << int(SourceComparison::Continues);
        QTest::newRow("a WAV with a long tag chunk, another recording")
            << wavWithTag(70000, first) << wavWithTag(70000, another + QByteArray(3000, 'b')) << int(SourceComparison::Other);
        QTest::newRow("a WAV with an odd tag chunk went on")
            << wavWithTag(3, first) << wavWithTag(3, more) << int(SourceComparison::Continues);
        QTest::newRow("an AIFF recording went on") << aiff(first) << aiff(more) << int(SourceComparison::Continues);
        QTest::newRow("an AIFF, another recording") << aiff(first) << aiff(another + "b") << int(SourceComparison::Other);
        QTest::newRow("a CAF recording went on") << caf(first) << caf(more) << int(SourceComparison::Continues);
        QTest::newRow("a CAF, another recording") << caf(first) << caf(another + "b") << int(SourceComparison::Other);
    }
    void comparesAsInThisProcess()
    {
        QFETCH(QByteArray, kept);
        QFETCH(QByteArray, now);
        QFETCH(int, comparison);
        const QString keptPath = m_home.writeFile(QStringLiteral("kept.copy"), kept);
        const QString path = m_home.writeFile(QStringLiteral("Folder/watched.wav"), now);
        FileHelper helper(processes(), m_stuck, HARKWELL_BINARY, {});
        QCOMPARE(int(SourceCopy::compare(keptPath, path, [] { return true; })), comparison);
        QCOMPARE(int(helper.compare(keptPath, path, [] { return true; }).value()), comparison);
    }

    void measuresAudioAsInThisProcess()
    {
        const QString audio = m_home.writeFile(QStringLiteral("two and a half.wav"), wav(2.5));
        FfmpegDurationProbe local;
        FileHelper helper(processes(), m_stuck, HARKWELL_BINARY, {});
        QCOMPARE(helper.duration(audio).value(), std::optional(2.5));
        QCOMPARE(local.duration(audio), std::optional(2.5));
        const QString text = m_home.path() + QStringLiteral("/Folder/plain.m4a");
        QCOMPARE(helper.duration(text).value(), std::optional<double>());
    }

    // A mount that holds a read: the copy gives up at the deadline after the mount's last answer and
    // its caller goes on; once the mount answers, nothing of the child is left and a copy is whole.
    void aReadTheMountHoldsHoldsOnlyItsChild()
    {
        const QString backing = m_home.make(QStringLiteral("Backing"));
        const QByteArray bytes = wav(1.0, 7);
        m_home.writeFile(QStringLiteral("Backing/held.wav"), bytes);
        const QString hold = m_home.writeFile(QStringLiteral("hold-reads"), "");
        const QString mountPoint = m_home.make(QStringLiteral("Held"));
        const QString source = mountPoint + QStringLiteral("/held.wav");
        CountingRunner runner;
        FileHelper helper(runner, m_stuck, HARKWELL_BINARY, {});
        QVERIFY(!helper.mayHang(source));  // a local folder, until the share is mounted on it
        const std::unique_ptr<SlowMount> mount = SlowMount::answeringSlowly(mountPoint, backing, 0.0, hold);
        QVERIFY2(mount->start(), qPrintable(mount->error()));
        QVERIFY(helper.mayHang(source));
        const auto info = helper.stat(source, false);
        QVERIFY(info && *info);
        QCOMPARE((*info)->size, qint64(bytes.size()));
        const Target target(m_home.path() + QStringLiteral("/held.copy"));
        const auto copied = helper.copyInto(source, *info, target.fd, target.path, [] { return true; });
        QVERIFY(!copied);
        QCOMPARE(copied.error().kind, SourceCopyError::Kind::Unanswered);

        QVERIFY(QFile::remove(hold));
        QTRY_VERIFY_WITH_TIMEOUT(!runner.childLeft(), 30'000);
        const Target again(m_home.path() + QStringLiteral("/again.copy"));
        const auto whole = helper.copyInto(source, *info, again.fd, again.path, [] { return true; });
        QVERIFY2(whole, qPrintable(whole ? QString() : whole.error().text));
        QCOMPARE(readAll(again.path), bytes);
    }

    // A call the mount took and never answered holds its child even past its kill: while that child is
    // there the mount is asked nothing (the answer, none, comes at once, with no process more), and
    // once it has gone the mount is asked again.
    void aMountThatHoldsAChildIsAskedNothingMore()
    {
        const QString mountPoint = m_home.path() + QStringLiteral("/Dead");
        SlowMount mount(mountPoint, 12, SlowMount::Hang::ListingAndLookups);
        QVERIFY2(mount.start(), qPrintable(mount.error()));
        CountingRunner runner;
        FileHelper helper(runner, m_stuck, HARKWELL_BINARY, {});
        const QString file = mountPoint + QStringLiteral("/recording.m4a");

        QVERIFY(!helper.stat(file, false));
        QCOMPARE(runner.started(), 1);
        QVERIFY(runner.childLeft());
        QVERIFY(!helper.exists(file));
        QVERIFY(!helper.readError(file));
        QCOMPARE(runner.started(), 1);

        QTRY_VERIFY_WITH_TIMEOUT(!runner.childLeft(), 30'000);
        (void)helper.stat(file, false);
        QCOMPARE(runner.started(), 2);
    }

    // A caller that stops waiting ends the child at its next answer, not at the deadline.
    void aCallerThatStopsWaitingEndsItsChild()
    {
        const QString source = m_home.writeFile(QStringLiteral("long.wav"), wav(30.0, 3));
        FileHelper helper(processes(), m_stuck, HARKWELL_BINARY, {});
        const Target target(m_home.path() + QStringLiteral("/long.copy"));
        int answers = 0;
        const auto copied = helper.copyInto(source, std::nullopt, target.fd, target.path, [&] { return ++answers < 3; });
        QVERIFY(!copied);
        QCOMPARE(copied.error().kind, SourceCopyError::Kind::Unanswered);
        QCOMPARE(answers, 3);
    }

    // A first index's look-ups of a whole folder: the names are sent in parts, each answered whole,
    // and the look-ups count as answers; a spent budget stops them after the first, so whoever asks
    // gets the first names' and looks at the rest later.
    void aFoldersLookUpsGoInPartsAndStopWithTheirBudget_data()
    {
        QTest::addColumn<int>("names");
        QTest::addColumn<int>("budgetMs");
        QTest::addColumn<int>("answered");
        const int many = int(FileHelper::kNamesPerCall) * 2 + 3;
        QTest::newRow("more names than a part") << many << 3600000 << many;
        QTest::newRow("a spent budget") << many << 0 << 1;
    }
    void aFoldersLookUpsGoInPartsAndStopWithTheirBudget()
    {
        QFETCH(int, names);
        QFETCH(int, budgetMs);
        QFETCH(int, answered);
        const QString root = m_home.path() + QStringLiteral("/Folder");
        QStringList asked;
        for (int i = 0; i < names; ++i)
            asked.append(i % 2 ? QStringLiteral("plain.m4a") : QStringLiteral("missing-%1.m4a").arg(i));
        CountingRunner runner;
        FileHelper helper(runner, m_stuck, HARKWELL_BINARY, {});
        int answers = 0;
        const auto looked = helper.lookUpIn(root, asked, std::chrono::milliseconds(budgetMs), [&] { return ++answers > 0; });
        QVERIFY(looked);
        QCOMPARE(looked->size(), answered);
        QVERIFY(answers > 0);
        for (qsizetype i = 0; i < looked->size(); ++i)
            QCOMPARE(looked->at(i).has_value(), i % 2 == 1);
        QCOMPARE(runner.started(), 1);
    }

    // A share that answers at once costs a round trip a call, not a process: one child answers every
    // call about its mount, and one a mount is kept between calls.
    void oneChildAnswersAMountsCalls()
    {
        const QString backing = m_home.make(QStringLiteral("Shared"));
        for (int i = 0; i < 20; ++i)
            m_home.writeFile(QStringLiteral("Shared/%1.m4a").arg(i), "audio");
        const QString mountPoint = m_home.make(QStringLiteral("Share"));
        const std::unique_ptr<SlowMount> mount = SlowMount::answeringSlowly(mountPoint, backing, 0.0);
        QVERIFY2(mount->start(), qPrintable(mount->error()));
        CountingRunner runner;
        FileHelper helper(runner, m_stuck, HARKWELL_BINARY, {});
        for (int poll = 0; poll < 3; ++poll) {
            const auto listing = helper.list(mountPoint, {}, false);
            QVERIFY(listing);
            QCOMPARE(listing->size(), 20);
            for (const FolderEntry& entry : *listing)
                QVERIFY(helper.stat(mountPoint + QLatin1Char('/') + entry.name, false).value());
        }
        QCOMPARE(runner.started(), 1);
        QCOMPARE(helperChildren().size(), 1);
    }

    // A child that ends before its answer is whole (killed, crashed, out of memory) gives no answer,
    // never a missing file, and its reason is told once until a call answers again; a kept child
    // that ended while it waited is replaced without a word.
    void aChildThatEndsUnansweredGivesNoAnswerAndItsReason()
    {
        // Long enough that the child is still copying when the kill after its first answer lands.
        const QString source = m_home.writeFile(QStringLiteral("killed.wav"), "");
        QVERIFY(QFile::resize(source, 64 << 20));
        Told told;
        CountingRunner runner;
        FileHelper helper(runner, m_stuck, HARKWELL_BINARY, told.tell(), 60s);
        const auto killChildren = [] {
            for (const pid_t child : helperChildren())
                ::kill(child, SIGKILL);
            return true;
        };
        for (int round = 0; round < 2; ++round) {
            const Target target(m_home.path() + QStringLiteral("/killed.copy"));
            const auto copied = helper.copyInto(source, std::nullopt, target.fd, target.path, killChildren);
            QVERIFY(!copied);
            QCOMPARE(copied.error().kind, SourceCopyError::Kind::Unanswered);
            QVERIFY2(copied.error().text.contains(QStringLiteral("ended by a signal")), qPrintable(copied.error().text));
        }
        QCOMPARE(told.lines.size(), 1);
        QVERIFY2(told.lines.first().contains(QStringLiteral("ended by a signal")), qPrintable(told.lines.first()));

        const auto looked = helper.stat(source, false);
        QVERIFY(looked && *looked);
        (void)killChildren();  // the kept child, between calls
        QVERIFY(helper.stat(source, false).value());
        QCOMPARE(told.lines.size(), 1);
        QCOMPARE(runner.started(), 4);

        (void)killChildren();
        (void)helper.copyInto(source, std::nullopt, Target(m_home.path() + QStringLiteral("/again.copy")).fd,
            m_home.path() + QStringLiteral("/again.copy"), killChildren);
        QCOMPARE(told.lines.size(), 2);  // a call answered between the two failures
    }

    // Both children kept for a mount ended while they waited (the system's out-of-memory killer, say):
    // the call is answered by a fresh child, with no word of a failure, rather than lost.
    void aMountWhoseKeptChildrenAllEndedIsAnsweredByAFreshOne()
    {
        const QString source = m_home.writeFile(QStringLiteral("both.wav"), wav(1.0, 5));
        Told told;
        CountingRunner runner;
        FileHelper helper(runner, m_stuck, HARKWELL_BINARY, told.tell());
        // A copy whose caller holds its child while a look is made beside it: two children, both kept.
        std::atomic<bool> looked = false;
        std::thread copying([&] {
            const Target target(m_home.path() + QStringLiteral("/both.copy"));
            (void)helper.copyInto(source, std::nullopt, target.fd, target.path, [&] {
                while (!looked)
                    std::this_thread::sleep_for(10ms);
                return true;
            });
        });
        const auto first = helper.stat(source, false);
        looked = true;
        copying.join();
        QVERIFY(first && *first);
        QCOMPARE(runner.started(), 2);
        QCOMPARE(helperChildren().size(), 2);

        for (const pid_t child : helperChildren())
            QCOMPARE(::kill(child, SIGKILL), 0);
        const auto again = helper.stat(source, false);
        QVERIFY2(again, qPrintable(again ? QString() : again.error().reason));
        QCOMPARE(*again, *first);
        QCOMPARE(runner.started(), 3);
        QCOMPARE(told.lines, QStringList());
    }

    // A kept child nobody calls on is ended once its idle life is over, by the helper's own timer,
    // not only when some later call ends.
    void aKeptChildEndsOnceUnusedForItsIdleLife()
    {
        const QString file = m_home.writeFile(QStringLiteral("idle.m4a"), "audio");
        CountingRunner runner;
        FileHelper helper(runner, m_stuck, HARKWELL_BINARY, {}, FileHelper::kDeadline, 3s);
        QVERIFY(helper.stat(file, false).value());
        QCOMPARE(helperChildren().size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(helperChildren().isEmpty(), 30'000);
        QVERIFY(helper.stat(file, false).value());
        QCOMPARE(runner.started(), 2);
    }

    // Two children kept for a mount, the second kept a while after the first: once the first has
    // ended at its idle life's end, the second ends at its own, not never.
    void theSecondKeptChildEndsAtItsOwnIdleLife()
    {
        const QString source = m_home.writeFile(QStringLiteral("second.wav"), wav(1.0, 6));
        CountingRunner runner;
        FileHelper helper(runner, m_stuck, HARKWELL_BINARY, {}, FileHelper::kDeadline, 2s);
        // A copy whose caller holds its child while a look is made beside it, and for half an idle
        // life after that look's child is kept.
        std::atomic<bool> looked = false;
        std::thread copying([&] {
            const Target target(m_home.path() + QStringLiteral("/second.copy"));
            QElapsedTimer sinceLook;
            (void)helper.copyInto(source, std::nullopt, target.fd, target.path, [&] {
                while (!looked)
                    std::this_thread::sleep_for(10ms);
                if (!sinceLook.isValid())
                    sinceLook.start();
                while (!sinceLook.hasExpired(1000))
                    std::this_thread::sleep_for(10ms);
                return true;
            });
        });
        QTRY_COMPARE_WITH_TIMEOUT(runner.started(), 1, 30'000);
        QVERIFY(helper.stat(source, false).value());
        looked = true;
        copying.join();
        QCOMPARE(runner.started(), 2);
        QCOMPARE(helperChildren().size(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(helperChildren().size(), 1, 30'000);
        QTRY_VERIFY_WITH_TIMEOUT(helperChildren().isEmpty(), 30'000);
    }

    // A child holds its socket, its standard descriptors and what it opens itself: nothing this
    // process opened without close-on-exec, as a library may, is handed down to it.
    void aChildHoldsOnlyTheDescriptorsItIsGiven()
    {
        const QString planted = m_home.writeFile(QStringLiteral("planted"), "not the child's");
        const int leaked = ::open(QFile::encodeName(planted).constData(), O_RDONLY);
        QVERIFY(leaked >= 0);
        const auto closed = qScopeGuard([leaked] { ::close(leaked); });
        FileHelper helper(processes(), m_stuck, HARKWELL_BINARY, {});
        QVERIFY(helper.stat(planted, false).value());
        const QList<pid_t> children = helperChildren();
        QCOMPARE(children.size(), 1);
        const QString fds = QStringLiteral("/proc/%1/fd").arg(children.first());
        QStringList held;
        for (const QString& fd : QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
            held.append(fd + QStringLiteral(" -> ") + QFile::symLinkTarget(fds + QLatin1Char('/') + fd));
        QVERIFY2(!held.isEmpty(), qPrintable(fds));
        for (const QString& fd : std::as_const(held))
            QVERIFY2(!fd.endsWith(QStringLiteral("/planted")), qPrintable(held.join(QStringLiteral(", "))));
    }

    // A copy tried again into the destination an earlier try wrote part of before its child died:
    // the destination holds the source whole, not the part and then the whole.
    void aCopyTriedAgainIntoItsDestinationIsTheSourceAlone()
    {
        // Long enough that the child is still copying when the kill after its first block lands.
        const QString source = m_home.writeFile(QStringLiteral("again.wav"), wav(1.0, 9));
        QVERIFY(QFile::resize(source, 64 << 20));
        const QByteArray bytes = readAll(source);
        FileHelper helper(processes(), m_stuck, HARKWELL_BINARY, {});
        const Target target(m_home.path() + QStringLiteral("/again.copy"));
        // Killed at the first answer after which the destination holds a part: on a loaded machine
        // the answer for a block's read may come before its write has landed.
        bool sent = false;
        const auto killed = helper.copyInto(source, std::nullopt, target.fd, target.path, [&] {
            if (!sent && QFileInfo(target.path).size() > 0) {
                sent = true;
                for (const pid_t child : helperChildren())
                    ::kill(child, SIGKILL);
            }
            return true;
        });
        QVERIFY(!killed);
        QCOMPARE(killed.error().kind, SourceCopyError::Kind::Unanswered);
        QVERIFY(QFileInfo(target.path).size() > 0);  // a part, written before the kill

        const auto copied = helper.copyInto(source, std::nullopt, target.fd, target.path, [] { return true; });
        QVERIFY2(copied, qPrintable(copied ? QString() : copied.error().text));
        QCOMPARE(readAll(target.path), bytes);
    }

    // A child that takes longer than a call's deadline to start, as on a loaded machine, is waited
    // for until its start limit: the call it was started for is answered.
    void aChildSlowToStartIsWaitedForUntilItsStartLimit()
    {
        const QString file = m_home.writeFile(QStringLiteral("slow start.m4a"), "audio");
        const QString program = m_home.writeFile(QStringLiteral("slow-harkwell"),
            QByteArrayLiteral("#!/bin/sh\nsleep 8\nexec '") + HARKWELL_BINARY + QByteArrayLiteral("' \"$@\"\n"));
        QVERIFY(QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        static_assert(FileHelper::kDeadline < 8s && 8s < FileHelper::kStartLimit);
        Told told;
        FileHelper helper(processes(), m_stuck, QFile::encodeName(program), told.tell());
        const auto looked = helper.stat(file, false);
        QVERIFY2(looked, qPrintable(looked ? QString() : looked.error().reason));
        QVERIFY(*looked);
        QCOMPARE(told.lines, QStringList());
    }

    // A share whose connection is gone (its server ended, the mount left in place): a look at the
    // share or a file on it, a folder's look-ups and a copy give no answer and say why, never a
    // missing item, a file that is not a regular one or one that cannot be read.
    void aShareWhoseConnectionIsGoneGivesNoAnswerAndSaysWhy()
    {
        const QString backing = m_home.make(QStringLiteral("Gone"));
        m_home.writeFile(QStringLiteral("Gone/memo.wav"), wav(1.0, 4));
        const QString mountPoint = m_home.make(QStringLiteral("GoneShare"));
        const QString file = mountPoint + QStringLiteral("/memo.wav");
        const std::unique_ptr<SlowMount> mount = SlowMount::answeringSlowly(mountPoint, backing, 0.0);
        QVERIFY2(mount->start(), qPrintable(mount->error()));
        FileHelper helper(processes(), m_stuck, HARKWELL_BINARY, {});
        // Listed, not looked at: a look's answer would stand in the kernel's cache for a while.
        QCOMPARE(helper.list(mountPoint, {}, false).value_or(QList<FolderEntry>()).size(), 1);

        mount->dropConnection();
        const QString gone = QStringLiteral("its connection is gone (Transport endpoint is not connected)");
        for (const QString& path : {mountPoint, file}) {
            for (const bool follow : {true, false}) {
                const auto looked = helper.stat(path, follow);
                QVERIFY2(!looked, qPrintable(path));
                QCOMPARE(looked.error().reason, gone);
                QVERIFY(looked.error().failed);
            }
        }
        const auto looked = helper.lookUpIn(mountPoint, {QStringLiteral("memo.wav")}, 1h, {});
        QVERIFY(!looked);
        QCOMPARE(looked.error().reason, gone);
        const auto listing = helper.list(mountPoint, {}, false);
        QVERIFY(!listing);
        QCOMPARE(listing.error().code, ENOTCONN);
        const Target target(m_home.path() + QStringLiteral("/gone.copy"));
        const auto copied = helper.copyInto(file, std::nullopt, target.fd, target.path, [] { return true; });
        QVERIFY(!copied);
        QCOMPARE(copied.error().kind, SourceCopyError::Kind::Unanswered);
        QVERIFY2(copied.error().text.contains(gone), qPrintable(copied.error().text));
    }

    // A mount held stuck holds the paths at and below it, and no other that merely begins with its
    // name.
    void aStuckMountHoldsOnlyWhatLiesBelowIt_data()
    {
        QTest::addColumn<QString>("stuck");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("held");
        QTest::newRow("the mount itself") << "/mnt/backup"
                                          << "/mnt/backup" << true;
        QTest::newRow("a file below it") << "/mnt/backup"
                                         << "/mnt/backup/memo.m4a" << true;
        QTest::newRow("a folder below it, the mount with a slash") << "/mnt/backup/"
                                                                   << "/mnt/backup/phone" << true;
        QTest::newRow("another mount of a longer name") << "/mnt/backup"
                                                        << "/mnt/backup2" << false;
        QTest::newRow("a folder on it") << "/mnt/backup"
                                        << "/mnt/backup2/phone" << false;
        QTest::newRow("the folder above") << "/mnt/backup"
                                          << "/mnt" << false;
    }
    void aStuckMountHoldsOnlyWhatLiesBelowIt()
    {
        QFETCH(QString, stuck);
        QFETCH(QString, path);
        QFETCH(bool, held);
        StuckMounts mounts;
        ProcessRun run;
        run.ending = ProcessRun::Ending::KilledAtLimit;
        auto lingering = std::make_shared<std::atomic<bool>>(true);
        run.lingering = lingering;
        mounts.note(stuck, run);
        QCOMPARE(mounts.holds(path), held);
        lingering->store(false);  // the child has gone
        QVERIFY(!mounts.holds(path));
    }

    // A child the system will not start (its program file gone, as an update may leave it) gives no
    // answer, with the reason in words and the system's own, told once; once it starts, calls are
    // answered.
    void aChildThatCannotStartGivesNoAnswerUntilItCan()
    {
        const QString program = m_home.path() + QStringLiteral("/bin/harkwell");
        Told told;
        FileHelper helper(processes(), m_stuck, QFile::encodeName(program), told.tell());
        const QString file = m_home.writeFile(QStringLiteral("present.m4a"), "audio");
        for (int call = 0; call < 3; ++call) {
            const auto looked = helper.stat(file, false);
            QVERIFY(!looked);
            QVERIFY(looked.error().failed);
            QCOMPARE(looked.error().reason,
                QStringLiteral("the file helper could not start: harkwell's program file is missing (No such file or "
                               "directory); an update may have replaced it: quit harkwell and open it again"));
        }
        const auto listing = helper.list(m_home.path(), {}, false);
        QVERIFY(!listing && listing.error().unanswered);
        QCOMPARE(told.lines.size(), 1);

        m_home.make(QStringLiteral("bin"));
        QVERIFY(QFile::link(QStringLiteral(HARKWELL_BINARY), program));
        QVERIFY(helper.stat(file, false).value());
    }

    // An update replaces the binary and its codec module while a child runs the old binary: the
    // child still measures audio, with the module that came with what it runs, not with whatever
    // now lies at the old binary's path.
    void aChildMeasuresWithItsOwnBinarysCodecsAfterAnUpdate()
    {
        const QString audio = m_home.writeFile(QStringLiteral("after the update.wav"), wav(1.5));
        // Installed outside the build tree, so the module is looked for beside the binary.
        const QString program = m_home.path() + QStringLiteral("/installed/bin/harkwell");
        const QString module = MediaCodecs::modulePaths(program).first();
        QVERIFY(QDir().mkpath(QFileInfo(module).absolutePath()));
        QVERIFY(QDir().mkpath(QFileInfo(program).absolutePath()));
        QVERIFY(place(QStringLiteral(HARKWELL_BINARY), program));
        QVERIFY(place(MediaCodecs::modulePaths(QStringLiteral(HARKWELL_BINARY)).first(), module));
        FileHelper helper(processes(), m_stuck, QFile::encodeName(program), {});
        QVERIFY(helper.stat(audio, true).value());

        QVERIFY(QFile::remove(program));
        QVERIFY(QFile::remove(module));
        m_home.writeFile(module.mid(m_home.path().size() + 1), "a module of another build");
        QCOMPARE(helper.duration(audio).value(), std::optional(1.5));
    }

    // A parent that ended while its child started has handed the child to another process: the
    // child ends rather than wait for calls from a parent that is gone.
    void aChildWhoseParentEndedDuringItsStartEnds()
    {
        QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // orphans come here, to be waited for
        int ends[2];
        int told[2];
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        QCOMPARE(::pipe2(told, O_CLOEXEC), 0);
        const pid_t parent = ::fork();
        if (parent == 0) {
            // Only calls safe after a fork of a threaded process: the pid is written out by hand.
            char self[24];
            int at = sizeof self - 1;
            self[at] = '\0';
            for (pid_t pid = ::getpid(); pid > 0; pid /= 10)
                self[--at] = char('0' + pid % 10);
            const pid_t child = ::fork();
            if (child == 0) {
                ::dup2(ends[1], STDIN_FILENO);
                ::dup2(ends[1], STDOUT_FILENO);
                ::execl(HARKWELL_BINARY, HARKWELL_BINARY, FileHelper::kOption, self + at, nullptr);
                ::_exit(127);
            }
            (void)!::write(told[1], &child, sizeof child);
            ::_exit(0);  // gone before the child has even loaded
        }
        ::close(ends[1]);
        ::close(told[1]);
        pid_t child = 0;
        QCOMPARE(::read(told[0], &child, sizeof child), ssize_t(sizeof child));
        ::close(told[0]);
        QCOMPARE(::waitpid(parent, nullptr, 0), parent);
        // The child is this process's now; the socket stays open, so only the check ends it.
        QElapsedTimer waited;
        waited.start();
        int status = 0;
        pid_t ended = 0;
        while (ended == 0 && waited.elapsed() < 30'000) {
            ended = ::waitpid(child, &status, WNOHANG);
            if (ended == 0)
                QTest::qWait(20);
        }
        if (ended == 0)
            ::kill(child, SIGKILL);
        ::close(ends[0]);
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        QVERIFY2(ended == child, "the orphaned child still ran");
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    }

private:
    StuckMounts m_stuck;  // before the home: a child left behind is noted here until it has gone
    TempHome m_home;
    QStringList m_paths;
};

QTEST_GUILESS_MAIN(FileHelperTest)
#include "tst_file_helper.moc"
