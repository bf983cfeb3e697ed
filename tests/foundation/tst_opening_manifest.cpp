// Opening files and links without waiting, and reading delivery manifests.

#include "foundation/HarkwellLog.h"
#include "foundation/OutboxManager.h"
#include "platform/paths/Paths.h"
#include "platform/workspace/FakeWorkspace.h"
#include "support/LogFile.h"
#include "support/TempHome.h"
#include "support/TestOpening.h"

#include <QFile>
#include <QTest>

using namespace harkwell;

namespace {
using Fields = QMap<QString, QString>;

using test::logText;
}  // namespace

class OpeningManifestTest : public QObject {
    Q_OBJECT
private slots:
    void opensLaterOnTheMainThread()
    {
        test::TempHome home;
        FakeWorkspace workspace;
        test::TestOpening opening(workspace);
        const QString file = home.writeFile("vault/note.md", "x");
        opening.opening.openWithoutWaiting(QUrl::fromLocalFile(file));
        QVERIFY(workspace.opened().isEmpty());  // returned before the open was attempted
        QTRY_COMPARE_WITH_TIMEOUT(workspace.opened(), QList<QUrl>{QUrl::fromLocalFile(file)}, 5000);
        QVERIFY(logText().isEmpty());  // success logs nothing
    }

    // Each failure leaves one log line, and its reason goes to the caller that asked.
    void failuresLeaveOneLogLine_data()
    {
        // Each row gives the URL, whether the fake workspace accepts opens, the text the log must
        // hold exactly once, and the reason the callback must receive.
        QTest::addColumn<QUrl>("url");  // relative: a file below the test's home
        QTest::addColumn<bool>("workspaceSucceeds");
        QTest::addColumn<QString>("named");
        QTest::addColumn<QString>("reason");
        // The missing file is caught before the workspace is asked, so no open is recorded even
        // though the workspace would accept one.
        QTest::newRow("missing file") << QUrl::fromLocalFile("/nonexistent/harkwell note.md") << true
                                      << "[harkwell] open /nonexistent/harkwell note.md failed -- "
                                      << "The file doesn’t exist.";
        // The desktop's opener takes any link; the desktop knows no handler for this one.
        QTest::newRow("unhandled scheme")
            << QUrl("nosuchscheme://x/a%20b") << true
            << "[harkwell] open nosuchscheme://x/a%20b failed -- No application knows how to open it."
            << "No application knows how to open it.";
        // This is the only row where the workspace refuses. The file exists, so the open reaches
        // the workspace. The logged text starts at the path below the home, because the home's own
        // path is known only once the test runs.
        QTest::newRow("no application for the file")
            << QUrl("vault/note.md") << false << "/vault/note.md failed -- " + QString::fromLatin1(FakeWorkspace::kNoApplication)
            << QString::fromLatin1(FakeWorkspace::kNoApplication);
    }
    void failuresLeaveOneLogLine()
    {
        QFETCH(QUrl, url);
        QFETCH(bool, workspaceSucceeds);
        QFETCH(QString, named);
        QFETCH(QString, reason);
        test::TempHome home;
        home.writeFile("vault/note.md", "x");
        // A relative row is joined to the temporary home, so vault/note.md becomes
        // <home>/vault/note.md, which is the file written just above.
        if (url.isRelative())
            url = QUrl::fromLocalFile(home.path() + "/" + url.path());
        FakeWorkspace workspace;
        workspace.setSucceeds(workspaceSucceeds);
        test::TestOpening opening(workspace);
        std::optional<QString> answer;
        opening.opening.openWithoutWaiting(url, [&answer](const std::optional<QString>& failure) { answer = failure; });
        // This waits up to 10000 ms and needs exactly one occurrence, so a failure that is logged
        // twice fails the row.
        QTRY_VERIFY_WITH_TIMEOUT(logText().count(named) == 1, 10000);
        // The reason is checked only once the log line is there, so the callback must have run by
        // then.
        QCOMPARE(answer, std::optional(reason));
        // Where the workspace would accept, zero recorded opens show that the failure came before
        // it. Where it refuses, the one recorded open shows the attempt reached it.
        QCOMPARE(workspace.opened().size(), workspaceSucceeds ? 0 : 1);
    }

    void manifestFields_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<Fields>("fields");
        QTest::newRow("first key wins") << QByteArray("**Kontakt:** A\n**Kontakt:** B\n") << Fields{{"Kontakt", "A"}};
        // A key with no value does not claim the key, so the later line's value is read.
        QTest::newRow("empty value skipped") << QByteArray("**Kanal:**\n**Kanal:** Mail") << Fields{{"Kanal", "Mail"}};
        QTest::newRow("value trimmed") << QByteArray("**Kanal:** \t Mail  \r\n") << Fields{{"Kanal", "Mail"}};
        // A list marker, a colon outside the bold, and a heading each give no field.
        QTest::newRow("list marker and outer colon") << QByteArray("- **Kanal:** Mail\n**Kanal**: Mail\n# Title\n") << Fields{};
        // Blanks inside the bold stay in the key. The U+2028 line separator ends a line just as a
        // newline does.
        QTest::newRow("key kept with its blanks")
            << QByteArray("** Due date :** Friday\u2028**Owner:** Ann") << Fields{{" Due date ", "Friday"}, {"Owner", "Ann"}};
        // Bytes that are not valid UTF-8 give no fields at all, rather than a partial or replaced
        // value.
        QTest::newRow("not UTF-8") << QByteArray("**Kanal:** \xff\xfe") << Fields{};
    }
    void manifestFields()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(Fields, fields);
        test::TempHome home;
        home.writeFile("vault/_outbox/2025-01-02 delivery/_manifest.md", manifest);
        // manifestFields is given the delivery folder, and it reads the _manifest.md inside it.
        QCOMPARE(OutboxManager::manifestFields(home.path() + "/vault/_outbox/2025-01-02 delivery"), fields);
    }

    void folderWithoutManifestHasNoFields()
    {
        test::TempHome home;
        // A folder with no manifest reads as an empty map, the same result as a manifest with no
        // matching lines.
        QVERIFY(OutboxManager::manifestFields(home.make("vault/_outbox/empty")).isEmpty());
    }
};

// QTEST_MAIN provides the application event loop that the QTRY waits spin, so deferred opens and
// their callbacks can run.
QTEST_MAIN(OpeningManifestTest)
#include "tst_opening_manifest.moc"
