// The global keys through the desktop portal: the real xdg-desktop-portal on a private bus, with a
// fake desktop backend behind it (tests/support/shortcuts_backend.py). Both keys are bound in one
// request with their descriptions and preferred triggers, the desktop's names for the keys are
// the ones shown, presses run search and record, a cancelled bind or a missing portal leaves the
// keys unregistered with a text that points at the command-line actions. The session keeps one
// token and binds again only when the keys wanted change, so the desktop asks its user once.

#include "foundation/HotkeyNames.h"
#include "platform/hotkeys/PortalGlobalKeys.h"
#include "support/PrivateSessionBus.h"
#include "support/TempHome.h"
#include "vault/HotkeyManager.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <optional>

using namespace harkwell;

namespace {

// A line-per-answer helper process: its stdin takes commands, its stdout gives JSON lines.
class Helper {
public:
    ~Helper()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.closeWriteChannel();
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    QProcess& process() { return m_process; }
    void send(const QByteArray& command) { m_process.write(command + '\n'); }
    QJsonObject next(const QString& key)
    {
        QJsonObject found;
        const auto take = [&] {
            while (m_process.canReadLine()) {
                const QJsonObject line = QJsonDocument::fromJson(m_process.readLine()).object();
                if (line.contains(key)) {
                    found = line;
                    return true;
                }
            }
            return false;
        };
        if (!QTest::qWaitFor(take, 10000))
            qWarning() << "no line with" << key;
        return found;
    }

    // Every line written before the answer to a ping sent now.
    QList<QJsonObject> linesBeforePing()
    {
        send("ping");
        QList<QJsonObject> lines;
        const auto take = [&] {
            while (m_process.canReadLine()) {
                const QJsonObject line = QJsonDocument::fromJson(m_process.readLine()).object();
                if (line.value("done") == QLatin1String("ping"))
                    return true;
                lines.append(line);
            }
            return false;
        };
        if (!QTest::qWaitFor(take, 10000))
            qWarning() << "no answer to a ping";
        return lines;
    }

private:
    QProcess m_process;
};

// The portal frontend and the fake desktop behind it, on a bus of their own.
class PortalRig {
public:
    // `backendArguments` as shortcuts_backend.py takes them; without `globalKeys` the portal offers
    // no global keys at all, as GNOME 43's does.
    explicit PortalRig(const QStringList& backendArguments = {}, bool globalKeys = true)
    {
        if (m_bus.address().isEmpty())
            return;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DBUS_SESSION_BUS_ADDRESS", m_bus.address());
        environment.insert("XDG_DESKTOP_PORTAL_DIR", m_portals.path());
        environment.insert("XDG_CURRENT_DESKTOP", "harkwelltest");
        QFile portal(m_portals.filePath("harkwelltest.portal"));
        if (!portal.open(QIODevice::WriteOnly))
            return;
        portal.write("[portal]\nDBusName=org.freedesktop.impl.portal.Test\nInterfaces=");
        portal.write(globalKeys ? "org.freedesktop.impl.portal.GlobalShortcuts" : "org.freedesktop.impl.portal.Inhibit");
        portal.write("\nUseIn=harkwelltest\n");
        portal.close();

        m_backend.process().setProcessEnvironment(environment);
        m_backend.process().setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const QStringList arguments = QStringList{HARKWELL_SHORTCUTS_BACKEND} + backendArguments;
        m_backend.process().start("/usr/bin/python3", arguments);
        if (!m_backend.process().waitForStarted(10000) || !m_backend.next("ready").value("ready").toBool())
            return;

        m_frontend.setProcessEnvironment(environment);
        m_frontend.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_connection = m_bus.connect("portal-client");
        QDBusServiceWatcher watcher("org.freedesktop.portal.Desktop", m_connection, QDBusServiceWatcher::WatchForRegistration);
        QSignalSpy registered(&watcher, &QDBusServiceWatcher::serviceRegistered);
        m_frontend.start("/usr/libexec/xdg-desktop-portal", {});
        if (!m_frontend.waitForStarted(10000))
            return;
        m_up = registered.wait(20000) || m_connection.interface()->isServiceRegistered("org.freedesktop.portal.Desktop");
    }
    ~PortalRig()
    {
        m_frontend.terminate();
        m_frontend.waitForFinished(5000);
    }

    bool isUp() const { return m_up; }
    QString address() const { return m_bus.address(); }
    QDBusConnection& connection() { return m_connection; }
    // Another client of the same desktop, as a second start of the application is.
    QDBusConnection connect(const QString& name) { return m_bus.connect(name); }
    Helper& backend() { return m_backend; }

private:
    test::PrivateSessionBus m_bus;
    QTemporaryDir m_portals;
    Helper m_backend;
    QProcess m_frontend;
    QDBusConnection m_connection{QString()};
    bool m_up = false;
};

// The portal's methods one connection calls, in the order the bus takes them (dbus-monitor on the
// rig's bus). A mark sent on the same connection ends a stretch: whatever the keys sent before the
// mark is in it, whenever the portal gets round to answering.
class PortalCalls {
public:
    PortalCalls(const QString& address, QDBusConnection connection) : m_connection(std::move(connection))
    {
        m_monitor.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_monitor.start("stdbuf",
            {"-oL", "dbus-monitor", "--address", address, "--profile",
                "type='method_call',interface='org.freedesktop.portal.GlobalShortcuts'",
                "type='method_call',interface='org.freedesktop.portal.Session'", "type='signal',interface='app.harkwell.Test'"});
    }
    ~PortalCalls()
    {
        if (m_monitor.state() == QProcess::NotRunning)
            return;
        m_monitor.terminate();
        m_monitor.waitForFinished(5000);
    }

    // Marks until the monitor shows one: it is listening from then on.
    bool listening()
    {
        return QTest::qWaitFor(
            [this] {
                send();
                return take().has_value();
            },
            20000);
    }
    // The methods called since the last stretch; none when the mark did not come through.
    std::optional<QStringList> stretch()
    {
        const int mark = send();
        QStringList calls;
        const bool marked = QTest::qWaitFor(
            [&] {
                const auto found = take(&calls);
                return found && *found >= mark;
            },
            20000);
        return marked ? std::optional(calls) : std::nullopt;
    }

private:
    int send()
    {
        ++m_marks;
        m_connection.send(
            QDBusMessage::createSignal("/app/harkwell/test", "app.harkwell.Test", QStringLiteral("Mark%1").arg(m_marks)));
        return m_marks;
    }
    // Reads what the monitor wrote: the methods the connection called go to `calls`; the number of
    // the last mark seen, if any.
    std::optional<int> take(QStringList* calls = nullptr)
    {
        std::optional<int> seen;
        while (m_monitor.canReadLine()) {
            const QList<QByteArray> fields = m_monitor.readLine().trimmed().split('\t');
            if (fields.size() < 8 || fields.at(3) != m_connection.baseService().toUtf8())
                continue;
            if (fields.at(0) == "sig" && fields.at(7).startsWith("Mark"))
                seen = fields.at(7).mid(4).toInt();
            else if (fields.at(0) == "mc" && calls)
                calls->append(QString::fromUtf8(fields.at(7)));
        }
        return seen;
    }

    QDBusConnection m_connection;
    QProcess m_monitor;
    int m_marks = 0;
};

// Lets the event loop run what was scheduled for its next turn (a bind is).
bool aTurnPassed()
{
    bool turned = false;
    QTimer::singleShot(0, qApp, [&turned] { turned = true; });
    return QTest::qWaitFor([&turned] { return turned; }, 10000);
}

struct Manager {
    explicit Manager(QDBusConnection bus) : keys(new PortalGlobalKeys(bus)), manager(std::unique_ptr<GlobalKeys>(keys))
    {
        QObject::connect(&manager, &HotkeyManager::searchKeyPressed, [this] { ran << "search"; });
        QObject::connect(&manager, &HotkeyManager::recordKeyPressed, [this] { ran << "record"; });
    }
    PortalGlobalKeys* keys;
    HotkeyManager manager;
    QStringList ran;
};

}  // namespace

class PortalKeysTest : public QObject {
    Q_OBJECT
private slots:
    void bothKeysBindRunAndTakeTheDesktopsNames_data()
    {
        QTest::addColumn<QStringList>("backend");
        QTest::addColumn<bool>("binds");
        QTest::newRow("a desktop that binds the list it is given") << QStringList() << true;
        // It holds the keys once the session is made; a bind would only open its settings.
        QTest::newRow("a desktop that binds only the session's list (Plasma 5.27)") << QStringList{"--session-list"} << false;
    }
    void bothKeysBindRunAndTakeTheDesktopsNames()
    {
        QFETCH(QStringList, backend);
        QFETCH(bool, binds);
        test::TempHome home;
        PortalRig rig(backend);
        QVERIFY2(rig.isUp(), "xdg-desktop-portal with the fake backend did not start (xdg-desktop-portal, python3-dbus)");
        Manager keys(rig.connection());
        QVERIFY(keys.manager.registerSearchKey());
        keys.manager.setRecordHotkey(true);

        const auto described = [](const QJsonArray& shortcuts) {
            QStringList out;
            for (const QJsonValue& shortcut : shortcuts)
                out << shortcut["id"].toString() + " | " + shortcut["description"].toString() + " | "
                           + shortcut["preferred_trigger"].toString();
            return out;
        };
        const QStringList wanted{"harkwell-1 | Show or hide the vault search | SHIFT+LOGO+v",
            "harkwell-2 | Start a quick recording | CTRL+ALT+LOGO+r"};
        QCOMPARE(described(rig.backend().next("session").value("asked").toArray()), wanted);
        if (binds)
            QCOMPARE(described(rig.backend().next("bind").value("bind").toArray()), wanted);
        QTRY_COMPARE(keys.manager.keyText(HotkeyManager::kSearchKeyId), QString("Shift+Logo+V"));
        QCOMPARE(keys.manager.keyText(HotkeyManager::kRecordKeyId), QString("Ctrl+Alt+Logo+R"));
        QVERIFY(keys.manager.isSearchKeyRegistered());
        QVERIFY(keys.manager.isRecordKeyRegistered());
        if (!binds)
            for (const QJsonObject& line : rig.backend().linesBeforePing())
                QVERIFY2(!line.contains("bind"), QJsonDocument(line).toJson().constData());

        rig.backend().send("activate harkwell-1");
        QTRY_COMPARE(keys.ran, QStringList{"search"});
        rig.backend().send("activate harkwell-2");
        QTRY_COMPARE(keys.ran, (QStringList{"search", "record"}));

        QSignalSpy changed(&keys.manager, &HotkeyManager::changed);
        rig.backend().send("change harkwell-1 Ctrl+Shift+F");
        QTRY_COMPARE(keys.manager.keyText(HotkeyManager::kSearchKeyId), QString("Ctrl+Shift+F"));
        QVERIFY(changed.count() > 0);
    }

    // Each bind may open the desktop's settings, and the keys its user chose are filed under the
    // session's token: opening the menu again asks nothing, and a change of the keys wanted
    // binds them in a new session under the same token.
    void keysBindOnceUnderOneToken()
    {
        test::TempHome home;
        PortalRig rig;
        QVERIFY2(rig.isUp(), "xdg-desktop-portal with the fake backend did not start");
        PortalCalls calls(rig.address(), rig.connection());
        QVERIFY2(calls.listening(), "dbus-monitor does not watch the rig's bus (dbus-bin)");
        Manager keys(rig.connection());
        QVERIFY(keys.manager.registerSearchKey());
        keys.manager.setRecordHotkey(true);
        const QString session = rig.backend().next("session").value("session").toString();
        QVERIFY2(session.endsWith("/harkwell"), qPrintable(session));
        QTRY_VERIFY(keys.manager.isRecordKeyRegistered());
        QVERIFY(calls.stretch());

        // Opening the menu and saving the settings take the keys again, each in a turn of its own:
        // nothing is sent to the desktop, and the keys stay held under the names it gave them.
        for (int opened = 0; opened < 3; ++opened) {
            QVERIFY(keys.manager.registerSearchKey());
            keys.manager.setRecordHotkey(true);
            QVERIFY(aTurnPassed());
        }
        QCOMPARE(calls.stretch(), std::optional(QStringList()));
        QVERIFY(keys.manager.isRecordKeyRegistered());
        QCOMPARE(keys.manager.keyText(HotkeyManager::kRecordKeyId), QString("Ctrl+Alt+Logo+R"));
        QCOMPARE(keys.manager.keyText(HotkeyManager::kSearchKeyId), QString("Shift+Logo+V"));

        keys.manager.setRecordHotkey(false);
        // The first session after the re-grabs is the one for the changed set, and the only one.
        const QJsonObject changed = rig.backend().next("session");
        QCOMPARE(changed.value("session").toString(), session);
        QCOMPARE(changed.value("shortcuts").toArray(), QJsonArray{"harkwell-1"});
        QCOMPARE(rig.backend().next("bind").value("bind").toArray().size(), 1);
        QVERIFY(!keys.manager.isRecordKeyRegistered());
        QTRY_COMPARE(keys.manager.keyText(HotkeyManager::kSearchKeyId), QString("Shift+Logo+V"));
        for (const QJsonObject& line : rig.backend().linesBeforePing())
            QVERIFY2(!line.contains("session") && !line.contains("bind"), QJsonDocument(line).toJson().constData());
    }

    // The desktop keeps the keys under the session's token from one start to the next: a second
    // start finds them listed and binds nothing, so the desktop's settings do not open at every login.
    void aSecondStartFindsTheKeysHeldAndBindsNothing_data()
    {
        QTest::addColumn<QStringList>("backend");
        QTest::newRow("a desktop that binds the list it is given") << QStringList();
        QTest::newRow("a desktop that binds only the session's list (Plasma 5.27)") << QStringList{"--session-list"};
    }
    void aSecondStartFindsTheKeysHeldAndBindsNothing()
    {
        QFETCH(QStringList, backend);
        test::TempHome home;
        PortalRig rig(backend);
        QVERIFY2(rig.isUp(), "xdg-desktop-portal with the fake backend did not start");
        {
            Manager first(rig.connection());
            QVERIFY(first.manager.registerSearchKey());
            first.manager.setRecordHotkey(true);
            QTRY_VERIFY(first.manager.isRecordKeyRegistered());
        }
        rig.backend().linesBeforePing();

        Manager second(rig.connect("second-start"));
        QVERIFY(second.manager.registerSearchKey());
        second.manager.setRecordHotkey(true);
        QVERIFY(rig.backend().next("session").value("session").toString().endsWith("/harkwell"));
        QTRY_VERIFY(second.manager.isRecordKeyRegistered());
        QVERIFY(second.manager.isSearchKeyRegistered());
        QCOMPARE(second.manager.keyText(HotkeyManager::kSearchKeyId), QString("Shift+Logo+V"));
        for (const QJsonObject& line : rig.backend().linesBeforePing())
            QVERIFY2(!line.contains("bind"), QJsonDocument(line).toJson().constData());
        rig.backend().send("activate harkwell-2");
        QTRY_COMPARE(second.ran, QStringList{"record"});
    }

    // A key given back is not held, though the desktop still lists it (one that keeps its user's
    // choices does): windows stop naming it, in the answer to the new bind and after a change.
    void aKeyGivenBackIsNotHeldWhileTheDesktopStillListsIt()
    {
        test::TempHome home;
        PortalRig rig({"--keep"});
        QVERIFY2(rig.isUp(), "xdg-desktop-portal with the fake backend did not start");
        Manager keys(rig.connection());
        QVERIFY(keys.manager.registerSearchKey());
        keys.manager.setRecordHotkey(true);
        QTRY_VERIFY(keys.manager.isRecordKeyRegistered());
        rig.backend().linesBeforePing();

        QSignalSpy answered(keys.keys, &GlobalKeys::triggersChanged);
        keys.manager.setRecordHotkey(false);
        QCOMPARE(rig.backend().next("bind").value("bind").toArray().size(), 1);
        QTRY_COMPARE(answered.size(), 2);  // given back, then the answer that still lists it
        QVERIFY(!keys.manager.isRecordKeyRegistered());
        QCOMPARE(keys.manager.keyText(HotkeyManager::kRecordKeyId), QString());

        rig.backend().send("change harkwell-1 Ctrl+Shift+F");
        QTRY_COMPARE(keys.manager.keyText(HotkeyManager::kSearchKeyId), QString("Ctrl+Shift+F"));
        QVERIFY(!keys.manager.isRecordKeyRegistered());
        QCOMPARE(keys.manager.keyText(HotkeyManager::kRecordKeyId), QString());
    }

    // A key the desktop's answer does not list is not held, whatever the answer's code.
    void aKeyTheAnswerLeavesOutIsNotHeld()
    {
        test::TempHome home;
        PortalRig rig({"--leave-out", "harkwell-2"});
        QVERIFY2(rig.isUp(), "xdg-desktop-portal with the fake backend did not start");
        Manager keys(rig.connection());
        QVERIFY(keys.manager.registerSearchKey());
        keys.manager.setRecordHotkey(true);
        QTRY_VERIFY(keys.manager.isSearchKeyRegistered());
        QTRY_VERIFY(!keys.manager.unavailableText().isEmpty());
        QVERIFY(!keys.manager.isRecordKeyRegistered());
        QCOMPARE(keys.manager.keyText(HotkeyManager::kRecordKeyId), QString());
    }

    // What windows say of the keys: the desktop's names for the keys it holds, the command-line
    // actions for the others, and those too before the desktop has answered.
    void windowsNameTheKeysTheyHave()
    {
        HotkeyNames names;
        QCOMPARE(names.search(), QString("harkwell --search"));
        QCOMPARE(names.record(), QString("harkwell --record"));
        QSignalSpy changed(&names, &HotkeyNames::changed);
        names.set("Shift+Logo+V", QString());
        QCOMPARE(names.search(), QString("Shift+Logo+V"));
        QCOMPARE(names.record(), QString("harkwell --record"));
        QCOMPARE(changed.size(), 1);
        names.set(QString(), QString());
        QCOMPARE(names.search(), QString("harkwell --search"));
    }

    void refusedKeysAreUnregisteredAndSaySo_data()
    {
        QTest::addColumn<QString>("desktop");
        QTest::newRow("the user cancels the bind") << "cancels";
        QTest::newRow("the portal has no global keys (GNOME 43)") << "no global keys";
        QTest::newRow("no portal answers") << "no portal";
    }

    void refusedKeysAreUnregisteredAndSaySo()
    {
        QFETCH(QString, desktop);
        const bool portal = desktop == "cancels";
        test::TempHome home;
        PortalRig rig({"--cancel"}, desktop != "no global keys");
        QVERIFY2(rig.isUp(), "xdg-desktop-portal with the fake backend did not start");
        test::PrivateSessionBus empty;
        QVERIFY(!empty.address().isEmpty());
        Manager keys(desktop == "no portal" ? empty.connect("no-portal") : rig.connection());
        QSignalSpy refused(keys.keys, &GlobalKeys::refused);
        QVERIFY(keys.manager.registerSearchKey());  // asked; the answer comes later
        keys.manager.setRecordHotkey(true);
        if (portal)
            QVERIFY(rig.backend().next("bind").value("cancelled").toBool());

        QTRY_COMPARE(refused.size(), 2);
        QVERIFY(!keys.manager.isSearchKeyRegistered());
        QVERIFY(!keys.manager.isRecordKeyRegistered());
        QCOMPARE(keys.manager.unavailableText(), QString::fromUtf8(PortalGlobalKeys::kUnavailableText));

        // Opening the menu again asks for the search key again: a desktop that turned the keys
        // down is not asked the same again (nor is its refusal logged again), and the keys stay
        // unavailable.
        const bool asked = keys.manager.registerSearchKey().has_value();
        QCOMPARE(asked, portal);
        keys.manager.setRecordHotkey(true);
        QCOMPARE(keys.manager.unavailableText(), QString::fromUtf8(PortalGlobalKeys::kUnavailableText));
        if (portal) {
            keys.manager.setRecordHotkey(false);  // a change: asked again
            QCOMPARE(rig.backend().next("bind").value("bind").toArray().size(), 1);
            QTRY_COMPARE(refused.size(), 3);
        } else {
            QVERIFY(rig.backend().linesBeforePing().isEmpty());
            QCOMPARE(refused.size(), 2);
        }
        QVERIFY(keys.manager.unavailableText().contains("harkwell --search"));
        QVERIFY(keys.manager.unavailableText().contains("harkwell --record"));
        if (portal) {
            // A press the desktop reports for the session that bound nothing reaches no one.
            rig.backend().send("activate harkwell-1");
            QVERIFY(!rig.backend().next("done").isEmpty());
            QCoreApplication::processEvents();
            QVERIFY(keys.ran.isEmpty());
        }
    }
};

QTEST_MAIN(PortalKeysTest)
#include "tst_portal_keys.moc"
