// harkwell as a desktop installs and starts it: the installed tree (desktop entry, metainfo,
// icons, man page, and a codec module found without the build tree), the command line that
// touches nothing, later launches that reach the running instance over the session bus (with the
// desktop's activation token), and the files an earlier build left under ~/Library, moved where
// the XDG variables say.

#include "platform/instance/DBusInstanceChannel.h"
#include "platform/instance/InstanceLock.h"
#include "platform/paths/Paths.h"
#include "support/PrivateSessionBus.h"
#include "support/TempHome.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace harkwell;
using namespace harkwell::test;

namespace {

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList everythingUnder(const QString& folder)
{
    QStringList found;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        found.append(it.next());
    return found;
}

// The application as a desktop would start it, but headless and on the given bus (none: no bus).
QProcessEnvironment applicationEnvironment(const QString& busAddress)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    if (busAddress.isEmpty())
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    else
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
    return environment;
}

struct Run {
    int exitCode = -1;
    QByteArray output;
};

Run run(const QString& program, const QStringList& arguments,
    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return {};
    return {process.exitCode(), process.readAll()};
}

// A launch the test awaited by what it did (a log line, a request on the bus) may have ended while
// the event loop turned, and waitForFinished() answers false for a process already ended: its end
// is awaited as a state instead.
bool endsNormally(QProcess& process, int timeoutMs)
{
    return QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs)
           && process.exitStatus() == QProcess::NormalExit;
}

void requireTool(const char* name)
{
    QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(name)).isEmpty(),
        qPrintable(QStringLiteral("%1 is missing; scripts/setup installs it").arg(QLatin1String(name))));
}

}  // namespace

class DesktopTest : public QObject {
    Q_OBJECT
private slots:
    void theInstalledTreeValidatesAndEncodesWithoutTheBuildTree()
    {
        requireTool("desktop-file-validate");
        requireTool("appstreamcli");
        QTemporaryDir prefix;
        const Run installed = run(QStringLiteral(CMAKE_COMMAND), {"--install", HARKWELL_BUILD_DIR, "--prefix", prefix.path()});
        QVERIFY2(installed.exitCode == 0, installed.output.constData());

        const QString share = prefix.path() + "/share";
        for (const QString& file :
            {QStringLiteral("/bin/harkwell"), QStringLiteral("/share/icons/hicolor/scalable/apps/app.harkwell.Harkwell.svg"),
                QStringLiteral("/share/icons/hicolor/48x48/apps/app.harkwell.Harkwell.png"),
                QStringLiteral("/share/man/man1/harkwell.1")})
            QVERIFY2(QFileInfo::exists(prefix.path() + file), qPrintable(file));

        const Run entry = run("desktop-file-validate", {share + "/applications/app.harkwell.Harkwell.desktop"});
        QVERIFY2(entry.exitCode == 0 && entry.output.isEmpty(), entry.output.constData());
        const Run metainfo
            = run("appstreamcli", {"validate", "--no-net", share + "/metainfo/app.harkwell.Harkwell.metainfo.xml"});
        QVERIFY2(metainfo.exitCode == 0, metainfo.output.constData());
        QVERIFY(readFile(share + "/metainfo/app.harkwell.Harkwell.metainfo.xml").contains("version=\"" HARKWELL_VERSION "\""));
        // Software centres file it where the menus do.
        const QString desktopEntry = QString::fromUtf8(readFile(share + "/applications/app.harkwell.Harkwell.desktop"));
        const QRegularExpressionMatch categoriesLine = QRegularExpression("\nCategories=([^\n]*)").match(desktopEntry);
        QVERIFY(categoriesLine.hasMatch());
        QStringList inMetainfo;
        QRegularExpressionMatchIterator category
            = QRegularExpression("<category>([^<]+)</category>")
                  .globalMatch(QString::fromUtf8(readFile(share + "/metainfo/app.harkwell.Harkwell.metainfo.xml")));
        while (category.hasNext())
            inMetainfo << category.next().captured(1);
        QCOMPARE(inMetainfo, categoriesLine.captured(1).split(';', Qt::SkipEmptyParts));

        const Run version = run(prefix.path() + "/bin/harkwell", {"--version"});
        QCOMPARE(version.exitCode, 0);
        QVERIFY(version.output.startsWith("harkwell " HARKWELL_VERSION));

        // A program of the installed tree finds the codec module beside it, as the installed
        // binary does. It runs where the build tree's module folder is hidden under an empty one
        // (a mount namespace of its own), so no path into the build tree can stand in.
        requireTool("unshare");
        const QString checker = prefix.path() + "/bin/codec_check";
        QVERIFY(QFile::copy(QStringLiteral(CODEC_CHECK), checker));
        QTemporaryDir empty;
        const Run codecs = run(
            "unshare", {"--mount", "--map-root-user", "sh", "-c", R"(mount --bind "$1" "$2" && shift 2 && exec "$@")", "sh",
                           empty.path(), QFileInfo(QStringLiteral(CODECS_MODULE)).path(), checker, prefix.path() + "/part.m4a"});
        QVERIFY2(codecs.exitCode == 0, codecs.output.constData());
        QVERIFY2(qAbs(codecs.output.trimmed().toDouble() - 1.0) < 0.1, codecs.output.constData());
    }

    void helpAndVersionPrintAndTouchNothing_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("printed");
        QTest::newRow("--help") << "--help" << 0 << QByteArray("Usage: harkwell [OPTION]");
        QTest::newRow("-h") << "-h" << 0 << QByteArray("Usage: harkwell [OPTION]");
        QTest::newRow("--version") << "--version" << 0 << QByteArray("harkwell " HARKWELL_VERSION " (build ");
        QTest::newRow("an unknown option") << "--frobnicate" << 2 << QByteArray("harkwell: unrecognised option '--frobnicate'");
        QTest::newRow("two actions") << "--search --record" << 2 << QByteArray("harkwell: one action at a time");
        QTest::newRow("an action without its dashes")
            << "search" << 2 << QByteArray("harkwell: unexpected argument 'search' (did you mean '--search'?)");
        QTest::newRow("a word that is no action")
            << "frobnicate" << 2 << QByteArray("harkwell: unexpected argument 'frobnicate'\n");
        // Only Qt's own single-dash options take a value; an action takes none.
        QTest::newRow("a word after an action") << "--search foo" << 2 << QByteArray("harkwell: unexpected argument 'foo'\n");
        // Nothing runs, so there is nothing to quit and nothing to make for it.
        QTest::newRow("--quit with nothing running") << "--quit" << 0 << QByteArray();
    }
    void helpAndVersionPrintAndTouchNothing()
    {
        QFETCH(QString, argument);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, printed);
        QTemporaryDir empty;
        QProcessEnvironment environment = applicationEnvironment({});
        environment.insert("HOME", empty.path());
        for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
            environment.insert(variable, empty.path());
        const Run result = run(HARKWELL_BINARY, argument.split(' '), environment);
        QCOMPARE(result.exitCode, exitCode);
        QVERIFY2(result.output.startsWith(printed), result.output.constData());
        QCOMPARE(everythingUnder(empty.path()), QStringList());
    }

    // From a text console or an SSH session, with nothing running: one line that says why, exit
    // code 1, and no lock left behind for the next start to trip over.
    void anActionWithoutADisplaySaysSoAndLeavesNoLock()
    {
        TempHome home;
        QProcessEnvironment environment = applicationEnvironment({});
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        const Run result = run(HARKWELL_BINARY, {"--search"}, environment);
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(result.output.count('\n'), 1);
        QVERIFY2(result.output.startsWith("harkwell: no display answers"), result.output.constData());
        QVERIFY(!QFileInfo::exists(Paths::instanceLockFile()));
    }

    void aLaterLaunchReachesTheRunningOne_data()
    {
        QTest::addColumn<QStringList>("firstArguments");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<bool>("laterHasADisplay");
        QTest::newRow("plain") << QStringList() << QStringList() << "activate" << true;
        QTest::newRow("--search") << QStringList() << QStringList{"--search"} << "search" << true;
        // The same action twice is that action, once (a key binding and a wrapper script may
        // both add it); only two different actions are refused.
        QTest::newRow("--search twice") << QStringList() << QStringList{"--search", "--search"} << "search" << true;
        QTest::newRow("--quit") << QStringList() << QStringList{"--quit"} << "quit" << true;
        // A terminal without a display hands its action over all the same.
        QTest::newRow("--quit without a display") << QStringList() << QStringList{"--quit"} << "quit" << false;
        // With none running, an action starts harkwell, which then does it.
        QTest::newRow("started by --settings") << QStringList{"--settings"} << QStringList{"--quit"} << "quit" << true;
    }
    void aLaterLaunchReachesTheRunningOne()
    {
        QFETCH(QStringList, firstArguments);
        QFETCH(QStringList, arguments);
        QFETCH(QString, asked);
        QFETCH(bool, laterHasADisplay);
        TempHome home;
        home.writeFile("Library/Logs/harkwell/harkwell.log", "a line of an earlier build\n");
        home.writeFile("Library/Preferences/app.harkwell.Harkwell.json", R"({"harkwell.loginItem.chosen": true})");
        PrivateSessionBus bus;
        QVERIFY2(!bus.address().isEmpty(), "no private session bus (dbus-daemon)");
        QDBusConnection watcher = bus.connect("watcher");

        QProcessEnvironment environment = applicationEnvironment(bus.address());
        // Killed at the end, as a logout would.
        environment.insert("ASAN_OPTIONS", "detect_leaks=0");
        QProcess first;
        first.setProcessEnvironment(environment);
        first.setProcessChannelMode(QProcess::ForwardedChannels);
        first.start(HARKWELL_BINARY, firstArguments);
        QVERIFY(first.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(watcher.interface()->isServiceRegistered("app.harkwell.Harkwell").value(), 60000);
        for (const QString& argument : firstArguments)
            QTRY_VERIFY_WITH_TIMEOUT(
                readFile(Paths::logFile()).contains("[harkwell] launch: asked for \"" + argument.mid(2).toUtf8() + "\""), 60000);

        QProcess later;
        QProcessEnvironment laterEnvironment = environment;
        if (!laterHasADisplay)
            laterEnvironment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        later.setProcessEnvironment(laterEnvironment);
        later.setProcessChannelMode(QProcess::ForwardedChannels);
        later.start(HARKWELL_BINARY, arguments);
        QVERIFY(later.waitForFinished(60000));
        QCOMPARE(later.exitCode(), 0);
        const QByteArray line = "[harkwell] launch: asked for \"" + asked.toUtf8() + "\"";
        QTRY_VERIFY_WITH_TIMEOUT(readFile(Paths::logFile()).contains(line), 60000);
        if (asked == "quit") {
            QVERIFY(endsNormally(first, 60000));
            QCOMPARE(first.exitCode(), 0);
        } else {
            QCOMPARE(first.state(), QProcess::Running);
            first.kill();
            first.waitForFinished(10000);
        }

        // Every file where the environment says, the earlier build's among them, none under ~/Library.
        QVERIFY(readFile(Paths::logFile()).startsWith("a line of an earlier build\n"));
        QVERIFY(readFile(Paths::defaultsFile("app.harkwell.Harkwell")).contains("harkwell.loginItem.chosen"));
        QVERIFY(!QFileInfo::exists(home.path() + "/Library"));
        for (const char* fallback : {"/.config", "/.local", "/.cache"})
            QCOMPARE(everythingUnder(home.path() + QLatin1String(fallback)), QStringList());
    }

    // A launch from a shell without $XDG_RUNTIME_DIR (a `su` or cron shell) reaches the running one
    // all the same, rather than running a second harkwell beside it on the same files: its action
    // is done there, and what a start logs is said once, the token file's line among them (no
    // Secret Service is on this bus).
    void aLaunchWithoutTheRuntimeFolderReachesTheRunningOne()
    {
        TempHome home;
        PrivateSessionBus bus;
        QVERIFY2(!bus.address().isEmpty(), "no private session bus (dbus-daemon)");
        QDBusConnection watcher = bus.connect("watcher");
        QProcessEnvironment environment = applicationEnvironment(bus.address());
        environment.insert("ASAN_OPTIONS", "detect_leaks=0");  // killed at the end, as a logout would
        QProcess first;
        first.setProcessEnvironment(environment);
        first.setProcessChannelMode(QProcess::ForwardedChannels);
        first.start(HARKWELL_BINARY, {});
        QVERIFY(first.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(watcher.interface()->isServiceRegistered("app.harkwell.Harkwell").value(), 60000);
        const QByteArray fallback = "[harkwell] keychain: no Secret Service answers";
        QTRY_VERIFY_WITH_TIMEOUT(readFile(Paths::logFile()).contains(fallback), 60000);

        QProcess later;
        QProcessEnvironment laterEnvironment = environment;
        laterEnvironment.remove("XDG_RUNTIME_DIR");
        later.setProcessEnvironment(laterEnvironment);
        later.setProcessChannelMode(QProcess::ForwardedChannels);
        later.start(HARKWELL_BINARY, {"--settings"});
        QTRY_VERIFY_WITH_TIMEOUT(readFile(Paths::logFile()).contains("[harkwell] launch: asked for \"settings\""), 60000);
        QVERIFY2(endsNormally(later, 60000), "the later launch runs on beside the first");
        QCOMPARE(later.exitCode(), 0);
        const QByteArray log = readFile(Paths::logFile());
        QVERIFY2(log.count(fallback) == 1, log.constData());
        QCOMPARE(log.count("[harkwell] launch: " HARKWELL_VERSION), 1);
        QCOMPARE(first.state(), QProcess::Running);
        first.kill();
        first.waitForFinished(10000);
    }

    // On Wayland a window comes forward only with the desktop's token: a later launch hands on the
    // one its launcher gave it (XDG_ACTIVATION_TOKEN), as a desktop's own call does in its platform
    // data. The running instance is this test, holding the lock and listening on the bus.
    void theDesktopsActivationTokenReachesTheRunningOne()
    {
        TempHome home;
        PrivateSessionBus bus;
        QVERIFY2(!bus.address().isEmpty(), "no private session bus (dbus-daemon)");
        InstanceLock lock(Paths::instanceLockFile());
        QVERIFY(lock.acquire());
        DBusInstanceChannel running(bus.connect("running"));
        QVERIFY(running.listen());
        QSignalSpy requested(&running, &InstanceChannel::actionRequested);

        QProcessEnvironment environment = applicationEnvironment(bus.address());
        environment.insert("XDG_ACTIVATION_TOKEN", "token-from-the-launcher");
        QProcess later;
        later.setProcessEnvironment(environment);
        later.setProcessChannelMode(QProcess::ForwardedChannels);
        later.start(HARKWELL_BINARY, {"--settings"});
        QTRY_COMPARE_WITH_TIMEOUT(requested.size(), 1, 60000);
        QVERIFY(endsNormally(later, 60000));
        QCOMPARE(later.exitCode(), 0);
        QCOMPARE(requested[0][0].toString(), QString("settings"));
        QCOMPARE(requested[0][1].toString(), QString("token-from-the-launcher"));

        QDBusMessage activate = QDBusMessage::createMethodCall(
            DBusInstanceChannel::serviceName(), DBusInstanceChannel::objectPath(), "org.freedesktop.Application", "Activate");
        activate << QVariantMap{{"activation-token", "token-from-the-shell"}};
        QDBusConnection desktop = bus.connect("desktop");
        desktop.asyncCall(activate);
        QTRY_COMPARE_WITH_TIMEOUT(requested.size(), 2, 10000);
        QCOMPARE(requested[1][0].toString(), QString("activate"));
        QCOMPARE(requested[1][1].toString(), QString("token-from-the-shell"));
    }
};

QTEST_GUILESS_MAIN(DesktopTest)
#include "tst_desktop.moc"
