// The launch check finds tools the way a non-login shell would, never lets a name or a search path
// become shell text, and turns the interpreter's complaint into one line for the user.

#include "foundation/EnvironmentCheck.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace harkwell;

namespace {

// Prepends the sh interpreter line to the body and adds the owner's execute bit to whatever
// permissions the file already had, so both the resolver and the check can run the script; returns
// the path writeFile reported.
QString writeScript(const test::TempHome& home, const QString& relative, const QByteArray& body)
{
    const QString path = home.writeFile(relative, "#!/bin/sh\n" + body);
    QFile(path).setPermissions(QFile(path).permissions() | QFileDevice::ExeOwner);
    return path;
}

}  // namespace

class EnvironmentCheckTest : public QObject {
    Q_OBJECT
private slots:
    void searchPathAppendsExtraFolders()
    {
        // Empty entries of the search path are dropped, the extra folders follow in the given
        // order, and an extra already on the path ("/usr/bin") is appended again rather than
        // merged.
        QCOMPARE(
            EnvironmentCheck::expandedPath("/usr/bin::/bin:", {"/opt/a", "/usr/bin"}), QString("/usr/bin:/bin:/opt/a:/usr/bin"));
        QCOMPARE(EnvironmentCheck::extraSearchPaths(), (QStringList{"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"}));
    }

    void extraFolderIsTriedFirst()
    {
        test::TempHome home;
        const QString extra = writeScript(home, "extra/tool", "exit 0\n");
        const QString onPath = writeScript(home, "onpath/tool", "exit 0\n");
        // Both folders hold an executable named tool; the extra folder's copy must win over the
        // one on the path passed as the third argument.
        QCOMPARE(EnvironmentCheck::resolve("tool", {home.path() + "/extra"}, home.path() + "/onpath"), std::optional(extra));
        // The path-side copy exists only as the candidate that must lose.
        Q_UNUSED(onPath);
    }

    void pathIsSearchedThroughTheShell()
    {
        test::TempHome home;
        // A search-path folder whose name would run a command if pasted into the shell's text.
        const QString folder = R"(bin $(touch pwned) 'q' "d")";
        const QString tool = writeScript(home, folder + "/tool", "exit 0\n");
        // The extra folder is absent and the first path entry doesn't exist, so only the
        // hostile-named folder can yield the tool; finding it there, with no pwned file
        // afterwards, shows the path was never parsed as shell text.
        QCOMPARE(EnvironmentCheck::resolve("tool", {home.path() + "/empty"}, "/nonexistent:" + home.path() + "/" + folder),
            std::optional(tool));
        QVERIFY(!QFile::exists(home.path() + "/pwned"));
    }

    void missingToolsAndHostileNamesResolveToNothing_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("absent") << "harkwell-no-such-tool";
        // The semicolon would end the lookup command and start a touch if the name were pasted
        // into shell text.
        QTest::newRow("command in the name") << "x; touch pwned-by-name";
    }
    void missingToolsAndHostileNamesResolveToNothing()
    {
        QFETCH(QString, name);
        test::TempHome home;
        QVERIFY(!EnvironmentCheck::resolve(name, {home.path() + "/extra"}, home.path() + "/extra").has_value());
        // The current directory is checked because that is where a touch run by the shell would
        // create the file.
        QVERIFY(!QFile::exists(QDir::currentPath() + "/pwned-by-name"));
    }

    void failureText_data()
    {
        QTest::addColumn<QString>("standardError");
        QTest::addColumn<QString>("text");
        // Appended only when the interpreter's complaint names a module; otherwise a generic
        // sentence stands alone.
        const QString hint = " -- run `sudo apt install python3-markdown python3-weasyprint`";
        QTest::newRow("single quotes") << "Traceback (most recent call last):\n  File \"<string>\", line 1\nModuleNotFoundError: "
                                          "No module named 'weasyprint'\n"
                                       << "folioize: missing Python module `weasyprint`" + hint;
        QTest::newRow("double quotes") << "ImportError: No module named \"markdown\""
                                       << "folioize: missing Python module `markdown`" + hint;
        // With two matches the first is reported, and a dotted module name is kept whole.
        QTest::newRow("dotted module, first match") << "No module named 'pydyf.x'\nNo module named 'other'"
                                                    << "folioize: missing Python module `pydyf.x`" + hint;
        QTest::newRow("names no module") << "OSError: cannot load library 'libpango'"
                                         << "folioize environment check failed";
        QTest::newRow("empty") << ""
                               << "folioize environment check failed";
    }
    void failureText()
    {
        QFETCH(QString, standardError);
        QFETCH(QString, text);
        QCOMPARE(EnvironmentCheck::folioizeFailureText(standardError), text);
    }

    void pdfCheckRunsTheInterpreter()
    {
        test::TempHome home;
        QCOMPARE(EnvironmentCheck::checkFolioizeEnvironment(std::nullopt),
            std::optional<QString>("python3 not found -- install via `sudo apt install python3`"));
        // The script exits 0 only when called with -c and exactly this import line, so a nullopt
        // result shows the check runs that command and treats exit 0 as success.
        const QString good = writeScript(home, "good/python3", "[ \"$1\" = -c ] && [ \"$2\" = 'import markdown, weasyprint' ]\n");
        QCOMPARE(EnvironmentCheck::checkFolioizeEnvironment(good), std::nullopt);
        const QString missing = writeScript(home, "missing/python3", "echo \"No module named 'weasyprint'\" >&2; exit 1\n");
        QVERIFY(EnvironmentCheck::checkFolioizeEnvironment(missing)->contains("`weasyprint`"));
        // A path to a file that doesn't exist can't be started at all, which gives the
        // launch-failure text instead of a module complaint.
        const auto unstartable = EnvironmentCheck::checkFolioizeEnvironment(home.path() + "/absent/python3");
        QVERIFY(unstartable && unstartable->startsWith("python3 failed to launch: "));
    }
};

QTEST_MAIN(EnvironmentCheckTest)
#include "tst_environment_check.moc"
