// Placing captures in the vault's inbox: audio copies that are never left half-written, notes
// written whole, job-status updates that touch only the note they read, ids that stay inside.

#include "foundation/InboxWriter.h"
#include "foundation/VaultMounts.h"
#include "support/BindMount.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace harkwell;

namespace {

// Returns empty bytes when the file cannot be opened, so a missing file and an empty one compare
// the same; the tests that need to tell them apart check existence separately.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Gives 0 when stat fails. The tests compare inodes because a note replaced by a rename gets a new
// inode, while a note left alone keeps its old one.
ino_t inodeOf(const QString& path)
{
    struct stat info { };
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// Builds the smallest record the writer accepts. Its audio path comes from the id, and its status
// is "queued", which is the value the update tests later set again to check that an unchanged
// status causes no rewrite.
InboxFrontmatter stub(const QString& id)
{
    InboxFrontmatter f;
    f.id = id;
    f.audioPath = InboxWriter::audioRelativePath(id);
    f.mirelonJobStatus = QStringLiteral("queued");
    return f;
}

// A stub as the pipeline writes it, with `added` put at the end of its frontmatter and `body` under
// it, as a notes app saves the properties and words its user adds.
QByteArray userNote(const QByteArray& added, const QByteArray& body)
{
    // Builds the record with a fixed created time so that every rendering of it is byte for byte
    // the same, and the expected bytes can be built by text replacement.
    InboxFrontmatter note = stub("x");
    note.created = QDateTime::fromSecsSinceEpoch(1767225600, Qt::UTC);
    // The record is rendered with an empty body, so the only text after the closing fence is
    // `body`.
    QByteArray text = InboxWriter::renderMarkdown(note, QString()).toUtf8();
    // The first "\n---\n" is the closing fence, because the opening fence starts the text with no
    // newline before it. Adding one puts `added` just after that newline, at the start of the
    // closing line. For a text "---\nid: x\n---\n", the match is at 9 and the insertion at 10,
    // giving "---\nid: x\n" + added + "---\n".
    text.insert(text.indexOf("\n---\n") + 1, added);
    return text + body;
}

// QVERIFY and QCOMPARE return from this helper on failure, not from the test. The failure is still
// recorded against the running test.
void writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Everything in the inbox's audio folder, hidden names included.
QStringList audioFolderEntries(const InboxWriter& writer)
{
    // Hidden names are listed so that a dot-named partial file left in the folder would show up in
    // the tests that expect nothing behind.
    return QDir(writer.audioFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

}  // namespace

// Each slot runs in its own temporary home, so no file carries over between rows.
class InboxWriterTest : public QObject {
    Q_OBJECT
private slots:
    // The vault is made but ensureDirectories is never called, so copyAudio itself must create
    // _inbox/.audio. The copy takes the .m4a name from the id whatever the source's extension is,
    // and it must be the folder's only entry.
    void copyAudioCreatesTheInboxAndKeepsTheBytes()
    {
        test::TempHome home;
        // A 16-byte header followed by 3 << 20 = 3145728 bytes of 'a', so the copy carries a body
        // of several megabytes.
        const QString source = home.writeFile("memos/take.wav", QByteArray("RIFF....WAVEfmt ", 16) + QByteArray(3 << 20, 'a'));
        InboxWriter writer(home.make("vault"));
        const auto copied = writer.copyAudio(source, "250102-030405");
        QVERIFY(copied.has_value());
        QCOMPARE(*copied, home.path() + "/vault/_inbox/.audio/250102-030405.m4a");
        QCOMPARE(readAll(*copied), readAll(source));
        QCOMPARE(audioFolderEntries(writer), QStringList{"250102-030405.m4a"});
    }

    // A copy already under the id's name is returned as it is: its bytes stay "first" and the new
    // source's "second" is never written over it.
    void copyAudioKeepsAnExistingCopy()
    {
        test::TempHome home;
        InboxWriter writer(home.make("vault"));
        const QString existing = home.writeFile("vault/_inbox/.audio/x.m4a", "first");
        const QString source = home.writeFile("memos/other.m4a", "second");
        QCOMPARE(writer.copyAudio(source, "x").value(), existing);
        QCOMPARE(readAll(existing), QByteArray("first"));
    }

    void failedCopyLeavesNothingBehind_data()
    {
        QTest::addColumn<QString>("source");
        // The source here is a directory, standing for a file whose reads fail after it opens.
        QTest::newRow("unreadable midway (a folder)") << "memos";
        QTest::newRow("missing source") << "memos/gone.m4a";
    }
    // Both rows must fail as SourceUnreadable with the source's path in the text, and must leave
    // the audio folder empty.
    void failedCopyLeavesNothingBehind()
    {
        QFETCH(QString, source);
        test::TempHome home;
        home.make("memos");
        InboxWriter writer(home.make("vault"));
        const auto copied = writer.copyAudio(home.path() + "/" + source, "x");
        QVERIFY(!copied.has_value());
        QCOMPARE(copied.error().kind, InboxError::Kind::SourceUnreadable);
        QVERIFY(copied.error().text.contains("memos"));
        QVERIFY(audioFolderEntries(writer).isEmpty());
    }

    // Each call to the source's disk (the open, the look at what opened, each read, the two looks
    // after the bytes, the close) is an answer to whoever waits on the copy, so that a slow mount's
    // copy is never taken for one that hangs; one nobody waits for any more stops at its next call
    // and leaves nothing behind.
    void aCopyAnswersAtEachCallToItsSource_data()
    {
        // Each row lets go at a later call. The callback answers true until the waitedFor-th call,
        // so the copy must stop exactly there.
        QTest::addColumn<int>("waitedFor");  // answers until nobody waits any more
        for (const int answers : {1, 2, 3, 4, 5, 6, 7})
            QTest::addRow("let go at answer %d", answers) << answers;
    }
    void aCopyAnswersAtEachCallToItsSource()
    {
        QFETCH(int, waitedFor);
        test::TempHome home;
        // A short source, so the copy makes only a few calls to the source.
        const QString source = home.writeFile("memos/take.m4a", "one block of audio");
        InboxWriter writer(home.make("vault"));
        int answers = 0;
        // Trace for waitedFor 3: calls 1 and 2 return true (1 < 3, 2 < 3), call 3 returns false,
        // and the copy must give up with answers equal to 3.
        const auto copied = writer.copyAudio(source, "x", std::nullopt, [&] { return ++answers < waitedFor; });
        QVERIFY(!copied.has_value());
        QCOMPARE(copied.error().kind, InboxError::Kind::SourceUnanswered);
        QCOMPARE(answers, waitedFor);
        QVERIFY(audioFolderEntries(writer).isEmpty());
    }

    // The second write must replace the first entirely. The body becomes "second\n", the stub's
    // status survives, and only x.md stands in the inbox with no hidden leftover.
    void writeMarkdownReplacesTheNoteWhole()
    {
        test::TempHome home;
        InboxWriter writer(home.make("vault"));
        QVERIFY(writer.ensureDirectories().has_value());
        QVERIFY(writer.writeMarkdown(stub("x"), "first").has_value());
        QVERIFY(writer.writeMarkdown(stub("x"), "second\n").has_value());
        const QString note = writer.notePath("x").value();
        QCOMPARE(InboxWriter::readBody(note).value(), QStringLiteral("second\n"));
        QCOMPARE(InboxWriter::readFrontmatter(note).value().mirelonJobStatus, std::optional<QString>("queued"));
        QCOMPARE(QDir(writer.inboxFolder()).entryList(QDir::Files | QDir::Hidden), QStringList{"x.md"});
    }

    // The vault's own folder is never made: a vault moved away, a file in its place, or the empty
    // mount point an unplugged disk leaves behind refuse the inbox with why, and nothing is made
    // there; once the vault is back, it takes the inbox again, its notes as they were. An inbox
    // removed from a vault still in place is made again.
    void anAbsentVaultTakesNoInbox_data()
    {
        // An empty why marks the row where ensureDirectories is expected to succeed and rebuild
        // the inbox.
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("why");  // %1: the vault's folder
        QTest::newRow("moved away") << "moved"
                                    << "its folder %1 is missing";
        QTest::newRow("a file in its place") << "file"
                                             << "%1 is not a folder";
        QTest::newRow("its disk unplugged") << "unplugged"
                                            << "the disk it was on is not mounted at %1";
        QTest::newRow("its inbox removed") << "inbox removed"
                                           << "";
    }
    void anAbsentVaultTakesNoInbox()
    {
        QFETCH(QString, how);
        QFETCH(QString, why);
        test::TempHome home;
        // The vault sits under media so that a disk can be bind-mounted over it. Only the
        // unplugged row actually mounts it before the first write.
        const QString vault = home.make("media/Vault");
        const QString away = home.path() + "/Vault elsewhere";
        test::BindMount disk(home.make("disk"), vault);
        if (how == "unplugged")
            QVERIFY2(disk.plugIn(), qPrintable(disk.error()));
        // The writer is const, so all the calls made through it must work on a const object.
        const InboxWriter writer(vault);
        QVERIFY(writer.ensureDirectories().has_value());
        // The note written here must be readable again once the vault is restored, which shows the
        // refusal destroyed nothing.
        QVERIFY(writer.writeMarkdown(stub("x"), "kept").has_value());

        // A vault moved away leaves its path missing. The file row then puts a plain file at that
        // path.
        if (how == "moved" || how == "file")
            QVERIFY(QDir().rename(vault, away));
        if (how == "file")
            home.writeFile("media/Vault", "not a vault");
        if (how == "unplugged")
            QVERIFY2(disk.unplug(), qPrintable(disk.error()));
        if (how == "inbox removed")
            QVERIFY(QDir(writer.inboxFolder()).removeRecursively());

        // For the refused rows, the check must name the vault's path in the reason. A copyAudio
        // after it must also fail, and the inbox folder must still not exist, so neither call
        // created anything at the absent vault.
        const auto made = writer.ensureDirectories();
        if (why.isEmpty()) {
            QVERIFY(made.has_value());
            QVERIFY(QFileInfo(writer.audioFolder()).isDir());
            return;
        }
        QVERIFY(!made.has_value());
        QCOMPARE(made.error().reason(), why.arg(vault));
        const QString source = home.writeFile("memos/a.m4a", "audio");
        QVERIFY(!writer.copyAudio(source, "y").has_value());
        QVERIFY(!QFileInfo::exists(writer.inboxFolder()));

        // Undoes each absence in reverse: the planted file is removed before the vault is renamed
        // back, and the disk is mounted again.
        if (how == "file")
            QVERIFY(QFile::remove(vault));
        if (how == "moved" || how == "file")
            QVERIFY(QDir().rename(away, vault));
        if (how == "unplugged")
            QVERIFY2(disk.plugIn(), qPrintable(disk.error()));
        // Once restored, the same writer object takes the inbox again, finds the earlier note
        // unchanged, and accepts the copy it refused before.
        QVERIFY(writer.ensureDirectories().has_value());
        QCOMPARE(InboxWriter::readBody(writer.notePath("x").value()).value(), QStringLiteral("kept"));
        QVERIFY(writer.copyAudio(source, "y").has_value());
    }

    // The disk a vault lies on is known once the vault was seen with anything in it (a start, a vault
    // set in Settings), before any capture: unplugged then, its bare mount point takes no inbox,
    // however the vault is spelled when it was seen and when a capture comes.
    void aVaultSeenBeforeItsFirstCaptureKnowsItsDisk_data()
    {
        QTest::addColumn<QString>("seenAs");
        QTest::addColumn<QString>("writtenAs");
        QTest::newRow("as its folder") << "folder"
                                       << "folder";
        QTest::newRow("typed with a trailing slash") << "folder/"
                                                     << "folder/";
        QTest::newRow("seen as its folder, set again through a link") << "folder"
                                                                      << "link";
    }
    void aVaultSeenBeforeItsFirstCaptureKnowsItsDisk()
    {
        QFETCH(QString, seenAs);
        QFETCH(QString, writtenAs);
        test::TempHome home;
        const QString vault = home.make("media/Vault");
        test::BindMount disk(home.make("disk"), vault);
        QVERIFY2(disk.plugIn(), qPrintable(disk.error()));
        // Puts a file in the vault so that it is seen with something in it while the disk is
        // mounted.
        home.writeFile(vault + "/.obsidian/app.json", "{}");
        // Adds a second spelling of the vault through a symbolic link at the home's top level.
        QVERIFY(QFile::link(vault, home.path() + "/Notes"));
        // Maps a row's spelling to a path: "link" gives the link, "folder/" gives the vault with a
        // trailing slash, and anything else gives the vault as made.
        const auto spelled = [&](const QString& as) {
            return as == "link" ? home.path() + "/Notes" : as == "folder/" ? vault + "/" : vault;
        };

        // Recording the vault must not create the inbox; only a later capture may do that.
        VaultMounts::seen(spelled(seenAs));
        QVERIFY(!QFileInfo::exists(vault + "/_inbox"));
        // After the unmount, the vault path is a bare mount point with nothing in it.
        QVERIFY2(disk.unplug(), qPrintable(disk.error()));

        const InboxWriter writer(spelled(writtenAs));
        const auto made = writer.ensureDirectories();
        QVERIFY(!made.has_value());
        // Even when the writer was given the link or a trailing slash, the reason names the
        // vault's own folder. This shows that the spellings were resolved to the same place that
        // was seen.
        QCOMPARE(made.error().reason(), QStringLiteral("the disk it was on is not mounted at %1").arg(vault));
        QVERIFY(!QFileInfo::exists(vault + "/_inbox"));
    }

    // Without ensureDirectories, writeMarkdown fails as a File error and must not make the inbox
    // on its own. This differs from copyAudio, which does make its folder.
    void writeMarkdownNeedsTheInbox()
    {
        test::TempHome home;
        InboxWriter writer(home.make("vault"));
        const auto written = writer.writeMarkdown(stub("x"), "body");
        QVERIFY(!written.has_value());
        QCOMPARE(written.error().kind, InboxError::Kind::File);
        QVERIFY(!QFile::exists(writer.inboxFolder()));
    }

    // Setting the status it already has must leave the same inode, so the note was not rewritten.
    // A new status must give a new inode, with the body kept.
    void updateRewritesOnlyOnChange()
    {
        test::TempHome home;
        InboxWriter writer(home.make("vault"));
        QVERIFY(writer.ensureDirectories().has_value());
        QVERIFY(writer.writeMarkdown(stub("x"), "Body").has_value());
        const QString note = writer.notePath("x").value();
        const ino_t before = inodeOf(note);

        QVERIFY(writer.updateMirelonJobStatus("x", "queued").has_value());
        QCOMPARE(inodeOf(note), before);  // untouched

        QVERIFY(writer.updateMirelonJobStatus("x", "processing").has_value());
        QVERIFY(inodeOf(note) != before);
        QCOMPARE(InboxWriter::readFrontmatter(note).value().mirelonJobStatus, std::optional<QString>("processing"));
        QCOMPARE(InboxWriter::readBody(note).value(), QStringLiteral("Body"));
    }

    // Both cases report success. The missing note must not be created, and a note with no
    // frontmatter block must keep its exact bytes.
    void updateOfAMissingOrDamagedNoteDoesNothing()
    {
        test::TempHome home;
        InboxWriter writer(home.make("vault"));
        QVERIFY(writer.ensureDirectories().has_value());
        QVERIFY(writer.updateMirelonJobStatus("gone", "done").has_value());
        QVERIFY(!QFile::exists(writer.notePath("gone").value()));
        const QString damaged = home.writeFile("vault/_inbox/damaged.md", "no block here");
        QVERIFY(writer.updateMirelonJobStatus("damaged", "done").has_value());
        QCOMPARE(readAll(damaged), QByteArray("no block here"));
    }

    void updateWritesBackToTheNoteItRead_data()
    {
        // The id stored in the note's frontmatter differs from the id the update is called with.
        // The update must still go to x.md, the file it read.
        QTest::addColumn<QString>("storedId");
        QTest::newRow("another id") << "250101-000000";
        QTest::newRow("no id") << "";
        // Resolved from the inbox, this id would point at the temporary home's top level, which
        // the last check requires to stay empty.
        QTest::newRow("escaping id") << "../../escape";
    }
    void updateWritesBackToTheNoteItRead()
    {
        QFETCH(QString, storedId);
        test::TempHome home;
        InboxWriter writer(home.make("vault"));
        QVERIFY(writer.ensureDirectories().has_value());
        // A hand-written note whose frontmatter holds only the stored id. There is no status line
        // yet, and the body follows a blank line.
        const QString note = home.writeFile("vault/_inbox/x.md", ("---\nid: " + storedId + "\n---\n\nBody").toUtf8());
        QVERIFY(writer.updateMirelonJobStatus("x", "failed").has_value());
        const auto read = InboxWriter::readFrontmatter(note).value();
        QCOMPARE(read.mirelonJobStatus, std::optional<QString>("failed"));
        QCOMPARE(read.id, storedId);
        // The inbox must still hold only x.md, so no note was written under the stored id.
        QCOMPARE(QDir(writer.inboxFolder()).entryList(QDir::Files | QDir::Hidden), QStringList{"x.md"});
        QCOMPARE(QDir(home.path()).entryList(QDir::Files), QStringList{});
    }

    // A note its user wrote in keeps every line the status write does not set: properties added
    // at the end as block lists, keys of their own, comments, a known field changed in place, bytes
    // that are not UTF-8. Only the job status line changes, or comes in where the renderer puts it.
    void aStatusWriteKeepsWhatTheUserWrote_data()
    {
        // `after` is `before` with only the status line changed, so every other byte the user
        // added must come through untouched.
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        // The status line is indented by two spaces as the renderer writes it. The replacements
        // below match on that exact form.
        const QByteArray queued = "  mirelon_job_status: queued\n";
        const QByteArray processing = "  mirelon_job_status: processing\n";
        auto row = [&](const char* name, const QByteArray& added, const QByteArray& body) {
            const QByteArray before = userNote(added, body);
            // QByteArray::replace changes its object in place, so a copy is taken to keep `before`
            // intact.
            QTest::newRow(name) << before << QByteArray(before).replace(queued, processing);
        };
        row("properties as block lists, a key of the user's, a body line",
            "tags:\n  - meeting\naliases:\n  - Plumber call\nproject: Boiler\n", "Ask about the boiler.\n");
        row("comment lines", "# asked by Dana\nproject: Boiler # for the landlord\n", "");
        row("known fields changed in place", "title: 'Boiler: call'\nstatus: reviewed\n", "");
        // The byte \xe9 on its own is not valid UTF-8. The body must be carried over as raw bytes,
        // not decoded and encoded again.
        row("a body that is not UTF-8", "", "caf\xe9 au lait\n");
        QByteArray moved = userNote("", "");
        // Moves the status line from where the renderer puts it to just before the audio_path
        // line. The update must change it in its new place and not add a second one.
        moved.replace(queued, "").replace("  audio_path:", queued + "  audio_path:");
        QTest::newRow("the job status moved up") << moved << QByteArray(moved).replace(queued, processing);
        // With the status line removed, the expected result puts it back just after the
        // ingestion_tool line, where the renderer writes it, with the user's added property still
        // in place.
        QByteArray none = userNote("project: Boiler\n", "");
        none.replace(queued, "");
        QTest::newRow("no job status yet") << none
                                           << QByteArray(none).replace("  ingestion_tool: harkwell-mac\n",
                                                  "  ingestion_tool: harkwell-mac\n" + processing);
    }
    void aStatusWriteKeepsWhatTheUserWrote()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        test::TempHome home;
        InboxWriter writer(home.make("vault"));
        QVERIFY(writer.ensureDirectories().has_value());
        const QString note = home.writeFile("vault/_inbox/x.md", before);
        QVERIFY(writer.updateMirelonJobStatus("x", "processing").has_value());
        QCOMPARE(readAll(note), after);
    }

    // A note nobody touched is written as the renderer writes the record, whatever the write sets.
    void anUntouchedNoteIsWrittenAsTheRendererWritesIt_data()
    {
        // Each row sets a different group of fields through rewriteNote, from a bare status change
        // to a full transcript and a partial marker.
        QTest::addColumn<QString>("write");
        for (const char* write : {"status", "key", "transcript", "partial"})
            QTest::newRow(write) << QString::fromLatin1(write);
    }
    void anUntouchedNoteIsWrittenAsTheRendererWritesIt()
    {
        QFETCH(QString, write);
        test::TempHome home;
        InboxWriter writer(home.make("vault"));
        QVERIFY(writer.ensureDirectories().has_value());
        InboxFrontmatter note = stub("x");
        note.created = QDateTime::fromSecsSinceEpoch(1767225600, Qt::UTC);
        // Only the partial row starts with a body. In its rewrite, the new text is put before that
        // existing body.
        QVERIFY(writer.writeMarkdown(note, write == "partial" ? "Not sent to Mirelon: too large" : "").has_value());
        // Times written by the rewrite fall 90 seconds after the created time, so they differ from
        // it in the output.
        const QDateTime at = note.created.addSecs(90);
        InboxFrontmatter wanted;
        QString body;
        // The callback receives the parsed record and the raw body bytes. It returns the wanted
        // record and body, which rewriteNote writes in place of the note.
        const auto written = writer.rewriteNote("x", [&](const InboxFrontmatter& read, const QByteArray& was) {
            wanted = read;
            body = QString::fromUtf8(was);
            if (write == "status")
                wanted.mirelonJobStatus = QStringLiteral("processing: 50%");
            if (write == "key" || write == "transcript") {
                wanted.externalId = QStringLiteral("key-1");
                wanted.uploadedAt = at;
                wanted.title = QStringLiteral("Plumber: call back");
            }
            if (write == "transcript") {
                wanted.mirelonJobStatus = QStringLiteral("done");
                wanted.audioDurationSec = 12;
                wanted.afterTranscriptAt = at;
                body = QStringLiteral("Transcript text.\n");
            }
            if (write == "partial") {
                wanted.partialOf = QStringLiteral("x_2");
                body = QStringLiteral("Made from an unfinished file.\n\n") + body;
            }
            return std::optional(InboxWriter::NoteChange{wanted, body.toUtf8()});
        });
        QVERIFY(written.has_value());
        // Because the note was written by the writer itself and never edited, the file must equal
        // a fresh rendering of the wanted record and body, byte for byte.
        QCOMPARE(readAll(writer.notePath("x").value()), InboxWriter::renderMarkdown(wanted, body).toUtf8());
    }

    // A save of the user's between the read and the rename is never written over: the note is read
    // again and the change made in what they saved. One that keeps changing is left as it is.
    void aSaveMeanwhileIsReadAgain_data()
    {
        // The second row saves again before every attempt, so all kRewriteAttempts attempts see a
        // change.
        QTest::addColumn<int>("saves");
        QTest::newRow("one save meanwhile") << 1;
        QTest::newRow("a save before every rename") << InboxWriter::kRewriteAttempts;
    }
    void aSaveMeanwhileIsReadAgain()
    {
        QFETCH(int, saves);
        test::TempHome home;
        InboxWriter writer(home.make("vault"));
        QVERIFY(writer.ensureDirectories().has_value());
        // The note starts as the plain rendered record, with its status queued.
        const QString note = home.writeFile("vault/_inbox/x.md", userNote("", ""));
        int reads = 0;
        QByteArray saved;
        // The callback writes a new user save on each of the first `saves` reads, so the note
        // changes between the read and the rename. The returned nullopt body asks that the body be
        // left as saved, which the expected bytes confirm by keeping "Words.\n".
        const auto written = writer.rewriteNote("x", [&](const InboxFrontmatter& read, const QByteArray&) {
            if (reads++ < saves) {
                // reads has already been incremented here, so the first save holds "project:
                // Boiler 1". Each save differs from the one before it.
                saved = userNote(QByteArray("project: Boiler ") + QByteArray::number(reads) + "\n", "Words.\n");
                writeBytes(note, saved);
            }
            InboxFrontmatter wanted = read;
            wanted.mirelonJobStatus = QStringLiteral("processing");
            return std::optional(InboxWriter::NoteChange{wanted, std::nullopt});
        });
        // When every attempt is interrupted, the rewrite fails after exactly kRewriteAttempts
        // reads, and the note holds the user's last save untouched.
        if (saves >= InboxWriter::kRewriteAttempts) {
            QVERIFY(!written.has_value());
            QCOMPARE(reads, InboxWriter::kRewriteAttempts);
            QCOMPARE(readAll(note), saved);
            return;
        }
        QVERIFY(written.has_value());
        // Trace for one save: read 1 writes the save (0 < 1) and the rename is abandoned. Read 2
        // writes nothing (1 < 1 is false), so the change is made in the saved text and reads ends
        // at 2.
        QCOMPARE(reads, 2);
        QCOMPARE(readAll(note), saved.replace("mirelon_job_status: queued", "mirelon_job_status: processing"));
    }

    void unsafeIdsAreRefused_data()
    {
        QTest::addColumn<QString>("id");
        // Each of these ids must fail isSafeId. The leading-dot row uses the audio folder's own
        // name.
        QTest::newRow("empty") << "";
        QTest::newRow("slash") << "a/b";
        QTest::newRow("parent") << "../outside";
        QTest::newRow("dots inside") << "a..b";
        QTest::newRow("leading dot") << ".audio";
        // The string is built by concatenation because a literal would end at the NUL.
        QTest::newRow("nul") << QString("a") + QChar(u'\0') + "b";
    }
    void unsafeIdsAreRefused()
    {
        QFETCH(QString, id);
        test::TempHome home;
        InboxWriter writer(home.make("vault"));
        // All three operations must refuse the id as InvalidId before touching the disk. Neither
        // the inbox nor any file at the home's top level may appear.
        QVERIFY(!InboxWriter::isSafeId(id));
        const QString source = home.writeFile("memos/a.m4a", "audio");

        const auto written = writer.writeMarkdown(stub(id), "body");
        QVERIFY(!written.has_value());
        QCOMPARE(written.error().kind, InboxError::Kind::InvalidId);
        const auto copied = writer.copyAudio(source, id);
        QVERIFY(!copied.has_value());
        QCOMPARE(copied.error().kind, InboxError::Kind::InvalidId);
        QCOMPARE(writer.updateMirelonJobStatus(id, "done").error().kind, InboxError::Kind::InvalidId);
        QVERIFY(!QFile::exists(writer.inboxFolder()));
        QCOMPARE(QDir(home.path()).entryList(QDir::Files), QStringList{});
    }

    // A vault shared with others may hold names planted by them: what an upload would read is only
    // a file of the inbox's own, and anything else is refused with what stands there, never read.
    void onlyAFileOfTheInboxsOwnIsOpenedForUpload_data()
    {
        QTest::addColumn<QString>("planted");
        QTest::addColumn<QString>("refusal");  // empty: opened
        // An empty refusal marks the row expected to open. The others give the start of the
        // refusal text, with %1 standing for the vault.
        QTest::newRow("a copy of its own") << "own"
                                           << "";
        QTest::newRow("a link out of the vault") << "link out"
                                                 << "%1/_inbox/.audio/ev.m4a is a symbolic link";
        QTest::newRow("a link to another note's copy") << "link in"
                                                       << "%1/_inbox/.audio/ev.m4a is a symbolic link";
        QTest::newRow("a second name of a file elsewhere") << "hard link"
                                                           << "%1/_inbox/.audio/ev.m4a is one of 2 names of the same file";
        QTest::newRow("a FIFO") << "fifo"
                                << "%1/_inbox/.audio/ev.m4a is not a regular file";
        QTest::newRow("its audio folder a link out") << "audio folder link"
                                                     << "%1/_inbox/.audio is a symbolic link";
        QTest::newRow("its inbox a link out") << "inbox link"
                                              << "%1/_inbox is a symbolic link";
    }
    void onlyAFileOfTheInboxsOwnIsOpenedForUpload()
    {
        QFETCH(QString, planted);
        QFETCH(QString, refusal);
        test::TempHome home;
        const QString vault = home.make("vault");
        const InboxWriter writer(vault);
        QVERIFY(writer.ensureDirectories().has_value());
        // Stands for a private file outside the vault. Its contents must never reach an opened
        // copy.
        const QString secret = home.writeFile("ssh/id_rsa", "PRIVATE KEY");
        const QString copy = writer.audioCopyPath("ev").value();
        // The path in the platform's encoding, for the POSIX calls below.
        const QByteArray native = QFile::encodeName(copy);
        if (planted == "own")
            home.writeFile(copy, "audio");
        if (planted == "link out")
            QVERIFY(QFile::link(secret, copy));
        if (planted == "link in") {
            home.writeFile(writer.audioCopyPath("other").value(), "audio of another");
            QVERIFY(QFile::link(writer.audioCopyPath("other").value(), copy));
        }
        if (planted == "hard link")
            QCOMPARE(::link(QFile::encodeName(secret).constData(), native.constData()), 0);
        if (planted == "fifo")
            QCOMPARE(::mkfifo(native.constData(), 0600), 0);
        // The folder is replaced by a link to a folder holding the private text at both the
        // .audio/ev.m4a and ev.m4a positions. Following the link from either the inbox or the
        // audio folder would find it.
        if (planted == "audio folder link" || planted == "inbox link") {
            const QString folder = planted == "inbox link" ? writer.inboxFolder() : writer.audioFolder();
            const QString elsewhere = home.make("elsewhere");
            home.writeFile("elsewhere/.audio/ev.m4a", "PRIVATE KEY");
            home.writeFile("elsewhere/ev.m4a", "PRIVATE KEY");
            QVERIFY(QDir(folder).removeRecursively());
            QVERIFY(QFile::link(elsewhere, folder));
        }

        // The opened copy exposes its size and a descriptor that the test reads directly.
        const auto opened = writer.openAudioCopy("ev");
        if (refusal.isEmpty()) {
            QVERIFY2(opened.has_value(), qPrintable(opened.error().text));
            QCOMPARE(opened->size(), 5);
            // The buffer is zeroed and larger than the five bytes read, so the QByteArray built
            // from it stops at the first NUL after "audio".
            char bytes[8] = {};
            QCOMPARE(::pread(opened->descriptor(), bytes, sizeof bytes, 0), 5);
            QCOMPARE(QByteArray(bytes), QByteArray("audio"));
            return;
        }
        QVERIFY(!opened.has_value());
        QCOMPARE(opened.error().kind, InboxError::Kind::Refused);
        // Only the start of the text is compared, so the refusal may carry more after it.
        QVERIFY2(opened.error().text.startsWith(refusal.arg(vault)), qPrintable(opened.error().text));
    }

    // An _inbox or _inbox/.audio that is a link would carry notes and audio out of the vault: the
    // vault takes none then, and says why as a vault that cannot take notes does.
    void aLinkedInboxFolderTakesNothing_data()
    {
        QTest::addColumn<bool>("inbox");
        QTest::newRow("_inbox a link") << true;
        QTest::newRow("_inbox/.audio a link") << false;
    }
    void aLinkedInboxFolderTakesNothing()
    {
        QFETCH(bool, inbox);
        test::TempHome home;
        const InboxWriter writer(home.make("vault"));
        QVERIFY(writer.ensureDirectories().has_value());
        const QString elsewhere = home.make("elsewhere");
        const QString folder = inbox ? writer.inboxFolder() : writer.audioFolder();
        // Swaps a folder made by ensureDirectories for a symbolic link to an empty folder outside
        // the vault.
        QVERIFY(QDir(folder).removeRecursively());
        QVERIFY(QFile::link(elsewhere, folder));
        const QString source = home.writeFile("memos/a.m4a", "audio");

        const auto made = writer.ensureDirectories();
        QVERIFY(!made.has_value());
        // The reason names the folder relative to the vault, as "_inbox" or "_inbox/.audio".
        QCOMPARE(made.error().kind, InboxError::Kind::Refused);
        QCOMPARE(made.error().reason(),
            QStringLiteral("%1 is a symbolic link, and notes and audio are written only into the vault's own folders")
                .arg(inbox ? "_inbox" : "_inbox/.audio"));
        QVERIFY(!writer.copyAudio(source, "y").has_value());
        // Only the row where _inbox itself is a link is checked for notes. The audio row checks
        // only the copy.
        if (inbox)
            QVERIFY(!writer.writeMarkdown(stub("y"), "body").has_value());
        // Nothing may have been written through the link, so the outside folder must still be
        // empty.
        QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{});
    }

    // A note planted as a link to a file of the user's elsewhere: a status write leaves it alone, so
    // that file's text never lands in the vault in the link's place, and the file is untouched.
    void aNoteThatIsALinkIsNotRewritten()
    {
        test::TempHome home;
        const InboxWriter writer(home.make("vault"));
        QVERIFY(writer.ensureDirectories().has_value());
        // A file outside the vault shaped like a note, with an id and a queued status, so a status
        // write would find something to change.
        const QByteArray theirs = "---\nid: ev\nmirelon_job_status: queued\n---\n\nA private note of the user's.\n";
        const QString elsewhere = home.writeFile("Private/diary.md", theirs);
        QVERIFY(QFile::link(elsewhere, writer.notePath("ev").value()));

        // The update must refuse the link as Refused, leave the link in place rather than a
        // regular file, and leave the outside file's bytes as they were.
        const auto written = writer.updateMirelonJobStatus("ev", "done");
        QVERIFY(!written.has_value());
        QCOMPARE(written.error().kind, InboxError::Kind::Refused);
        QVERIFY(QFileInfo(writer.notePath("ev").value()).isSymLink());
        QCOMPARE(readAll(elsewhere), theirs);
    }

    void captureIdsAndSuffixesAreSafe()
    {
        // Plain capture ids, ids with a numeric or hex-looking suffix, and a single dot between
        // characters must all pass. This contrasts with "a..b" and ".audio" above.
        for (const char* id : {"250102-030405", "250102-030405_2", "250102-030405_1a2b3c4d", "a.b"})
            QVERIFY2(InboxWriter::isSafeId(id), id);
    }
};

// Runs the tests under a QCoreApplication, without a GUI application object.
QTEST_GUILESS_MAIN(InboxWriterTest)
#include "tst_inbox_writer.moc"
