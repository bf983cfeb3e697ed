// The inbox note format: what the renderer writes, what the reader makes of it (and of notes
// written by hand), and that a standard YAML reader sees the same titles and tags.

#include "foundation/DateForms.h"
#include "foundation/InboxNoteEdit.h"
#include "foundation/InboxNoteFormat.h"
#include "foundation/JobStatus.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "support/Fifo.h"

using namespace harkwell;

namespace {

// Stands for an empty optional in the expected columns. Because the tables compare text, the
// fields they check never legitimately hold this string, so an absent value and a real one cannot
// be confused.
const QString kAbsent = QStringLiteral("<absent>");

// Only an empty optional becomes kAbsent. A present but empty string stays "", which lets the
// tables tell `title: ""` apart from a missing title.
QString shown(const std::optional<QString>& value) { return value.value_or(kAbsent); }
// Dates are shown in the format's own UTC form. An uploaded_at read as 2025-01-02T04:04:05+01:00
// therefore compares as "2025-01-02T03:04:05Z".
QString shown(const std::optional<QDateTime>& value) { return value ? DateForms::internetDateTime(*value) : kAbsent; }

// One field of a read record as text, so one table can check any of them.
QString fieldOf(const InboxFrontmatter& f, const QString& name)
{
    // The names are the C++ member names, not the YAML keys (sourceOrigin, not origin). Only the
    // fields listed here can be checked by a reading row.
    if (name == "id")
        return f.id;
    // created is not optional, so it is formatted directly. It never shows as kAbsent.
    if (name == "created")
        return DateForms::internetDateTime(f.created);
    if (name == "status")
        return f.status;
    if (name == "sourceType")
        return f.sourceType;
    if (name == "sourceOrigin")
        return f.sourceOrigin;
    if (name == "audioPath")
        return f.audioPath;
    // The duration is printed as a plain decimal, so a stored "+12" compares as "12".
    if (name == "audioDurationSec")
        return f.audioDurationSec ? QString::number(*f.audioDurationSec) : kAbsent;
    if (name == "externalId")
        return shown(f.externalId);
    if (name == "mirelonJobStatus")
        return shown(f.mirelonJobStatus);
    if (name == "uploadedAt")
        return shown(f.uploadedAt);
    if (name == "recorderSource")
        return shown(f.recorderSource);
    if (name == "targetSkill")
        return shown(f.targetSkill);
    if (name == "title")
        return shown(f.title);
    // A '|' between tags lets one column hold a list. No tags gives "", and three tags x, "y and
    // z" give x|"y|z".
    if (name == "tags")
        return f.tags.join('|');
    if (name == "processedAt")
        return shown(f.processedAt);
    // A misspelt field name in a table row stops the whole test binary here, not just that row.
    qFatal("unknown field %s", qPrintable(name));
}

// Only id, created and audioPath are set. Every other field keeps its InboxFrontmatter default,
// which is what the thirteen-line render below shows (status pending, target_skill /transcript and
// so on).
InboxFrontmatter sample()
{
    InboxFrontmatter f;
    f.id = QStringLiteral("250102-030405");
    // value() is safe to take here because the literal is a whole-second UTC stamp the parser
    // accepts.
    f.created = DateForms::parseInternetDateTime("2025-01-02T03:04:05Z").value();
    f.audioPath = QStringLiteral("_inbox/.audio/250102-030405.m4a");
    return f;
}

// Keeps everything before the first "\n---\n", opening marker included. For "---\nid:
// x\n---\n\nBody" it gives "---\nid: x", and callers drop the first four characters to lose the
// marker.
QString frontmatterLines(const QString& note) { return note.section(QStringLiteral("\n---\n"), 0, 0); }

// The bytes this process has read through system calls so far.
qint64 bytesRead()
{
    // rchar is the Linux per-process count of bytes asked of read-like system calls, holes of a
    // sparse file included. It is therefore a fair measure of how much of a file a call went
    // through.
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        qFatal("no /proc/self/io");
    // Each line looks like "rchar: 1234". mid(7) skips that seven-character prefix before the
    // number is parsed.
    for (const QByteArray& line : io.readAll().split('\n'))
        if (line.startsWith("rchar: "))
            return line.mid(7).toLongLong();
    // qFatal does not return, so the function needs no value after it.
    qFatal("no rchar in /proc/self/io");
}

}  // namespace

// Each slot builds its own record from sample() or from literal text and calls the format's static
// functions. The only thing slots share is the kAbsent marker, so the order they run in does not
// matter.
class InboxNoteTest : public QObject {
    Q_OBJECT
private slots:
    // Fields that are empty optionals are left out entirely. That leaves exactly thirteen lines
    // from the opening to the closing marker, in the fixed order shown.
    void defaultsRenderThirteenLines()
    {
        // The renderer puts one empty line between the closing marker and the body it is given.
        const QString note = InboxNoteFormat::render(sample(), QStringLiteral("body\n"));
        QCOMPARE(note, QStringLiteral("---\n"
                                      "id: 250102-030405\n"
                                      "created: 2025-01-02T03:04:05Z\n"
                                      "classification: voice_memo\n"
                                      "status: pending\n"
                                      "confidence: high\n"
                                      "source:\n"
                                      "  type: audio\n"
                                      "  origin: voice_memo\n"
                                      "  audio_path: _inbox/.audio/250102-030405.m4a\n"
                                      "  ingestion_tool: harkwell-mac\n"
                                      "target_skill: /transcript\n"
                                      "---\n"
                                      "\n"
                                      "body\n"));
    }

    // Sets every optional field so the full key order can be pinned down. Index 10 of the split is
    // the first line after audio_path, and 18 lines run from there through the closing marker.
    void everyFieldInOrder()
    {
        InboxFrontmatter f = sample();
        f.audioDurationSec = 61;
        f.externalId = QStringLiteral("key-1");
        f.mirelonJobStatus = QStringLiteral("processing");
        f.uploadedAt = f.created.addSecs(5);
        f.partialOf = QStringLiteral("250102-030415");
        f.recorderSource = QStringLiteral("zoom.us");
        f.recorderMicrophone = QStringLiteral("MacBook Microphone");
        f.recorderChannelLayout = QStringLiteral("L=microphone,R=system");
        f.targetFolder = QStringLiteral("Meetings");
        f.title = QStringLiteral("Weekly");
        f.tags = {QStringLiteral("a"), QStringLiteral("b c")};
        f.processedAt = f.created.addSecs(60);
        f.processedBy = QStringLiteral("me");
        f.outputFile = QStringLiteral("out.md");
        // An empty but present archivedTo is written as `""`. The reader takes that back as
        // absent, which is why expected drops it below.
        f.archivedTo = QStringLiteral("");
        // With an empty body the note still ends in the closing marker plus one empty line, as the
        // check after the comparison shows.
        const QString note = InboxNoteFormat::render(f, QString());
        // The comparison shows that audio_duration_sec comes before ingestion_tool inside the
        // source block. It also shows that the recorder fields are written there under the short
        // keys app, microphone and channel_layout.
        QCOMPARE(note.split('\n').mid(10, 18),
            QStringList({"  audio_duration_sec: 61", "  ingestion_tool: harkwell-mac", "  external_id: key-1",
                "  mirelon_job_status: processing", "  uploaded_at: 2025-01-02T03:04:10Z", "  partial_of: 250102-030415",
                "  app: zoom.us", "  microphone: MacBook Microphone", "  channel_layout: L=microphone,R=system",
                "target_skill: /transcript", "target_folder: Meetings", "title: Weekly", "tags: [a, b c]",
                "processed_at: 2025-01-02T03:05:05Z", "processed_by: me", "output_file: out.md", "archived_to: \"\"", "---"}));
        QVERIFY(note.endsWith("---\n\n"));

        // Back again: the record, less what the format cannot keep (the empty optional).
        InboxFrontmatter expected = f;
        expected.archivedTo.reset();
        // Comparing the whole record means one field lost or altered in the round trip fails here,
        // not only the fields spelt out above.
        QCOMPARE(InboxNoteFormat::parseFrontmatter(note).value(), expected);
    }

    // Each row gives the value, the exact text expected after "title: " (and after "microphone:
    // "), and what the reader returns.
    void quotedValues_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("readBack");
        // ": " inside a value forces double quotes, so the reader does not split the value at that
        // colon again.
        QTest::newRow("colon") << "Plan: B"
                               << "\"Plan: B\""
                               << "Plan: B";
        // "No" is quoted because a YAML reader would take it as a boolean. "Yesterday" in the next
        // row stays bare even though it begins with "Ye".
        QTest::newRow("reserved word") << "No"
                                       << "\"No\""
                                       << "No";
        QTest::newRow("reserved tilde") << "~"
                                        << "\"~\""
                                        << "~";
        QTest::newRow("not a reserved word") << "Yesterday"
                                             << "Yesterday"
                                             << "Yesterday";
        QTest::newRow("backslash and quote") << "a\\\"b"
                                             << "\"a\\\\\\\"b\""
                                             << "a\\\"b";
        QTest::newRow("hash") << "C# notes"
                              << "\"C# notes\""
                              << "C# notes";
        QTest::newRow("outer blanks") << " padded "
                                      << "\" padded \""
                                      << " padded ";
        // A backslash alone does not force quoting, so the line keeps the single backslash as it
        // is.
        QTest::newRow("bare backslash") << "a\\b"
                                        << "a\\b"
                                        << "a\\b";
        QTest::newRow("tab inside") << "a\tb"
                                    << "\"a\tb\""
                                    << "a\tb";
        // No-break spaces at either end force quotes, so the edges survive a reader that trims
        // blanks. One in the middle, in the next row, stays bare.
        QTest::newRow("edge no-break spaces") << "\u00a0x\u00a0"
                                              << "\"\u00a0x\u00a0\""
                                              << "\u00a0x\u00a0";
        QTest::newRow("inner no-break space stays bare") << "a\u00a0b"
                                                         << "a\u00a0b"
                                                         << "a\u00a0b";
        // Digits alone are quoted so that a YAML reader keeps "2024" as text rather than an
        // integer.
        QTest::newRow("a number") << "2024"
                                  << "\"2024\""
                                  << "2024";
        QTest::newRow("merge key") << "<<"
                                   << "\"<<\""
                                   << "<<";
        QTest::newRow("value key") << "="
                                   << "\"=\""
                                   << "=";
        // A lone surrogate cannot be written as UTF-8, so it becomes U+FFFD both on the line and
        // when read back. No quotes are needed.
        QTest::newRow("lone surrogate") << QString(QChar(0xD800)) + "x"
                                        << "\uFFFDx"
                                        << "\uFFFDx";
        // An id shaped like 260305-140709 is not taken for a number or a date, so it stays bare.
        QTest::newRow("id stays bare") << "260305-140709"
                                       << "260305-140709"
                                       << "260305-140709";
        // Opening indicators a YAML reader would take for structure.
        for (const char* indicator : {"[", "]", "{", "}", "-", "*", "&", "!", "|", ">", "%", "@", "`", "'", "?", ","}) {
            // Each row puts the indicator first, for example "[x". That value must come out as
            // "\"[x\"", and addRow names the row after the indicator.
            const QString value = QLatin1String(indicator) + QStringLiteral("x");
            QTest::addRow("opens with %s", indicator) << value << QStringLiteral("\"%1\"").arg(value) << value;
        }
        // Indicators count only at the start, so "x-[y]" stays bare.
        QTest::newRow("indicator later stays bare") << "x-[y]"
                                                    << "x-[y]"
                                                    << "x-[y]";
        // Line breaks of every kind become blanks, so the value keeps to its line.
        QTest::newRow("line feed") << "one\ntwo"
                                   << "one two"
                                   << "one two";
        QTest::newRow("carriage return") << "one\r\ntwo"
                                         << "one  two"
                                         << "one  two";
        QTest::newRow("unicode separators") << QString("a\u0085b\u2028c\u2029d") << "a b c d"
                                            << "a b c d";
        // The break turns into a trailing blank. That blank then needs quotes like any outer
        // blank, and the reader gives back "end " with the blank kept.
        QTest::newRow("break at the end") << "end\n"
                                          << "\"end \""
                                          << "end ";
        // The newline becomes a blank, so the would-be second key stays inside the quoted value.
        // The check on mirelonJobStatus below proves no key was injected.
        QTest::newRow("injected key") << "x\nmirelon_job_status: done"
                                      << "\"x mirelon_job_status: done\""
                                      << "x mirelon_job_status: done";
    }
    // The same value goes into the top-level title and into microphone inside the indented source
    // block, so both contexts are held to one rule.
    void quotedValues()
    {
        QFETCH(QString, value);
        QFETCH(QString, written);
        QFETCH(QString, readBack);
        InboxFrontmatter f = sample();
        f.title = value;
        f.recorderMicrophone = value;
        const QString note = InboxNoteFormat::render(f, QString());
        // Looking for the surrounding "\n" pins the whole line, so extra text before or after the
        // value would fail.
        QVERIFY2(note.contains("\ntitle: " + written + "\n"), qPrintable(note));
        QVERIFY(note.contains("\n  microphone: " + written + "\n"));
        const auto read = InboxNoteFormat::parseFrontmatter(note).value();
        QCOMPARE(read.title, std::optional(readBack));
        QCOMPARE(read.recorderMicrophone, std::optional(readBack));
        QVERIFY(!read.mirelonJobStatus.has_value());
    }

    // Quoting is not limited to the user's fields. The service status, the pipeline's status and
    // processed_by and the id follow the same rule.
    void theServiceAndPipelineFieldsAreQuotedByTheSameRule()
    {
        InboxFrontmatter f = sample();
        f.mirelonJobStatus = QStringLiteral("odd: status");
        f.status = QStringLiteral("-x");
        f.processedBy = QStringLiteral("a\nprocessed_at: 2020-01-01T00:00:00Z");
        // A cleared id is still written, as `""`, because id is not optional.
        f.id.clear();
        const QString note = InboxNoteFormat::render(f, QString());
        QVERIFY(note.contains("\n  mirelon_job_status: \"odd: status\"\n"));
        QVERIFY(note.contains("\nstatus: \"-x\"\n"));
        QVERIFY(note.contains("\nprocessed_by: \"a processed_at: 2020-01-01T00:00:00Z\"\n"));
        QVERIFY(note.contains("\nid: \"\"\n"));
        const auto read = InboxNoteFormat::parseFrontmatter(note).value();
        QCOMPARE(read.mirelonJobStatus, std::optional(QStringLiteral("odd: status")));
        QCOMPARE(read.status, QStringLiteral("-x"));
        // The line break in processedBy became a blank inside quotes, so no processed_at key
        // appears.
        QVERIFY(!read.processedAt.has_value());
    }

    // The tag list is written on one line as [a, b]. Breaks become blanks and reserved words are
    // quoted, but a comma inside a tag is written bare.
    void tagsStayOnTheirLine()
    {
        InboxFrontmatter f = sample();
        f.tags = {QStringLiteral("a\nb"), QStringLiteral("yes"), QStringLiteral("x,y")};
        const QString note = InboxNoteFormat::render(f, QString());
        QVERIFY(note.contains("\ntags: [a b, \"yes\", x,y]\n"));
        // The reader splits the list at every comma, so the bare "x,y" comes back as two tags and
        // the list gains one entry.
        QCOMPARE(InboxNoteFormat::parseFrontmatter(note).value().tags, QStringList({"a b", "yes", "x", "y"}));
    }

    // Hand-written frontmatter: each row gives the lines between the markers, the member name for
    // fieldOf and the expected text.
    void reading_data()
    {
        QTest::addColumn<QString>("block");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("expected");
        // Commas split even inside quotes, and the quote characters are kept. This gives the three
        // tags x, "y and z".
        QTest::newRow("quoted comma splits a tag") << "tags: [x, \"y, z\"]"
                                                   << "tags"
                                                   << "x|\"y|z\"";
        // Only a bracketed list on the key's own line is read. Both this form and the block-style
        // list in the next row read as no tags.
        QTest::newRow("tags without brackets") << "tags: x, y"
                                               << "tags"
                                               << "";
        QTest::newRow("block-style tags") << "tags:\n  - x\n  - y"
                                          << "tags"
                                          << "";
        // null, ~ and an empty quoted string are all dropped from the list, leaving only "a".
        QTest::newRow("null and ~ tags dropped") << "tags: [null, ~, \"\", a]"
                                                 << "tags"
                                                 << "a";
        // An empty value, null and ~ all leave the title absent. Only the quoted "null" is kept as
        // text.
        QTest::newRow("empty title") << "title:"
                                     << "title" << kAbsent;
        QTest::newRow("null title") << "title: null"
                                    << "title" << kAbsent;
        QTest::newRow("tilde title") << "title: ~"
                                     << "title" << kAbsent;
        QTest::newRow("quoted null title") << "title: \"null\""
                                           << "title"
                                           << "null";
        // status is a plain string, not an optional, so null reads as "" rather than absent.
        QTest::newRow("null status") << "status: null"
                                     << "status"
                                     << "";
        // Only double quotes are removed. Single quotes stay part of the text.
        QTest::newRow("single quotes mean nothing") << "title: 'x'"
                                                    << "title"
                                                    << "'x'";
        // A key at column one ends the source block. The top-level "type: video" is not the source
        // type, which keeps its default "audio".
        QTest::newRow("type at column one ends the block") << "source:\n  origin: a\ntype: video\n  audio_path: p"
                                                           << "sourceType"
                                                           << "audio";
        // Once the block has ended, an indented line is read as a top-level key, so this title is
        // "T".
        QTest::newRow("indented after the block is top level") << "source:\n  origin: a\ntype: video\n  title: T"
                                                               << "title"
                                                               << "T";
        // A tab-indented line is not a source key, so origin keeps its default. That line also
        // ends the block, so the later two-space audio_path is not taken.
        QTest::newRow("tab indent is not the source block") << "source:\n\torigin: x\n  audio_path: p"
                                                            << "sourceOrigin"
                                                            << "voice_memo";
        QTest::newRow("tab indent ends the block") << "source:\n\torigin: x\n  audio_path: p"
                                                   << "audioPath"
                                                   << "";
        // An indented line without a colon is skipped and the block goes on. The same line at
        // column one ends the block, as the next row shows.
        QTest::newRow("line without colon keeps an indented block") << "source:\n  stray\n  origin: kept"
                                                                    << "sourceOrigin"
                                                                    << "kept";
        QTest::newRow("line without colon at column one ends it") << "source:\nstray\n  origin: lost"
                                                                  << "sourceOrigin"
                                                                  << "voice_memo";
        // Empty lines do not end the source block.
        QTest::newRow("empty line keeps the block") << "source:\n\n  origin: kept"
                                                    << "sourceOrigin"
                                                    << "kept";
        // Any indent of spaces, however deep, still counts as inside the source block.
        QTest::newRow("deeper indent still a source key") << "source:\n      origin: deep"
                                                          << "sourceOrigin"
                                                          << "deep";
        // A repeated key is read again, so the last one in the block wins.
        QTest::newRow("later key wins") << "id: a\nid: b"
                                        << "id"
                                        << "b";
        // The value is split at the first colon only, so "a: b" stays whole.
        QTest::newRow("status with colon") << "source:\n  mirelon_job_status: a: b"
                                           << "mirelonJobStatus"
                                           << "a: b";
        QTest::newRow("empty job status is absent") << "source:\n  mirelon_job_status:"
                                                    << "mirelonJobStatus" << kAbsent;
        // The duration takes an optional sign. Any other text, such as the unit in "12s", leaves
        // it absent.
        QTest::newRow("signed duration") << "source:\n  audio_duration_sec: +12"
                                         << "audioDurationSec"
                                         << "12";
        QTest::newRow("duration with unit") << "source:\n  audio_duration_sec: 12s"
                                            << "audioDurationSec" << kAbsent;
        // An offset is turned into the same instant in UTC.
        QTest::newRow("uploaded with offset") << "source:\n  uploaded_at: 2025-01-02T04:04:05+01:00"
                                              << "uploadedAt"
                                              << "2025-01-02T03:04:05Z";
        // A stamp with fractional seconds is refused outright rather than rounded.
        QTest::newRow("fractional date refused") << "processed_at: 2025-01-02T03:04:05.5Z"
                                                 << "processedAt" << kAbsent;
        // An empty target_skill is absent, but a missing key keeps the default "/transcript", as
        // the next row shows.
        QTest::newRow("empty target skill") << "target_skill:"
                                            << "targetSkill" << kAbsent;
        QTest::newRow("missing target skill keeps default") << "id: x"
                                                            << "targetSkill"
                                                            << "/transcript";
        QTest::newRow("unknown keys ignored") << "colour: blue\nid: x"
                                              << "id"
                                              << "x";
        QTest::newRow("created") << "created: 2025-01-02T03:04:05Z"
                                 << "created"
                                 << "2025-01-02T03:04:05Z";
    }
    // The block is wrapped in markers and a body so that each row is read as a complete note.
    void reading()
    {
        QFETCH(QString, block);
        QFETCH(QString, field);
        QFETCH(QString, expected);
        const auto read = InboxNoteFormat::parseFrontmatter("---\n" + block + "\n---\n\nbody");
        QVERIFY(read.has_value());
        QCOMPARE(fieldOf(*read, field), expected);
    }

    // Any created value the reader cannot use (missing, not a date, or carrying fractions) is
    // replaced by the time of reading.
    void createdFallsBackToTheTimeOfReading_data()
    {
        QTest::addColumn<QString>("block");
        QTest::newRow("missing") << "id: x";
        QTest::newRow("malformed") << "created: yesterday";
        QTest::newRow("fractional") << "created: 2020-01-01T00:00:00.250Z";
    }
    void createdFallsBackToTheTimeOfReading()
    {
        QFETCH(QString, block);
        const QDateTime before = QDateTime::currentDateTimeUtc();
        const auto read = InboxNoteFormat::parseFrontmatter("---\n" + block + "\n---\n");
        // The one-second slack before `before` leaves room for a fallback stamp kept to whole
        // seconds, which can be up to 999 ms earlier than the clock read just before.
        QVERIFY(read->created >= before.addSecs(-1) && read->created <= QDateTime::currentDateTimeUtc());
    }

    // Frontmatter must open with "---\n" at the very first character and must be closed. Otherwise
    // reading fails with NoFrontmatter.
    void noFrontmatterBlock_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("leading empty line") << "\n---\nid: x\n---\n";
        QTest::newRow("never closed") << "---\nid: x\n";
        QTest::newRow("plain text") << "just a note";
    }
    void noFrontmatterBlock()
    {
        QFETCH(QString, text);
        const auto read = InboxNoteFormat::parseFrontmatter(text);
        QVERIFY(!read.has_value());
        QCOMPARE(read.error().kind, InboxError::Kind::NoFrontmatter);
        // The error text is compared exactly, so changing its wording changes what callers show.
        QCOMPARE(read.error().text, QStringLiteral("no frontmatter block"));
    }

    // A closing line only has to start with "---". Here "-----trailing" closes the block, so the
    // second id is never read.
    void closingLineMayCarryMore()
    {
        const auto read = InboxNoteFormat::parseFrontmatter("---\nid: x\n-----trailing\nid: y\n");
        QCOMPARE(read.value().id, QStringLiteral("x"));
    }

    // The body is what follows the first closing "---" line, with leading line breaks of any kind
    // removed and trailing ones kept.
    void body_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("body");
        QTest::newRow("after the block") << "---\nid: x\n---\n\nHello\n"
                                         << "Hello\n";
        QTest::newRow("leading breaks removed") << "---\nid: x\n---\r\n\u2028\n\nHello\n\n"
                                                << "Hello\n\n";
        // Text after "---" on the closing line belongs to the body.
        QTest::newRow("rest of closing line stays") << "---\nid: x\n---more\n\nHello"
                                                    << "more\n\nHello";
        // Without a closing marker the body reader returns the text whole.
        QTest::newRow("no closing marker") << "---\nid: x\nHello"
                                           << "---\nid: x\nHello";
        // The body reader does not need an opening block. It takes what follows the first "\n---"
        // line, so "intro\n---\nrest" gives "rest".
        QTest::newRow("need not open with a block") << "intro\n---\nrest"
                                                    << "rest";
        QTest::newRow("shorter than the marker") << "--"
                                                 << "--";
        // A "---" starting at index 1 is not taken as a marker, so the whole text comes back.
        QTest::newRow("marker inside the first four characters") << "\n---x"
                                                                 << "\n---x";
        // The block the frontmatter reader finds, the body reader skips: a rewrite must not carry an
        // empty block into the body.
        QTest::newRow("empty block") << "---\n---\nHello"
                                     << "Hello";
        QTest::newRow("empty block, no body") << "---\n---\n"
                                              << "";
        // The closing marker consumes three dashes of "----x", and the remaining "-x" starts the
        // body.
        QTest::newRow("empty block, rest of closing line") << "---\n----x\nHello"
                                                           << "-x\nHello";
    }
    // parseBody takes the whole note text and returns only the body as a string.
    void body()
    {
        QFETCH(QString, text);
        QFETCH(QString, body);
        QCOMPARE(InboxNoteFormat::parseBody(text), body);
    }

    // A named pipe with no writer would block a plain open or read. Both file readers must return
    // an error instead of waiting.
    void aFifoIsNoNoteAndNeverBlocksTheReader()
    {
        QTemporaryDir dir;
        const QString fifo = dir.filePath("pipe.md");
        QVERIFY(test::makeFifo(fifo));
        // Both results are assigned inside the lambda through the reference capture. They start as
        // errors only so that they have an initial value.
        std::expected<InboxFrontmatter, InboxError> keys = std::unexpected(InboxError{});
        std::expected<QString, InboxError> body = std::unexpected(InboxError{});

        QVERIFY(test::finishesWithoutWriter(fifo, [&] {
            keys = InboxNoteFormat::readFrontmatter(fifo);
            body = InboxNoteFormat::readBody(fifo);
        }));

        QVERIFY(!keys && !body);
        QCOMPARE(keys.error().kind, InboxError::Kind::File);
        // The error names the path, and readBody reports exactly the same text as readFrontmatter.
        QCOMPARE(keys.error().text, "Could not read " + fifo + ": not a regular file");
        QCOMPARE(body.error().text, keys.error().text);
    }

    // The note's head is followed by a 256 MiB sparse tail. The bytes read must stay within
    // kFrontmatterLimit plus 64 KiB, so the reader must not load the whole file.
    void theKeysOfALargeNoteAreReadFromItsHeadOnly_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QString>("id");  // empty: no frontmatter
        QTest::newRow("closed frontmatter") << QByteArray("---\nid: big\nstatus: pending\n---\n\nbody ") << "big";
        // The prefix is 20 bytes and the padding 4074, so the newline sits at offset 4094 and the
        // closing "---" at 4095–4097. The marker therefore straddles offset 4096.
        QTest::newRow("closing line in the first piece's last bytes")
            << QByteArray("---\nid: edge\ntitle: ") + QByteArray(4096 - 22, 'x') + "\n---\n"
            << "edge";
        // With no closing line within the head the keys cannot be read, and the empty id column
        // marks that NoFrontmatter is expected.
        QTest::newRow("never closed") << QByteArray("---\nid: open\nbody ") << "";
    }
    void theKeysOfALargeNoteAreReadFromItsHeadOnly()
    {
        QFETCH(QByteArray, head);
        QFETCH(QString, id);
        QTemporaryDir dir;
        QFile file(dir.filePath("large.md"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(head) == head.size());
        // 256 << 20 is 268,435,456 bytes. The resize adds zeros without writing them.
        QVERIFY(file.resize(256LL << 20));  // a sparse tail: costs no disk
        file.close();

        const qint64 before = bytesRead();
        const auto keys = InboxNoteFormat::readFrontmatter(file.fileName());
        const qint64 read = bytesRead() - before;

        // The 64 KiB slack covers any other reads in the process between the two rchar samples.
        QVERIFY2(read <= InboxNoteFormat::kFrontmatterLimit + 65536, qPrintable(QString::number(read)));
        if (id.isEmpty()) {
            QCOMPARE(keys.error().kind, InboxError::Kind::NoFrontmatter);
        } else {
            QVERIFY(keys);
            QCOMPARE(keys->id, id);
        }
    }

    // The edit of a note puts a field it adds where the renderer would, among the known keys the
    // note has (a source block where it has none), replaces a known key with what is under it, and
    // leaves every other line as it was.
    void anEditPutsFieldsWhereTheRendererWould_data()
    {
        // The before column is a note as stored. After is the exact byte text expected once the
        // four fields set in the test are applied.
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        const QByteArray head
            = "---\nid: x\ncreated: 2025-01-02T03:04:05Z\nsource:\n  type: audio\n  ingestion_tool: harkwell-mac\n";
        // The block-style tags read as no tags, and wanted keeps that, so the tags and the user's
        // project lines stay untouched. external_id goes before the status, uploaded_at after it,
        // and title after target_skill.
        QTest::newRow("among the user's properties at the end")
            << head
                   + "  mirelon_job_status: processing\ntarget_skill: /transcript\ntags:\n  - meeting\nproject: "
                     "Boiler\n---\n\nWords"
            << head
                   + "  external_id: key-1\n  mirelon_job_status: queued\n  uploaded_at: 2025-01-02T03:05:00Z\ntarget_skill: "
                     "/transcript\ntitle: \"Plumber: call\"\ntags:\n  - meeting\nproject: Boiler\n---\n\nWords";
        // With no source block, one is added right after id, holding the three source fields. It
        // comes before the new title and the user's own key.
        QTest::newRow("no source block")
            << QByteArray("---\nid: x\nproject: Boiler\n---\n")
            << QByteArray("---\nid: x\nsource:\n  external_id: key-1\n  mirelon_job_status: queued\n  uploaded_at: "
                          "2025-01-02T03:05:00Z\ntitle: \"Plumber: call\"\nproject: Boiler\n---\n");
        // The list under mirelon_job_status is replaced by the single value. Of the two
        // external_id lines only the later, the one the reader used, is rewritten. The comment
        // line stays after the new title.
        QTest::newRow("a known key with a list under it, and one written twice")
            << head + "  mirelon_job_status:\n    - a\n    - b\n  external_id: old\n  external_id: older\n# mine\n---\n"
            << head
                   + "  mirelon_job_status: queued\n  uploaded_at: 2025-01-02T03:05:00Z\n  external_id: old\n  external_id: "
                     "key-1\ntitle: \"Plumber: call\"\n# mine\n---\n";
    }
    // apply compares read and wanted to find what changed, then returns the edited bytes as an
    // optional.
    void anEditPutsFieldsWhereTheRendererWould()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        // wanted starts as an exact copy of what the note holds, so the only differences are the
        // four fields set below.
        const InboxFrontmatter read = InboxNoteFormat::parseFrontmatter(QString::fromUtf8(before)).value();
        InboxFrontmatter wanted = read;
        wanted.externalId = QStringLiteral("key-1");
        wanted.mirelonJobStatus = QStringLiteral("queued");
        wanted.uploadedAt = DateForms::parseInternetDateTime("2025-01-02T03:05:00Z");
        wanted.title = QStringLiteral("Plumber: call");
        QCOMPARE(InboxNoteEdit::apply(before, read, wanted), std::optional(after));
    }

    void renderThenReadKeepsTheRecord()
    {
        InboxFrontmatter f = sample();
        f.created = f.created.addMSecs(750);           // fractions are lost
        f.status = QStringLiteral("  spaced  ");       // quoted: comes back as it was
        f.classification = QStringLiteral("null");     // quoted: the text null, not nothing
        f.title = QString();                           // empty optional: comes back absent
        f.tags = {QString(), QStringLiteral("kept")};  // empty tags vanish
        f.targetSkill.reset();                         // absent: stays absent, not the reader's default
        // The body's leading empty lines are dropped by parseBody, so it comes back as "Body\n".
        const QString note = InboxNoteFormat::render(f, QStringLiteral("\n\nBody\n"));
        const auto read = InboxNoteFormat::parseFrontmatter(note).value();
        // The expected record is the input less what the format cannot carry: fractions of
        // seconds, an empty title and empty tags.
        InboxFrontmatter expected = f;
        expected.created = sample().created;
        expected.title.reset();
        expected.tags = {QStringLiteral("kept")};
        QCOMPARE(read, expected);
        QCOMPARE(InboxNoteFormat::parseBody(note), QStringLiteral("Body\n"));
    }

    // For each stored status and external id: the bucket it is counted in, whether it is retryable
    // given the id, and whether it is resumable.
    void jobStatusTable_data()
    {
        QTest::addColumn<std::optional<QString>>("status");
        QTest::addColumn<std::optional<QString>>("externalId");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("retryable");
        QTest::addColumn<bool>("resumable");
        const std::optional<QString> none;
        // Turns a C string into a present optional, keeping the rows short.
        const auto s = [](const char* text) { return std::optional(QString::fromLatin1(text)); };
        using C = JobStatus::Count;
        QTest::newRow("absent") << none << none << int(C::Pending) << true << false;
        QTest::newRow("queued without key") << s("queued") << none << int(C::Pending) << true << true;
        // An empty external id is treated like none, so a queued job is still retryable.
        QTest::newRow("queued with empty key") << s("queued") << s("") << int(C::Pending) << true << true;
        QTest::newRow("queued with key") << s("queued") << s("k") << int(C::Pending) << false << true;
        QTest::newRow("skipped") << s("skipped") << none << int(C::Pending) << true << false;
        QTest::newRow("upload_failed") << s("upload_failed") << none << int(C::Failed) << true << true;
        QTest::newRow("duplicate_upload") << s("duplicate_upload") << none << int(C::Pending) << false << false;
        QTest::newRow("poll_timeout") << s("poll_timeout") << s("k") << int(C::Failed) << true << true;
        QTest::newRow("failed") << s("failed") << s("k") << int(C::Failed) << true << false;
        QTest::newRow("paywalled") << s("paywalled") << s("k") << int(C::Failed) << true << false;
        QTest::newRow("pending") << s("pending") << s("k") << int(C::Pending) << false << true;
        QTest::newRow("processing") << s("processing") << s("k") << int(C::Processing) << false << true;
        QTest::newRow("completed") << s("completed") << s("k") << int(C::Pending) << false << true;
        QTest::newRow("done") << s("done") << s("k") << int(C::Done) << false << false;
        QTest::newRow("unknown") << s("unknown") << s("k") << int(C::Pending) << false << false;
        // Matching is case-sensitive, so "Done" falls into the same bucket as an unknown status,
        // not Done.
        QTest::newRow("case matters") << s("Done") << s("k") << int(C::Pending) << false << false;
    }
    void jobStatusTable()
    {
        QFETCH(std::optional<QString>, status);
        QFETCH(std::optional<QString>, externalId);
        QFETCH(int, count);
        QFETCH(bool, retryable);
        QFETCH(bool, resumable);
        // The enum is compared as int because the table column holds ints.
        QCOMPARE(int(JobStatus::countAs(status)), count);
        QCOMPARE(JobStatus::isRetryable(status, externalId), retryable);
        QCOMPARE(JobStatus::isResumable(status), resumable);
    }

    // A standard YAML reader (the notes app's kind) must see the texts the note was given: the
    // user's title and tags, the service's status text and the pipeline's own fields.
    void yamlReaderSeesTheSameTexts_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("tags");
        QTest::newRow("colons") << "Meeting: Q3 plan" << QStringList{"a:b", "time:10:30"};
        QTest::newRow("url") << "see https://example.com/x?y=1" << QStringList{"http://x"};
        QTest::newRow("quotes") << "He said \"hi\"" << QStringList{"\"quoted\"", "it's"};
        QTest::newRow("single-quoted look") << "'single'" << QStringList{"'t'"};
        QTest::newRow("backslashes") << "C:\\Users\\x\\" << QStringList{"a\\b", "\\\""};
        QTest::newRow("trailing backslash bare") << "ends with \\" << QStringList{"x\\"};
        QTest::newRow("hash") << "#1 priority" << QStringList{"#tag", "a #b"};
        QTest::newRow("flow indicators") << "[draft] {x}" << QStringList{"[x]", "{y}"};
        QTest::newRow("flow indicators inside tags") << "a [b] c" << QStringList{"a]b", "x}y", "p[q", "r{s"};
        QTest::newRow("closing brackets first") << "]x" << QStringList{"}y", "]"};
        QTest::newRow("closing brace first") << "}" << QStringList{"]]"};
        QTest::newRow("sequence and alias") << "- item" << QStringList{"-neg", "*star", "&anchor"};
        QTest::newRow("tag and block indicators") << "!important" << QStringList{"|pipe", ">fold", "!t"};
        QTest::newRow("reserved indicators") << "@home" << QStringList{"`code`", "%pct", "@at"};
        QTest::newRow("question and comma") << "?what" << QStringList{"?q"};
        QTest::newRow("leading comma title") << ",x" << QStringList{};
        QTest::newRow("merge and value keys") << "<<" << QStringList{"=", "<<"};
        QTest::newRow("value key title") << "=" << QStringList{"<"};
        // Each of these spellings would come back from a YAML reader as a bool or null unless
        // quoted.
        QTest::newRow("reserved words") << "yes" << QStringList{"no", "True", "NULL", "~", "off", "On", "Y"};
        QTest::newRow("reserved title null") << "Null" << QStringList{"FALSE"};
        // Each of these would come back as an int or float unless quoted. The script below turns
        // such a value into "<int 2024>"-style text, so a bare number fails the comparison.
        QTest::newRow("numbers") << "2024"
                                 << QStringList{"0x1F", "1_000", ".5", ".inf", "-.INF", ".NaN", "0b101", "0o17", "1e3", "-1",
                                        "+12", "08", "1.0e+3", "3.14"};
        QTest::newRow("dates") << "2001-12-14" << QStringList{"2026-3-5", "1:30"};
        QTest::newRow("words that start like numbers stay text") << "3 things" << QStringList{"260305-140709", "1x"};
        QTest::newRow("document marker look") << "---" << QStringList{"..."};
        QTest::newRow("outer blanks") << "  padded  " << QStringList{" lead", "trail "};
        QTest::newRow("edge tabs") << "\tx\t" << QStringList{"\ta", "b\t"};
        QTest::newRow("inner tab") << "a\tb" << QStringList{"c\td"};
        QTest::newRow("edge non-breaking spaces") << "\u00a0x\u00a0" << QStringList{"\u2003y", "z\u3000", "\ufeffw"};
        QTest::newRow("lone surrogates") << QString(QChar(0xDC00)) + "x" << QStringList{QString("y") + QChar(0xD800)};
        QTest::newRow("status texts of the service") << "processing: 50%" << QStringList{"- x", "# hi", "null"};
        // Control characters are not kept. oneLine below shows them becoming blanks, tab excepted.
        QTest::newRow("control characters") << QString("bell\x07 and\tescape\x1b") << QStringList{"nul\x01x", "del\x7f"};
        QTest::newRow("line breaks") << "line one\nline two\r\nthree\u2028four" << QStringList{"a\nb", "c\u0085d"};
        QTest::newRow("non-ASCII") << "Café — 会議メモ 🎙️" << QStringList{"Zürich", "日本", "emoji🎉"};
        QTest::newRow("plain") << "Weekly sync" << QStringList{"work", "project/x", "two words"};
    }
    void yamlReaderSeesTheSameTexts()
    {
        QFETCH(QString, title);
        QFETCH(QStringList, tags);
        InboxFrontmatter f = sample();
        f.title = title;
        f.tags = tags;
        f.id = title;
        f.status = title;
        f.processedBy = title;
        // The status and microphone take the first and second tags, falling back to the title when
        // the list is shorter.
        f.mirelonJobStatus = tags.value(0, title);
        f.recorderMicrophone = tags.value(1, title);
        const QString note = InboxNoteFormat::render(f, QStringLiteral("Body"));
        // mid(4) drops the opening "---\n", so python is given only the key lines of the block.
        const QString block = frontmatterLines(note).mid(4);

        QProcess python;
        // The system's python3, which has the packaged YAML module, before any other on the PATH.
        const QString python3
            = QFile::exists("/usr/bin/python3") ? QStringLiteral("/usr/bin/python3") : QStringLiteral("python3");
        // safe_load parses the block. Strings and null pass through, lists are mapped item by
        // item, and any other type becomes "<type repr>" text, which can never equal an expected
        // string. A missing source mapping reads as empty.
        python.start(python3, {QStringLiteral("-c"),
                                  QStringLiteral("import sys, json, yaml\n"
                                                 "d = yaml.safe_load(sys.stdin.buffer.read().decode('utf-8'))\n"
                                                 "def text(v):\n"
                                                 "    if v is None or isinstance(v, str): return v\n"
                                                 "    if isinstance(v, list): return [text(x) for x in v]\n"
                                                 "    return '<%s %r>' % (type(v).__name__, v)\n"
                                                 "s = d.get('source') or {}\n"
                                                 "sys.stdout.write(json.dumps({k: text(v) for k, v in [('title', d.get('title')),"
                                                 " ('tags', d.get('tags')), ('id', d.get('id')), ('status', d.get('status')),"
                                                 " ('processed_by', d.get('processed_by')), ('job', s.get('mirelon_job_status')),"
                                                 " ('microphone', s.get('microphone'))]}))\n")});
        QVERIFY(python.waitForStarted());
        python.write(block.toUtf8());
        python.closeWriteChannel();
        // Waits up to 60 seconds, since starting the interpreter and importing yaml can be slow on
        // a loaded machine.
        QVERIFY(python.waitForFinished(60'000));
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
        const QJsonObject seen = QJsonDocument::fromJson(python.readAllStandardOutput()).object();

        // The one-line rule as this test expects it. Line breaks, DEL and C0 and C1 controls other
        // than tab become blanks, and unpaired surrogates become U+FFFD. For example "a\r\nb"
        // becomes "a  b".
        auto oneLine = [](QString text) {
            for (QChar& c : text)
                if (c == '\n' || c == '\r' || c == QChar(0x2028) || c == QChar(0x2029) || c == QChar(0x7f)
                    || (c.unicode() < 0x20 && c != '\t') || (c.unicode() >= 0x80 && c.unicode() <= 0x9f))
                    c = ' ';
            // A valid surrogate pair is stepped over whole, so only a lone half is replaced.
            for (qsizetype i = 0; i < text.size(); ++i)
                if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
                    ++i;
                else if (text[i].isSurrogate())
                    text[i] = QChar(QChar::ReplacementCharacter);
            return text;
        };
        QStringList expectedTags;
        for (const QString& tag : tags)
            expectedTags.append(oneLine(tag));
        const QMap<QString, QString> expected{{"title", oneLine(title)}, {"id", oneLine(title)}, {"status", oneLine(title)},
            {"processed_by", oneLine(title)}, {"job", oneLine(tags.value(0, title))},
            {"microphone", oneLine(tags.value(1, title))}};
        for (auto it = expected.begin(); it != expected.end(); ++it)
            QCOMPARE(seen.value(it.key()).toVariant(), QVariant(it.value()));
        // An empty tag list can leave tags out of the note, which YAML gives as null. That is read
        // here as an empty list.
        QCOMPARE(seen.value("tags").isNull() ? QStringList() : seen.value("tags").toVariant().toStringList(), expectedTags);

        // Our own reader agrees.
        const auto read = InboxNoteFormat::parseFrontmatter(note).value();
        QCOMPARE(read.title, std::optional(oneLine(title)));
        QCOMPARE(read.tags, expectedTags);
        QCOMPARE(read.status, oneLine(title));
        QCOMPARE(read.mirelonJobStatus, std::optional(oneLine(tags.value(0, title))));
        QCOMPARE(read.recorderMicrophone, std::optional(oneLine(tags.value(1, title))));
    }

    // Notes already on disk, written before values were quoted this way, read as they did.
    void storedNotesStayReadable()
    {
        const QString stored = QStringLiteral("---\nid: 250102-030405\nstatus: pending\nsource:\n"
                                              "  mirelon_job_status: processing: 50%\n  microphone: \u00a0Mic\u00a0\n"
                                              "title: \"Plan: B\"\ntags: [a, \"b c\"]\n---\n\nbody");
        const auto read = InboxNoteFormat::parseFrontmatter(stored).value();
        QCOMPARE(read.mirelonJobStatus, std::optional<QString>("processing: 50%"));
        QCOMPARE(read.recorderMicrophone, std::optional<QString>("\u00a0Mic\u00a0"));
        QCOMPARE(read.title, std::optional<QString>("Plan: B"));
        QCOMPARE(read.tags, (QStringList{"a", "b c"}));
    }
};

// Runs every private slot in order under a QCoreApplication and feeds each _data table to its test
// one row at a time. The moc include that follows is needed because this Q_OBJECT class lives in a
// .cpp file.
QTEST_GUILESS_MAIN(InboxNoteTest)
#include "tst_inbox_note.moc"
