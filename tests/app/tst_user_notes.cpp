// The real harkwell binary writing into notes its user writes in too, as a notes app saves them
// (properties at the end of the frontmatter as block lists, keys and comments of their own, words in
// the body, a known field changed, the file truncated and written in place, renamed, moved): every
// byte of the user's stays through the status writes, the transcript, and a recording that goes on.

#include "CaptureHarness.h"

#include "foundation/InboxWriter.h"
#include "foundation/Settings.h"
#include "foundation/WatchedFolder.h"
#include "platform/paths/Paths.h"
#include "support/TestAudio.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTest>

#include <algorithm>
#include <csignal>

using namespace harkwell;
using namespace harkwell::test;

namespace {

// Saved as a notes app saves: the file truncated and written in place.
bool saveInPlace(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

}  // namespace

class UserNotesTest : public QObject {
    Q_OBJECT

private slots:
    // Written in right after the upload and kept through every status the service reports while it
    // works; the transcript comes under the user's words.
    void whatTheUserWritesWhileTheTranscriptIsOnItsWayStays()
    {
        Harness h;
        h.service.script("GET", QStringLiteral("sources/*/status"),
            {{200, statusAnswer(QStringLiteral("processing"))}, {200, statusAnswer(QStringLiteral("transcribing"))},
                {200, statusAnswer(QStringLiteral("done"))}},
            true);
        const InboxWriter inbox(h.vault);
        const QByteArray properties = "tags:\n  - meeting\naliases:\n  - Plumber call\nproject: Boiler\n";
        const QByteArray words = "Call the plumber back about the boiler.\n";
        QString note;
        int statusPolls = 0;
        QList<bool> keptAtPoll;
        QObject listening;
        connect(&h.service, &FakeMirelonService::requestArrived, &listening, [&](const RecordedRequest& request) {
            if (request.method == "POST" && note.isEmpty()) {
                const QStringList notes = QDir(inbox.inboxFolder()).entryList({QStringLiteral("*.md")}, QDir::Files);
                if (notes.size() != 1)
                    return;
                note = inbox.inboxFolder() + QLatin1Char('/') + notes.first();
                QByteArray text = readAll(note);
                text.insert(text.indexOf("\n---\n") + 1, properties);
                QVERIFY(saveInPlace(note, text + words));
            } else if (!note.isEmpty() && request.path.endsWith(QLatin1String("/status"))) {
                ++statusPolls;
                const QByteArray text = readAll(note);
                keptAtPoll << (text.contains(properties + "---\n") && text.endsWith(words));
            }
        });
        h.start();
        QVERIFY2(h.waitForLine(QStringLiteral("capture: coordinator started"), 60000), qPrintable(logText()));
        {
            QFile memo(h.folders.first() + QStringLiteral("/boiler.wav"));
            QVERIFY(memo.open(QIODevice::WriteOnly));
            memo.write(wav(2.0, 40));
        }
        const bool written
            = QTest::qWaitFor([&] { return !note.isEmpty() && readAll(note).contains("mirelon_job_status: done"); }, 120000);
        ::kill(pid_t(h.process.processId()), SIGTERM);
        QVERIFY(h.process.waitForFinished(20000));
        QVERIFY2(written, qPrintable(logText().mid(h.logBefore)));

        // A poll cut short by a loaded machine is asked again: at least the three statuses.
        QVERIFY2(statusPolls >= 3, qPrintable(QString::number(statusPolls)));
        QCOMPARE(keptAtPoll.count(false), 0);
        const QByteArray text = readAll(note);
        QVERIFY2(text.contains(properties + "---\n"), text.constData());
        QVERIFY2(text.contains(words + "\nTranscript text."), text.constData());
    }

    // The note of a recording taken while it was still being written, changed by its user in any
    // way, then the recording goes on: the note stays with every byte of the user's, its audio copy
    // beside it, and names the whole recording's note where it is still in the inbox; a note moved
    // out of the inbox keeps its copy too.
    void anUnfinishedCapturesNoteItsUserChangedStays()
    {
        Harness h;
        Settings settings(Paths::settingsFile());
        settings.update([&](AppSettings& s) { s.captureMirelonEnabled = false; });
        QVERIFY(settings.save().has_value());
        const QString folder = h.folders.first();
        const QString folderId = WatchedFolder::generic(folder, QFileInfo(folder).fileName()).id;
        const InboxWriter inbox(h.vault);
        const QStringList names{QStringLiteral("field.wav"), QStringLiteral("keyed.wav"), QStringLiteral("bytes.wav"),
            QStringLiteral("renamed.wav"), QStringLiteral("moved.wav")};
        QHash<QString, QByteArray> first;
        QHash<QString, QByteArray> whole;
        for (qsizetype at = 0; at < names.size(); ++at) {
            first.insert(names.at(at), wav(2.0, 50 + int(at)));
            whole.insert(names.at(at), wav(6.0, 50 + int(at)));
        }
        const auto takenAs = [&](const QHash<QString, QByteArray>& audio) {
            return std::all_of(names.cbegin(), names.cend(), [&](const QString& name) {
                return qint64(ledgerEntry(folderId, name).value(QStringLiteral("size")).toDouble()) == audio.value(name).size();
            });
        };
        h.start();
        QVERIFY2(h.waitForLine(QStringLiteral("capture: coordinator started"), 60000), qPrintable(logText()));
        for (const QString& name : names) {
            QFile file(folder + QLatin1Char('/') + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(first.value(name)), first.value(name).size());
        }
        QVERIFY2(QTest::qWaitFor([&] { return takenAs(first); }, 120000), qPrintable(logText().mid(h.logBefore)));

        QHash<QString, QString> earlier;    // name → the id of its first capture
        QHash<QString, QString> userNote;   // name → where the user left its note
        QHash<QString, QByteArray> before;  // name → the note as the user left it
        for (const QString& name : names) {
            const QString id = ledgerEntry(folderId, name).value(QStringLiteral("canonicalId")).toString();
            earlier.insert(name, id);
            const QString note = *inbox.notePath(id);
            QByteArray text = readAll(note);
            QVERIFY2(text.contains("status: pending"), text.constData());
            if (name == QLatin1String("field.wav"))
                text.replace("status: pending", "status: reviewed");
            if (name == QLatin1String("keyed.wav"))
                text.replace("\n---\n", "\nproject: Boiler\n# asked by Dana\n---\n");
            if (name == QLatin1String("bytes.wav"))
                text += "caf\xe9 au lait\n";
            QVERIFY(saveInPlace(note, text));
            QString placed = note;
            if (name == QLatin1String("renamed.wav"))
                placed = inbox.inboxFolder() + QStringLiteral("/Plumber call.md");
            if (name == QLatin1String("moved.wav"))
                placed = h.home.make(QStringLiteral("Vault/Calls")) + QStringLiteral("/Plumber call.md");
            if (placed != note)
                QVERIFY(QFile::rename(note, placed));
            userNote.insert(name, placed);
            before.insert(name, text);
        }

        // Each recorder goes on: it rewrites its header and appends.
        for (const QString& name : names) {
            QFile file(folder + QLatin1Char('/') + name);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QCOMPARE(file.write(whole.value(name).left(44)), 44);
            QVERIFY(file.seek(first.value(name).size()));
            const QByteArray rest = whole.value(name).mid(first.value(name).size());
            QCOMPARE(file.write(rest), rest.size());
        }
        const QStringList pointed{
            QStringLiteral("field.wav"), QStringLiteral("keyed.wav"), QStringLiteral("bytes.wav"), QStringLiteral("renamed.wav")};
        const bool settled = QTest::qWaitFor(
            [&] {
                return takenAs(whole) && std::all_of(pointed.cbegin(), pointed.cend(), [&](const QString& name) {
                    return readAll(userNote.value(name)).contains("partial_of");
                });
            },
            120000);
        ::kill(pid_t(h.process.processId()), SIGTERM);
        QVERIFY(h.process.waitForFinished(20000));
        QVERIFY2(settled, qPrintable(logText().mid(h.logBefore)));

        for (const QString& name : names) {
            const QString wholeId = ledgerEntry(folderId, name).value(QStringLiteral("canonicalId")).toString();
            QVERIFY(wholeId != earlier.value(name));
            QCOMPARE(readAll(*inbox.audioCopyPath(wholeId)), whole.value(name));
            QCOMPARE(readAll(*inbox.audioCopyPath(earlier.value(name))), first.value(name));
            const QByteArray kept = readAll(userNote.value(name));
            if (name == QLatin1String("moved.wav")) {
                QCOMPARE(kept, before.value(name));
                continue;
            }
            // Only the pointer to the whole one and its line are added; every other byte stays.
            const QByteArray notice = InboxWriter::partialNotice(wholeId).toUtf8();
            QVERIFY2(kept.contains("  partial_of: " + wholeId.toUtf8() + '\n'), kept.constData());
            QCOMPARE(QByteArray(kept)
                         .replace("  partial_of: " + wholeId.toUtf8() + '\n', "")
                         .replace(notice + "\n\n", "")
                         .replace(notice, ""),
                before.value(name));
        }
        // Every recording has its note: the five kept ones, four of them in the inbox, and five whole.
        QCOMPARE(QDir(inbox.inboxFolder()).entryList({QStringLiteral("*.md")}, QDir::Files).size(), 9);
    }
};

QTEST_GUILESS_MAIN(UserNotesTest)
#include "tst_user_notes.moc"
