// The tray menu as a panel receives it over StatusNotifierItem and dbusmenu, against a fake panel
// (tests/support/tray_host.py, which opens submenus as GNOME Shell's AppIndicator host does) on a
// private session bus: the item registers, every row reads as the menu shows it (status lines and
// section titles as text, underscores and ampersands kept, submenus and theirs reachable), a click
// on an exported row runs it, a left click or `--menu` brings the menu window rather than a popup
// of ours, a panel whose host registers after the application started still gets its icon, and
// the menu a panel holds follows the vault, sends nothing when nothing changed, and hears of a level
// that goes empty.

#include "RecordingServices.h"
#include "TrayHost.h"
#include "app/AppAction.h"
#include "app/ContentView.h"
#include "app/DayMenus.h"
#include "app/HarkwellApp.h"
#include "app/MenuBarLabel.h"
#include "app/MenuRenderer.h"
#include "app/MenuWindow.h"
#include "platform/disk/FakeDiskSpace.h"
#include "platform/notifications/FakeNotifications.h"
#include "platform/power/FakePowerManagement.h"
#include "platform/schemes/SchemeHandlers.h"
#include "platform/tray/MenuExport.h"
#include "platform/tray/TrayHosts.h"
#include "recording/RecordingSession.h"
#include "support/PrivateSessionBus.h"
#include "support/SimulatedAudioRig.h"
#include "support/TempHome.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QProcess>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QUuid>

#include <qcoro/qcorotask.h>

using namespace harkwell;

namespace {

using test::TrayHost;

// A row as the panel draws it: "label" for text, "---" for a separator, "(off)" after a row that
// cannot be clicked, a shortcut it shows in braces, and a submenu's rows in brackets after it.
QStringList drawn(const QJsonArray& rows)
{
    QStringList out;
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        if (!row.value("visible").toBool())
            continue;
        if (row.value("type").toString() == "separator") {
            out << "---";
            continue;
        }
        QString text = row.value("label").toString();
        if (!row.value("enabled").toBool())
            text += " (off)";
        if (const QJsonArray keys = row.value("shortcut").toArray(); !keys.isEmpty())
            text += " {" + keys.toVariantList().first().toString() + "}";
        if (row.contains("children"))
            text += " [" + drawn(row.value("children").toArray()).join(", ") + "]";
        out << text;
    }
    return out;
}

// The rows read whose labels start with `prefix`, every row read is put in `labels` by its id, and
// `shared` says each id read for two rows.
QList<QJsonObject> rowsRead(const QJsonArray& rows, const QString& prefix, QHash<int, QString>& labels, QStringList& shared)
{
    QList<QJsonObject> found;
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        const int id = row.value("id").toInt();
        if (labels.contains(id))
            shared << QString("%1: %2 and %3").arg(id).arg(labels.value(id), row.value("label").toString());
        labels.insert(id, row.value("label").toString());
        if (row.value("label").toString().startsWith(prefix))
            found << row;
        found << rowsRead(row.value("children").toArray(), prefix, labels, shared);
    }
    return found;
}

int idOf(const QJsonArray& rows, const QString& label)
{
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        if (row.value("label").toString() == label)
            return row.value("id").toInt();
        if (const int inside = idOf(row.value("children").toArray(), label); inside >= 0)
            return inside;
    }
    return -1;
}

// A note of the vault at /vault/<folder>/<name>, made and last changed at `time`.
FileEntry vaultNote(const QString& folder, const QString& name, const QDateTime& time)
{
    FileEntry entry;
    entry.setFilename(name);
    entry.setRelativePath(folder + "/" + name);
    entry.setParentFolder(folder);
    entry.setFullPath(QUrl::fromLocalFile("/vault/" + entry.relativePath()));
    entry.creationDate = entry.modificationDate = time;
    return entry;
}

// Each level read, by the id of the row that opens it (0: the menu itself), with its rows' ids.
void levelsRead(const QJsonArray& rows, int levelId, QHash<int, QList<int>>& levels)
{
    QList<int>& ids = levels[levelId];
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        ids << row.value("id").toInt();
        if (row.contains("children"))
            levelsRead(row.value("children").toArray(), row.value("id").toInt(), levels);
    }
}

// How GNOME Shell's AppIndicator host draws a level it drew as `drawn` once it reads it as `now`
// (its rows' ids): a new row goes in at its place; a row it knows it moves in its own list, but the
// call that should move it on the screen never reaches the menu, so it stays where it is drawn;
// the rows gone are taken out last.
QList<int> drawnByGnomeShell(QList<int> drawn, const QList<int>& now)
{
    QList<int> held = drawn;
    QList<int> unclaimed = drawn;
    for (qsizetype i = 0; i < now.size(); ++i) {
        if (unclaimed.removeOne(now[i])) {
            held.move(held.indexOf(now[i]), i);
        } else {
            held.insert(i, now[i]);
            drawn.insert(std::min(i, drawn.size()), now[i]);
        }
    }
    for (const int gone : unclaimed)
        drawn.removeOne(gone);
    return drawn;
}

}  // namespace

class TrayExportTest : public QObject {
    Q_OBJECT
private slots:
    // First, while no panel runs: Qt decides once per process whether there is one.
    void aPanelStartedLaterGetsTheIcon()
    {
        test::TempHome home;
        FakeNotifications notifications;
        FakeSchemeHandlers schemes;
        test::RecordingServices services;
        HarkwellApp app(services, notifications, schemes);
        app.start();
        QTRY_VERIFY(app.menuWindow() && app.menuWindow()->isVisible());
        QVERIFY(!app.trayIcon());

        // The watcher comes first, its panel's host later, as at a login where the panel is slow.
        QVERIFY2(m_host.start({"--late-host"}), "the fake panel (python3-dbus, python3-gi) did not start");
        QVERIFY(!m_host.next("asked").isEmpty());
        QVERIFY2(!app.trayIcon(), "Qt would take the watcher alone for no tray, for good");
        m_host.send("host");
        const QJsonObject reading = m_host.next("rows");
        QVERIFY2(drawn(reading.value("rows").toArray()).contains("Quit"), qPrintable(QJsonDocument(reading).toJson()));
        QVERIFY(app.trayIcon());
        QVERIFY(!app.trayIcon()->icon().isNull());
        QCOMPARE(app.trayIcon()->toolTip(), MenuBarLabel::toolTip(app.labelContent()));
    }

    // A watcher without its panel's host is no panel yet; a host that registers within the wait
    // makes it one, and one that comes later still does.
    void aWatcherAloneIsNoPanel_data()
    {
        QTest::addColumn<int>("waitMs");
        QTest::addColumn<bool>("hostWithinTheWait");
        QTest::newRow("the host registers within the wait") << 60000 << true;
        QTest::newRow("the host registers after it") << 50 << false;
    }
    void aWatcherAloneIsNoPanel()
    {
        QFETCH(int, waitMs);
        QFETCH(bool, hostWithinTheWait);
        m_host.send("unhost");
        QVERIFY(!m_host.next("host").isEmpty());
        // A round trip to the panel: every signal it sent before its answer (the last row's host
        // registering, read late on a loaded machine) has been read by then, and reaches no watcher
        // made after it.
        QDBusMessage roundTrip = QDBusMessage::createMethodCall(QString::fromLatin1(TrayHosts::kWatcherService),
            QStringLiteral("/StatusNotifierWatcher"), QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        roundTrip << QString::fromLatin1(TrayHosts::kWatcherService) << QStringLiteral("ProtocolVersion");
        QCOMPARE(QDBusConnection::sessionBus().call(roundTrip, QDBus::Block, 10000).type(), QDBusMessage::ReplyMessage);
        TrayHosts hosts(QByteArray(), nullptr, std::chrono::milliseconds(waitMs));
        QSignalSpy answered(&hosts, &TrayHosts::answered);
        QSignalSpy appeared(&hosts, &TrayHosts::appeared);
        QVERIFY(!m_host.next("asked").isEmpty());
        if (hostWithinTheWait) {
            QCoreApplication::processEvents();
            QCOMPARE(answered.size(), 0);
        } else {
            QTRY_COMPARE(answered.size(), 1);
            QCOMPARE(answered[0][0].toBool(), false);
        }
        m_host.send("host");
        if (hostWithinTheWait) {
            QTRY_COMPARE(answered.size(), 1);
            QCOMPARE(answered[0][0].toBool(), true);
        } else {
            QTRY_COMPARE(appeared.size(), 1);
            QCOMPARE(answered.size(), 1);
        }
        QCOMPARE(hosts.present(), std::optional(true));
    }

    void exportedRowsReadAsTheMenuShowsThem()
    {
        QStringList chosen;
        const auto choose = [&](const QString& name) { return [&chosen, name] { chosen << name; }; };
        QMenu menu;
        MenuRenderer renderer(&menu);
        QSystemTrayIcon tray;
        tray.setIcon(QIcon(QPixmap(22, 22)));
        tray.setContextMenu(&menu);
        // Vault holds a submenu that makes its rows only when asked, as the day lists do.
        const auto today = [&] {
            return MenuRows{MenuRow::button("a_b & c.md", choose("a_b & c.md")).keyed('c'),
                MenuRow::button("R&&D_plan.md", choose("R&&D_plan.md"))};
        };
        renderer.render({MenuRow::caption("1 pending"), MenuRow::caption("Mirelon not connected"), MenuRow::separator(),
            MenuRow::header("Captures"), MenuRow::button("_inbox", choose("_inbox")),
            MenuRow::button("meeting_notes.md", choose("meeting_notes.md")).keyed('n'),
            MenuRow::submenu(
                "Vault", {MenuRow::lazySubmenu("Today (2)", today), MenuRow::button("A & B & C.md", choose("A & B & C.md"))})
                .keyed('V'),
            MenuRow::button("Welcome & guide\u2026", choose("welcome")).keyed('W')});
        tray.show();

        const QJsonObject reading = m_host.next("rows");
        const QJsonArray rows = reading.value("rows").toArray();
        QCOMPARE(drawn(rows),
            (QStringList{"1 pending (off)", "Mirelon not connected (off)", "---", "Captures (off)", "_inbox", "meeting_notes.md",
                "Vault [Today (2) [a_b & c.md, R&&D_plan.md], A & B & C.md]", "Welcome & guide\u2026"}));

        for (const QString& label :
            {QString("meeting_notes.md"), QString("a_b & c.md"), QString("R&&D_plan.md"), QString("A & B & C.md")}) {
            const int id = idOf(rows, label);
            QVERIFY(id >= 0);
            m_host.send("click " + QByteArray::number(id));
            QVERIFY(!m_host.next("clicked").isEmpty());
            QTRY_COMPARE(chosen.size() > 0 ? chosen.last() : QString(), label);
        }
        tray.hide();
    }

    // GNOME Shell's host rebuilds every submenu row on any layout change, closing the one open: opening
    // the menu (which renders its rows again) or a submenu whose rows are there changes nothing, while
    // rows whose content changed do reach the panel, the unchanged ones under the ids they had. The
    // day lists' rows carry their times as the application makes them, beside the name and never
    // after a tab; a panel passes no key to the menu, so no row shows one.
    void openingTheMenuOrAFilledSubmenuChangesNothing()
    {
        QStringList today{"a.md", "b.md"};
        const auto files = [](const QStringList& names) {
            QList<FileEntry> entries;
            QDateTime time(QDate(2026, 3, 2), QTime(9, 5));  // local: the rows show local times
            for (const QString& name : names) {
                FileEntry file;
                file.setFilename(name);
                file.setRelativePath("meetings/" + name);
                file.setParentFolder("meetings");
                file.creationDate = file.modificationDate = time;
                time = time.addSecs(-3600);
                entries << file;
            }
            return entries;
        };
        const auto rows = [&] {
            const DayMenus::Open open = [](const QUrl&) {};
            const MenuRow day = DayMenus::daySubmenu("Monday (1)", files({"c.md"}), TimeBasis::Modification, open);
            return MenuRows{MenuRow::caption("1 pending"),
                MenuRow::submenu("Vault",
                    {DayMenus::daySubmenu(QString("Today (%1)").arg(today.size()), files(today), TimeBasis::Modification, open),
                        MenuRow::lazySubmenu("Recent (7 days)", [=] { return MenuRows{day}; })}),
                MenuRow::button(
                    "Quit", [] {}, QKeySequence("Ctrl+Q"))};
        };
        QMenu menu;
        MenuRenderer renderer(&menu);
        // As the application does each time the menu opens.
        connect(&menu, &QMenu::aboutToShow, &renderer, [&] { renderer.render(rows()); });
        QSystemTrayIcon tray;
        tray.setIcon(QIcon(QPixmap(22, 22)));
        tray.setContextMenu(&menu);
        renderer.render(rows());
        tray.show();
        const QJsonArray first = m_host.next("rows").value("rows").toArray();
        QCOMPARE(drawn(first), (QStringList{"1 pending (off)",
                                   "Vault [Today (2) [a.md  \u2014  meetings  09:05, b.md  \u2014  meetings  08:05], Recent (7 "
                                   "days) [Monday (1) [c.md  \u2014  meetings  09:05]]]",
                                   "Quit"}));
        m_host.send("changes");
        m_host.next("changes");

        // Three openings of the menu, and of each submenu between them.
        for (const QString& opened :
            {QString(), QString("Vault"), QString(), QString("Recent (7 days)"), QString(), QString("Today (2)")}) {
            const int id = opened.isEmpty() ? 0 : idOf(first, opened);
            m_host.send("open " + QByteArray::number(id));
            const QJsonObject changes = m_host.next("opened");
            QVERIFY2(changes.value("layoutChanges").toInt() == 0 && changes.value("propertyChanges").toInt() == 0,
                qPrintable(opened + ": " + QJsonDocument(changes).toJson(QJsonDocument::Compact)));
        }
        m_host.send("layout");
        QCOMPARE(m_host.next("rows").value("rows").toArray(), first);

        // A file renamed: its row changes in place, under its id.
        today = QStringList{"a.md", "b2.md"};
        renderer.render(rows());
        m_host.send("layout");
        QJsonArray now = m_host.next("rows").value("rows").toArray();
        QCOMPARE(drawn(now), (QStringList{"1 pending (off)",
                                 "Vault [Today (2) [a.md  \u2014  meetings  09:05, b2.md  \u2014  meetings  08:05], Recent (7 "
                                 "days) [Monday (1) [c.md  \u2014  meetings  09:05]]]",
                                 "Quit"}));
        QCOMPARE(idOf(now, "b2.md  \u2014  meetings  08:05"), idOf(first, "b.md  \u2014  meetings  08:05"));
        QCOMPARE(idOf(now, "Vault"), idOf(first, "Vault"));

        // A file added: the submenu gets the row.
        today << "d.md";
        renderer.render(rows());
        m_host.send("layout");
        now = m_host.next("rows").value("rows").toArray();
        QCOMPARE(drawn(now), (QStringList{"1 pending (off)",
                                 "Vault [Today (3) [a.md  \u2014  meetings  09:05, b2.md  \u2014  meetings  08:05, d.md  \u2014  "
                                 "meetings  07:05], Recent (7 days) [Monday (1) "
                                 "[c.md  \u2014  meetings  09:05]]]",
                                 "Quit"}));
        QCOMPARE(idOf(now, "Monday (1)"), idOf(first, "Monday (1)"));
        tray.hide();
    }

    // The panel draws the menu on a right click by itself; a left click (Activate) and `--menu`
    // bring the menu window, never a popup of ours away from the panel in the export's spelling.
    void aLeftClickOrMenuActionOpensTheMenuWindow_data()
    {
        QTest::addColumn<bool>("leftClick");
        QTest::newRow("a left click on the icon") << true;
        QTest::newRow("harkwell --menu") << false;
    }
    void aLeftClickOrMenuActionOpensTheMenuWindow()
    {
        QFETCH(bool, leftClick);
        test::TempHome home;
        FakeNotifications notifications;
        FakeSchemeHandlers schemes;
        test::RecordingServices services;
        services.watching = true;
        HarkwellApp app(services, notifications, schemes);
        app.start();
        QTRY_VERIFY(app.trayIcon());
        QVERIFY(!app.menuWindow());  // a panel shows the icon: no window of our own

        const QJsonObject reading = m_host.next("rows");
        QCOMPARE(reading.value("itemIsMenu").toBool(), false);
        const QStringList rows = drawn(reading.value("rows").toArray());
        QVERIFY2(rows.contains("Captures (off)"), qPrintable(rows.join(" | ")));
        QVERIFY2(rows.contains("Capture: starting\u2026 (off)"), qPrintable(rows.join(" | ")));

        if (leftClick) {
            m_host.send("activate");
            QVERIFY(!m_host.next("activated").isEmpty());
        } else {
            app.perform(AppAction::Menu);
        }
        QTRY_VERIFY(app.menuWindow() && app.menuWindow()->isVisible());
        QVERIFY2(!app.menu()->isVisible(), "a menu of our own would float away from the panel");
    }

    // A panel holds the exported menu all along and shows it without a word to us: a new note
    // reaches its "Today" row once the listing that found it is in, with no opening in between, as
    // one update of the row and one of its submenu; and the application's own openings, which build
    // its rows again (a day's rows with their times), send the panel nothing when nothing changed.
    void aNewNoteReachesThePanelWithoutAnOpening()
    {
        test::TempHome home;
        FakeNotifications notifications;
        FakeSchemeHandlers schemes;
        test::RecordingServices services;
        // The menu counts days from the machine's clock.
        services.clock.setNow(QDateTime::currentDateTime().toUTC());
        const auto file = [&](const QString& name, const QDateTime& time) {
            FileEntry entry;
            entry.id = QUuid::createUuid();
            entry.setFilename(name);
            entry.setRelativePath("meetings/" + name);
            entry.setParentFolder("meetings");
            entry.creationDate = entry.modificationDate = time;
            entry.setFullPath(QUrl::fromLocalFile(home.path() + "/meetings/" + name));
            return entry;
        };
        const FileEntry earlier = file("retro.md", services.clock.now().addDays(-2));
        services.listers->setVaultFiles({earlier});
        HarkwellApp app(services, notifications, schemes);
        app.start();
        QTRY_VERIFY(app.trayIcon());
        const auto vault = [](const QJsonObject& reading) {
            const QStringList rows = drawn(reading.value("rows").toArray());
            const auto row = std::find_if(rows.begin(), rows.end(), [](const QString& r) { return r.startsWith("Vault ["); });
            return row == rows.end() ? rows.join(" | ") : *row;
        };
        const QString before = vault(m_host.next("rows"));
        QVERIFY2(before.contains("Today (0) [No files created today (off)]"), qPrintable(before));
        // The first listing in: the menu has it from the same step.
        QTRY_COMPARE(app.scanner()->recentFiles().size(), 1);
        m_host.send("changes");
        m_host.next("changes");

        services.listers->setVaultFiles({file("standup.md", services.clock.now()), earlier});
        app.scanner()->refresh();
        QTRY_COMPARE(app.scanner()->todayCount(), 1);
        // "Today"'s count, and its rows at once.
        m_host.send("changes");
        const QJsonObject noted = m_host.next("changes");
        QVERIFY2(noted.value("layoutChanges").toInt() == 1 && noted.value("propertyChanges").toInt() == 1,
            QJsonDocument(noted).toJson(QJsonDocument::Compact).constData());
        m_host.send("peek");
        const QString after = vault(m_host.next("rows"));
        QVERIFY2(after.contains("Today (1) [standup.md  \u2014  meetings]"), qPrintable(after));
        const QString time = earlier.modificationDate.toLocalTime().toString("HH:mm");
        QVERIFY2(after.contains("[retro.md  \u2014  meetings  " + time + "]"), qPrintable(after));

        m_host.send("changes");
        m_host.next("changes");
        for (int opening = 1; opening <= 3; ++opening) {
            m_host.send("open 0");
            const QJsonObject changes = m_host.next("opened");
            QVERIFY2(changes.value("layoutChanges").toInt() == 0 && changes.value("propertyChanges").toInt() == 0,
                qPrintable(QString::number(opening) + ": " + QJsonDocument(changes).toJson(QJsonDocument::Compact)));
        }
    }

    // Every signal a panel hears costs it work (a whole layout read again, a row rebuilt, the
    // picture fetched again at NewIcon), so start-up and a recording's start and stop send little,
    // the icon only when its picture changes: a second of recording changes the time in the tool
    // tip and on the recording row, which a panel reads when it shows them, not the picture.
    void aPanelHearsLittleOfStartUpAndARecording_data()
    {
        QTest::addColumn<int>("moment");
        QTest::addColumn<int>("atMost");
        QTest::addColumn<int>("newIcons");
        QTest::newRow("start-up") << int(Moment::StartUp) << 10 << 1;
        QTest::newRow("a recording's start") << int(Moment::RecordingStart) << 5 << 1;
        QTest::newRow("a recording's stop") << int(Moment::RecordingStop) << 5 << 1;
    }
    void aPanelHearsLittleOfStartUpAndARecording()
    {
        QFETCH(int, moment);
        QFETCH(int, atMost);
        QFETCH(int, newIcons);
        test::TempHome home;
        FakeNotifications notifications;
        FakeSchemeHandlers schemes;
        // Before the services, whose recorder uses them to its end.
        test::SimulatedAudioRig audio;
        FakePowerManagement power;
        FakeDiskSpace disk;
        test::RecordingServices services;
        services.hardware = &audio.hal;
        services.power = &power;
        services.disk = &disk;
        services.submitRecording = [](QList<QUrl> parts, RecordingSidecar) -> QCoro::Task<RecordingSubmitOutcome> {
            RecordingSubmitOutcome outcome;
            for (qsizetype i = 0; i < parts.size(); ++i)
                outcome.partIds << QString("part-%1").arg(i);
            outcome.upload = RecordingSubmitOutcome::Upload::UploadOff;
            co_return outcome;
        };
        services.clock.setNow(QDateTime::currentDateTime().toUTC());
        RecordingSession& session = services.recordingSession();
        // Three seconds of the recorder's clock, with audio coming in.
        const auto record = [&] {
            for (int step = 0; step < 30; ++step) {
                audio.hal.deliver(4800);
                services.clock.advance(std::chrono::milliseconds(100));
                QCoreApplication::processEvents();
            }
        };
        const auto heard = [&] {
            m_host.send("changes");
            return m_host.next("changes");
        };
        heard();

        HarkwellApp app(services, notifications, schemes);
        app.start();
        QTRY_VERIFY(app.trayIcon());
        QVERIFY(!m_host.next("rows").isEmpty());
        QTRY_VERIFY(services.listers->vaultListings > 0);
        QJsonObject changes;
        if (moment == int(Moment::StartUp)) {
            record();
            changes = heard();
        } else {
            record();
            heard();
            QCoro::waitFor(session.start({RecordingSource::allAudio(), true, std::nullopt}));
            record();
            QVERIFY(session.isActive());
            if (moment == int(Moment::RecordingStop)) {
                heard();
                QCoro::waitFor(session.stopAndSend());
                record();
                QVERIFY(!session.isActive());
            }
            changes = heard();
        }
        const QJsonObject items = changes.value("itemSignals").toObject();
        int signalsHeard = changes.value("layoutChanges").toInt() + changes.value("propertyChanges").toInt();
        for (const QJsonValue& count : items)
            signalsHeard += count.toInt();
        const QByteArray seen = QJsonDocument(changes).toJson(QJsonDocument::Compact);
        QVERIFY2(signalsHeard <= atMost, seen.constData());
        QVERIFY2(items.value("NewIcon").toInt() <= newIcons, seen.constData());
        if (moment != int(Moment::StartUp))
            QVERIFY2(items.value("NewIcon").toInt() == newIcons, seen.constData());

        // What the panel reads when it shows the tool tip is the time now.
        m_host.send("tooltip");
        const QJsonObject toolTip = m_host.next("toolTip");
        QCOMPARE(toolTip.value("toolTip").toString(), MenuBarLabel::toolTip(app.labelContent()));
        if (moment == int(Moment::RecordingStart))
            QVERIFY2(toolTip.value("toolTip").toString().contains("00:03"), qPrintable(toolTip.value("toolTip").toString()));
    }

    // A panel reads the whole layout again at every LayoutUpdated and rebuilds a row at every
    // ItemsPropertiesUpdated: a change reaches it as one layout update for the levels it touched and
    // the properties of the rows that changed, never row by row, and however deep the levels it
    // rebuilds are. A few hundred files are enough to tell the two apart.
    void aChangeGoesOutAsOneUpdate_data()
    {
        QTest::addColumn<int>("change");
        QTest::addColumn<int>("layouts");
        QTest::addColumn<int>("properties");
        // Today's row kept with its count, its own rows, and the Vault's rows below it.
        QTest::newRow("the first listing") << int(Change::FirstListing) << 2 << 1;
        // Today's count, its folder's count, and the folder's rows.
        QTest::newRow("a new note") << int(Change::NewNote) << 1 << 2;
        // Starting, then recording with its reminder; finishing, then idle with its result: the
        // root's rows change twice, and no submenu's.
        QTest::newRow("a recording's start") << int(Change::RecordingStart) << 2 << 0;
        QTest::newRow("a recording's stop") << int(Change::RecordingStop) << 2 << 0;
        // The clock's row, and only its text.
        QTest::newRow("a second of recording") << int(Change::RecordingSecond) << 0 << 1;
    }
    void aChangeGoesOutAsOneUpdate()
    {
        QFETCH(int, change);
        QFETCH(int, layouts);
        QFETCH(int, properties);
        using Kind = RecordingState::Kind;
        const QDateTime now(QDate(2026, 3, 4), QTime(18, 0));
        // 300 files: 60 of today's in three folders, the others a few a day over the last 60 days.
        const auto file = [](int i, const QDateTime& time) {
            return vaultNote(QString("area-%1").arg(i % 3), QString("note-%1.md").arg(i), time);
        };
        QList<FileEntry> today;
        QList<FileEntry> recent;
        for (int i = 0; i < 300; ++i)
            (i < 60 ? today : recent) << file(i, i < 60 ? now.addSecs(-60 - i * 60) : now.addSecs(-i * 4 * 3600));

        ContentView::Inputs inputs;
        inputs.vault.now = inputs.captures.now = now;
        inputs.vault.settings.recentDays = 60;
        inputs.captures.isPaired = [] { return false; };
        inputs.recording.state = {Kind::Idle, {}};
        const auto listed = [&](const QList<FileEntry>& todays) {
            inputs.vault.lists.today = todays;
            inputs.vault.lists.recent = recent;
        };
        const auto recorder = [&](Kind kind, std::optional<QString> reminder = {}, double elapsed = 0) {
            inputs.recording.state = {kind, {}};
            inputs.recording.visibleConsentReminder = std::move(reminder);
            inputs.recording.elapsed = elapsed;
        };
        if (change != int(Change::FirstListing))
            listed(today);
        if (change == int(Change::RecordingStop) || change == int(Change::RecordingSecond))
            recorder(Kind::Recording, "Remember to tell the others you are recording.", 61);

        QMenu menu;
        MenuRenderer renderer(&menu);
        const auto render = [&] { renderer.render(ContentView::build(inputs, {})); };
        QSystemTrayIcon tray;
        tray.setIcon(QIcon(QPixmap(22, 22)));
        tray.setContextMenu(&menu);
        render();
        tray.show();
        QVERIFY(!m_host.next("rows").isEmpty());
        m_host.send("changes");
        m_host.next("changes");

        switch (Change(change)) {
        case Change::FirstListing:
            listed(today);
            render();
            break;
        case Change::NewNote:
            listed(QList<FileEntry>{file(300, now.addSecs(-30))} + today);
            render();
            break;
        case Change::RecordingStart:
            recorder(Kind::Starting);
            render();
            recorder(Kind::Recording, "Remember to tell the others you are recording.");
            render();
            break;
        case Change::RecordingStop:
            recorder(Kind::Finishing);
            render();
            recorder(Kind::Idle);
            inputs.recording.lastResult = "Sent recording 20260304-1800.";
            render();
            break;
        case Change::RecordingSecond:
            recorder(Kind::Recording, "Remember to tell the others you are recording.", 62);
            render();
            break;
        }
        m_host.send("changes");
        const QJsonObject changes = m_host.next("changes");
        const QByteArray seen = QJsonDocument(changes).toJson(QJsonDocument::Compact);
        QVERIFY2(changes.value("layoutChanges").toInt() == layouts, seen.constData());
        QVERIFY2(changes.value("propertyChanges").toInt() == properties, seen.constData());

        // What the panel holds is the menu of the last rows.
        m_host.send("peek");
        const QStringList held = drawn(m_host.next("rows").value("rows").toArray());
        QMenu fresh;
        MenuRenderer freshRenderer(&fresh);
        QSystemTrayIcon freshTray;
        freshTray.setIcon(QIcon(QPixmap(22, 22)));
        freshTray.setContextMenu(&fresh);
        freshRenderer.render(ContentView::build(inputs, {}));
        tray.hide();
        freshTray.show();
        QCOMPARE(held, drawn(m_host.next("rows").value("rows").toArray()));
        freshTray.hide();
    }

    // A new note at a million notes over four years: today's 685 notes by folder, 43 folders of 16
    // and 15, and the note makes one of them the first. Every folder above it moves down one place,
    // which the panel hears as one update of the list, not one per row it moved, however long.
    void aNewNoteCostsAPanelLittleAtAMillionNotes()
    {
        constexpr int kNotes = 1000000;
        constexpr int kDays = 4 * 365 + 1;
        constexpr int kFolders = 43;
        const QDateTime now(QDate(2026, 3, 4), QTime(18, 0));
        const auto file = [](int folder, int n, const QDateTime& time) {
            return vaultNote(QString("area-%1").arg(folder, 2, 10, QChar('0')), QString("n%1.md").arg(n), time);
        };
        QList<FileEntry> today;
        QList<FileEntry> recent;
        recent.reserve(kNotes);
        for (int day = 0, n = 0; day < kDays; ++day) {
            const int ofDay = kNotes / kDays + (day < kNotes % kDays ? 1 : 0);
            for (int k = 0; k < ofDay; ++k, ++n)
                (day == 0 ? today : recent) << file(k % kFolders, n, now.addDays(-day).addSecs(-60 * (k + 1)));
        }
        QCOMPARE(today.size() + recent.size(), kNotes);

        ContentView::Inputs inputs;
        inputs.vault.now = inputs.captures.now = now;
        inputs.captures.isPaired = [] { return false; };
        inputs.vault.lists.today = today;
        inputs.vault.lists.recent = recent;
        QMenu menu;
        MenuRenderer renderer(&menu);
        QSystemTrayIcon tray;
        tray.setIcon(QIcon(QPixmap(22, 22)));
        tray.setContextMenu(&menu);
        renderer.render(ContentView::build(inputs, {}));
        tray.show();
        QVERIFY(!m_host.next("rows", 60000).isEmpty());
        m_host.send("changes");
        m_host.next("changes");

        // Into the last folder of 16 by name, which then holds the most.
        inputs.vault.lists.today = QList<FileEntry>{file(39, kNotes, now.addSecs(-30))} + today;
        renderer.render(ContentView::build(inputs, {}));
        m_host.send("changes");
        const QJsonObject changes = m_host.next("changes");
        const QByteArray seen = QJsonDocument(changes).toJson(QJsonDocument::Compact);
        qInfo("the panel heard %s", seen.constData());
        QVERIFY2(changes.value("layoutChanges").toInt() + changes.value("propertyChanges").toInt() <= 5, seen.constData());

        // What the panel holds is today's list as it is now.
        m_host.send("peek");
        const QStringList held = drawn(m_host.next("rows", 60000).value("rows").toArray());
        const auto vault = std::find_if(held.begin(), held.end(), [](const QString& row) { return row.startsWith("Vault ["); });
        QVERIFY(vault != held.end());
        const QString folders = vault->mid(vault->indexOf("Today (686) [") + 13);
        QVERIFY2(folders.startsWith("area-39 (17) [n1000000.md  \u2014  area-39, "), qPrintable(folders.left(300)));
        QVERIFY2(folders.contains("], area-00 (16) [n0.md  \u2014  area-00, n43.md"), qPrintable(folders.left(900)));
        tray.hide();
    }

    // A vault whose notes all carry recent dates (a fresh clone dates every note today) makes days
    // of tens of thousands of notes: a panel reads a level in one call, which such a level would
    // outlast, so the level lists the newest notes, as far as its most, and says how many more the
    // search finds. Every row read has an id of its own, and a click on a row acts on that row. The
    // rows are read the way GNOME Shell's host reads them, a submenu when it opens.
    void aDayOfTensOfThousandsOfNotesStaysUsable()
    {
        constexpr int kNotes = 70000;
        const int listed = int(DayMenus::kMostFileRows);
        QList<FileEntry> notes;
        const QDateTime newest(QDate(2026, 3, 2), QTime(23, 0));
        for (int i = 0; i < kNotes; ++i) {
            FileEntry file;
            file.setFilename(QString("note-%1.md").arg(i));
            file.setRelativePath("meetings/" + file.filename());
            file.setParentFolder("meetings");
            file.setFullPath(QUrl::fromLocalFile("/vault/" + file.relativePath()));
            file.creationDate = file.modificationDate = newest.addSecs(-i);
            notes << file;
        }
        QList<QUrl> opened;
        const DayMenus::Open open = [&opened](const QUrl& url) { opened << url; };
        QMenu menu;
        MenuRenderer renderer(&menu);
        QSystemTrayIcon tray;
        tray.setIcon(QIcon(QPixmap(22, 22)));
        tray.setContextMenu(&menu);
        // As the application does: exported from the start, so every level is filled.
        renderer.render({MenuRow::caption("1 pending"),
            MenuRow::submenu(
                "Vault", {DayMenus::daySubmenu(QString("Today (%1)").arg(kNotes), notes, TimeBasis::Modification, open)}),
            MenuRow::button("Quit", [] {})});
        tray.show();

        // Under the sanitizers a panel's reading of tens of thousands of rows, were they sent,
        // would take minutes: the wait lets a failure say what was read.
        const QJsonArray rows = m_host.next("rows", 180000).value("rows").toArray();
        QHash<int, QString> labels;
        QStringList sharedIds;
        const QList<QJsonObject> files = rowsRead(rows, "note-", labels, sharedIds);
        QVERIFY2(files.size() == listed && sharedIds.isEmpty(),
            qPrintable(QString("%1 note rows read; ids shared: %2; the menu read: %3")
                           .arg(files.size())
                           .arg(sharedIds.mid(0, 3).join(", "), drawn(rows).join(" | ").left(300))));
        QVERIFY2(
            labels.values().contains(DayMenus::moreFilesLine(kNotes - listed)), qPrintable(drawn(rows).join(" | ").right(300)));
        // Plasma draws a level taller than 16,384 pixels as a black rectangle: past about 320 rows on
        // a screen scaled to twice its size. The level, its line of the rest with it, stays below.
        QVERIFY2(files.size() + 1 <= 320, qPrintable(QString("%1 rows in one level").arg(files.size() + 1)));

        // The last note listed, clicked.
        const QJsonObject clicked = files.value(listed - 1);
        m_host.send("click " + QByteArray::number(clicked.value("id").toInt()));
        QVERIFY(!m_host.next("clicked").isEmpty());
        QTRY_COMPARE(opened.size(), 1);
        QCOMPARE(opened.first().fileName() + "  \u2014  meetings  " + newest.addSecs(-(listed - 1)).toString("HH:mm"),
            clicked.value("label").toString());
        QCOMPARE(opened.first().fileName(), QString("note-%1.md").arg(listed - 1));
        tray.hide();
    }

    // A vault chosen in Settings and saved is listed at once, and the menu a panel holds follows it
    // then: its files, none of the old vault's. Here no refresh comes by itself (the clock never
    // moves), as none came for up to a minute. A save that lists nothing otherwise lists nothing.
    void theMenuFollowsAVaultSavedInSettingsAtOnce()
    {
        test::TempHome home;
        FakeNotifications notifications;
        FakeSchemeHandlers schemes;
        test::RecordingServices services;
        services.clock.setNow(QDateTime::currentDateTime().toUTC());
        const auto file = [&](const QString& vault, const QString& name, const QDateTime& time) {
            FileEntry entry;
            entry.id = QUuid::createUuid();
            entry.setFilename(name);
            entry.setRelativePath(name);
            entry.setParentFolder(vault);
            entry.creationDate = entry.modificationDate = time;
            entry.setFullPath(QUrl::fromLocalFile(home.path() + "/" + vault + "/" + name));
            return entry;
        };
        services.appSettings.update([&](AppSettings& s) { s.vaultPath = home.make("Old"); });
        services.listers->setVaultFiles({file("Old", "retro.md", services.clock.now())});
        HarkwellApp app(services, notifications, schemes);
        app.start();
        QTRY_VERIFY(app.trayIcon());
        m_host.next("rows");
        QTRY_COMPARE(app.scanner()->todayCount(), 1);
        const int listings = services.listers->vaultListings;
        const auto vault = [this] {
            m_host.send("peek");
            const QStringList rows = drawn(m_host.next("rows").value("rows").toArray());
            const auto row = std::find_if(rows.begin(), rows.end(), [](const QString& r) { return r.startsWith("Vault ["); });
            return row == rows.end() ? rows.join(" | ") : *row;
        };
        QVERIFY2(vault().contains("[retro.md  \u2014  Old]"), qPrintable(vault()));

        // As the settings window saves a new vault.
        services.listers->setVaultFiles({file("New", "standup.md", services.clock.now())});
        services.appSettings.update([&](AppSettings& s) { s.vaultPath = home.make("New"); });
        QVERIFY(services.appSettings.save().has_value());
        QTRY_VERIFY(!app.scanner()->isScanning() && services.listers->vaultListings == listings + 1);
        const QString followed = vault();
        QVERIFY2(
            followed.contains("Today (1) [standup.md  \u2014  New]") && !followed.contains("retro.md"), qPrintable(followed));

        services.appSettings.update([](AppSettings& s) { s.vaultName = QStringLiteral("Renamed"); });
        QVERIFY(services.appSettings.save().has_value());
        QCoreApplication::processEvents();
        QVERIFY(!app.scanner()->isScanning());
        QCOMPARE(services.listers->vaultListings, listings + 1);
    }

    // A menu that lives long makes more rows, rebuilt time after time, than 16 bits number, though
    // it never holds many at once: each row it holds keeps an id of its own, and a click acts on the
    // row clicked. A level of a thousand rows rebuilt 70 times makes 70,000.
    void everyRowKeepsItsOwnIdOverManyRebuilds()
    {
        constexpr int kRows = 1000;
        constexpr int kRebuilds = 70;
        QStringList chosen;
        const auto rows = [&chosen](int rebuild) {
            MenuRows files;
            // A row more or less each time: the level is made anew, every row of it.
            for (int i = 0; i < kRows + rebuild % 2; ++i) {
                const QString name = QString("note-%1-%2.md").arg(rebuild).arg(i);
                files << MenuRow::button(name, [&chosen, name] { chosen << name; });
            }
            return MenuRows{MenuRow::caption("1 pending"), MenuRow::submenu("Vault", files), MenuRow::button("Quit", [] {})};
        };
        QMenu menu;
        MenuRenderer renderer(&menu);
        QSystemTrayIcon tray;
        tray.setIcon(QIcon(QPixmap(22, 22)));
        tray.setContextMenu(&menu);
        renderer.render(rows(0));
        tray.show();
        QVERIFY(!m_host.next("rows").isEmpty());
        for (int rebuild = 1; rebuild <= kRebuilds; ++rebuild)
            renderer.render(rows(rebuild));

        m_host.send("layout");
        const QJsonArray read = m_host.next("rows", 60000).value("rows").toArray();
        QHash<int, QString> labels;
        QStringList sharedIds;
        const QList<QJsonObject> files = rowsRead(read, "note-", labels, sharedIds);
        QVERIFY2(files.size() == kRows && sharedIds.isEmpty(),
            qPrintable(QString("%1 note rows read; ids shared: %2; the menu read: %3")
                           .arg(files.size())
                           .arg(sharedIds.mid(0, 3).join(", "), drawn(read).join(" | ").left(300))));
        const QJsonObject clicked = files.value(kRows / 2);
        m_host.send("click " + QByteArray::number(clicked.value("id").toInt()));
        QVERIFY(!m_host.next("clicked").isEmpty());
        QTRY_COMPARE(chosen.size(), 1);
        QCOMPARE(chosen.first(), clicked.value("label").toString());
        QCOMPARE(chosen.first(), QString("note-%1-%2.md").arg(kRebuilds).arg(kRows / 2));
        tray.hide();
    }

    // Captures one after another while a panel holds the menu. The Vault row keeps its id (Plasma
    // places a submenu it opens for the first time off the screen's edge, so a new one at each
    // capture would seem never to open); GNOME Shell's host, which never moves a row it knows, draws
    // every level in the export's order; and every change is signalled on a level the panel has read
    // (Plasma reads a level only when it is opened, and ignores a change signalled on another id).
    void capturesKeepTheRowsAPanelKnows()
    {
        const QDateTime now(QDate(2026, 3, 4), QTime(18, 0));
        const auto file = [](const QString& folder, int i, const QDateTime& time) {
            return vaultNote(folder, QString("note-%1.md").arg(i), time);
        };
        ContentView::Inputs inputs;
        inputs.vault.now = inputs.captures.now = now;
        inputs.vault.settings.recentDays = 60;
        inputs.captures.isPaired = [] { return false; };
        inputs.recording.state = {RecordingState::Kind::Idle, {}};
        for (int i = 0; i < 60; ++i)
            inputs.vault.lists.today << file(QString("area-%1").arg(i % 3), i, now.addSecs(-600 - i * 60));
        // A capture: its note in the inbox and among today's, in a folder of its own.
        int captures = 0;
        const auto capture = [&](const QString& folder) {
            ++captures;
            const FileEntry note = file(folder, 1000 + captures, now.addSecs(-300 + captures * 10));
            inputs.vault.lists.inbox.prepend(note);
            inputs.vault.lists.today = QList<FileEntry>{note} + inputs.vault.lists.today.toList();
            inputs.captures.lastNewCapture = inputs.captures.lastPoll = note.creationDate;
            // Its status and its row, below the Vault row: the menu's own rows change in shape.
            ++inputs.captures.snapshot.pending;
            ++inputs.captures.snapshot.totalToday;
            inputs.captures.snapshot.mostRecentId = QString("260304-17%1").arg(captures, 4, 10, QChar('0'));
        };
        inputs.captures.watching = true;

        QMenu menu;
        MenuRenderer renderer(&menu);
        const auto render = [&] { renderer.render(ContentView::build(inputs, {})); };
        QSystemTrayIcon tray;
        tray.setIcon(QIcon(QPixmap(22, 22)));
        tray.setContextMenu(&menu);
        render();
        tray.show();
        QVERIFY(!m_host.next("rows").isEmpty());
        MenuExport* exported = MenuExport::serving(&menu);
        QVERIFY(exported);
        QSignalSpy signalled(exported, &MenuExport::LayoutUpdated);
        const auto read = [&] {
            m_host.send("layout");
            QHash<int, QList<int>> levels;
            levelsRead(m_host.next("rows").value("rows").toArray(), 0, levels);
            return levels;
        };
        QHash<int, QList<int>> before = read();
        const auto vaultId = [&](const QHash<int, QList<int>>& levels) {
            for (const int id : levels.value(0)) {
                m_host.send("property " + QByteArray::number(id) + " label");
                if (m_host.next("property").value("property").toString().remove('_') == "Vault")
                    return id;
            }
            return -1;
        };
        const int vault = vaultId(before);
        QVERIFY(vault > 0);

        for (const QString folder : {"_inbox", "area-1", "_inbox"}) {
            capture(folder);
            render();
            const QHash<int, QList<int>> after = read();
            QCOMPARE(vaultId(after), vault);
            for (auto level = after.cbegin(); level != after.cend(); ++level)
                if (before.contains(level.key()))
                    QCOMPARE(drawnByGnomeShell(before.value(level.key()), *level), *level);
            before = after;
        }

        // Two more before the panel reads again: the second changes a level made by the first.
        signalled.clear();
        capture("area-9");
        render();
        capture("area-9");
        render();
        QVERIFY(!signalled.isEmpty());
        for (const QList<QVariant>& signal : signalled)
            QVERIFY2(before.contains(signal.at(1).toInt()),
                qPrintable(
                    QString("a change signalled on the row %1, whose level the panel never read").arg(signal.at(1).toInt())));
        tray.hide();
    }

    // A panel that reads a level at a time (Plasma's) is told of each submenu it was sent without
    // its rows, once its read is answered, so it has them before the submenu first opens; a level
    // it has read is not told of again.
    void aPanelReadingALevelAtATimeIsToldOfTheSubmenusItHasNotRead()
    {
        const auto rows = [](const QStringList& folders) {
            MenuRows vault;
            for (const QString& folder : folders)
                vault << MenuRow::submenu(folder, {MenuRow::button(folder + " note.md", [] {})});
            return MenuRows{MenuRow::submenu("Vault", vault), MenuRow::button("Quit", [] {})};
        };
        QMenu menu;
        MenuRenderer renderer(&menu);
        QSystemTrayIcon tray;
        tray.setIcon(QIcon(QPixmap(22, 22)));
        tray.setContextMenu(&menu);
        renderer.render(rows({"Inbox (1)"}));
        tray.show();
        QVERIFY(!m_host.next("rows").isEmpty());
        MenuExport* exported = MenuExport::serving(&menu);
        QVERIFY(exported);
        // A new level the panel has not read.
        renderer.render(rows({"Inbox (1)", "Outbox (1)"}));
        QSignalSpy signalled(exported, &MenuExport::LayoutUpdated);
        DBusMenuLayout root;
        exported->GetLayout(0, 1, {}, root);
        const int vault = root.children.value(0).id;
        DBusMenuLayout vaultLevel;
        exported->GetLayout(vault, 1, {}, vaultLevel);
        const int outbox = vaultLevel.children.value(1).id;
        QTRY_COMPARE(signalled.size(), 1);
        QCOMPARE(signalled.at(0).at(1).toInt(), outbox);
        exported->GetLayout(outbox, 1, {}, vaultLevel);
        exported->GetLayout(0, 1, {}, root);
        QTest::qWait(100);
        QCOMPARE(signalled.size(), 1);
        tray.hide();
    }

    // An id from a layout before the last rebuild names a row that has gone: a click on it, alone or
    // in a group, and a look at its properties reach no row, neither the one freed nor one made
    // since; the group says the ids it did not know. A row of the new layout still acts.
    void anIdFromAnEarlierLayoutReachesNoRow()
    {
        QStringList chosen;
        const auto rows = [&chosen](int rebuild, int count) {
            MenuRows files;
            for (int i = 0; i < count; ++i) {
                const QString name = QString("note-%1-%2.md").arg(rebuild).arg(i);
                files << MenuRow::button(name, [&chosen, name] { chosen << name; });
            }
            return MenuRows{MenuRow::submenu("Vault", files), MenuRow::button("Quit", [] {})};
        };
        QMenu menu;
        MenuRenderer renderer(&menu);
        QSystemTrayIcon tray;
        tray.setIcon(QIcon(QPixmap(22, 22)));
        tray.setContextMenu(&menu);
        renderer.render(rows(0, 3));
        tray.show();
        QVERIFY(!m_host.next("rows").isEmpty());
        QHash<int, QString> labels;
        QStringList shared;
        m_host.send("layout");
        const QList<QJsonObject> earlier = rowsRead(m_host.next("rows").value("rows").toArray(), "note-0-", labels, shared);
        QCOMPARE(earlier.size(), 3);
        // A row more: the level is made anew, and its earlier rows are destroyed.
        renderer.render(rows(1, 4));
        m_host.send("layout");
        const QList<QJsonObject> later = rowsRead(m_host.next("rows").value("rows").toArray(), "note-1-", labels, shared);
        QCOMPARE(later.size(), 4);

        QByteArray ids;
        QJsonArray unknown;
        for (const QJsonObject& row : earlier) {
            ids += " " + QByteArray::number(row.value("id").toInt());
            unknown.append(row.value("id").toInt());
        }
        const QByteArray stale = QByteArray::number(earlier.at(1).value("id").toInt());
        m_host.send("click " + stale);
        QVERIFY(!m_host.next("clicked").isEmpty());
        m_host.send("group" + ids);
        QCOMPARE(m_host.next("group").value("group").toArray(), unknown);
        m_host.send("property " + stale + " label");
        const QJsonObject property = m_host.next("property");
        QVERIFY2(property.value("property").isNull(), QJsonDocument(property).toJson(QJsonDocument::Compact).constData());
        QCOMPARE(property.value("refused").toString(), QString("org.freedesktop.DBus.Error.InvalidArgs"));
        QCoreApplication::processEvents();
        QCOMPARE(chosen, QStringList());

        m_host.send("click " + QByteArray::number(later.at(1).value("id").toInt()));
        QVERIFY(!m_host.next("clicked").isEmpty());
        QTRY_COMPARE(chosen, QStringList{"note-1-1.md"});
        tray.hide();
    }

    // A level whose every row goes still reaches the panel, as one update: with every change but
    // the last held back, the last is the going of its last row.
    void anEmptiedLevelReachesThePanel_data()
    {
        QTest::addColumn<bool>("submenu");
        QTest::newRow("the root") << false;
        QTest::newRow("a submenu") << true;
    }
    void anEmptiedLevelReachesThePanel()
    {
        QFETCH(bool, submenu);
        const MenuRows full{MenuRow::caption("Checked 01:49"), MenuRow::separator(), MenuRow::button("Settings…", [] {}),
            MenuRow::button("Quit", [] {})};
        const auto rows = [&](const MenuRows& level) {
            return submenu ? MenuRows{MenuRow::caption("Captures"), MenuRow::submenu("Today (3)", level)} : level;
        };

        QMenu menu;
        MenuRenderer renderer(&menu);
        QSystemTrayIcon tray;
        tray.setIcon(QIcon(QPixmap(22, 22)));
        tray.setContextMenu(&menu);
        renderer.render(rows(full));
        tray.show();
        const QStringList before = drawn(m_host.next("rows").value("rows").toArray());
        QVERIFY2(before.join(" | ").contains("Quit"), qPrintable(before.join(" | ")));
        m_host.send("changes");
        m_host.next("changes");

        renderer.render(rows({}));
        m_host.send("changes");
        const QJsonObject changes = m_host.next("changes");
        QVERIFY2(changes.value("layoutChanges").toInt() == 1, QJsonDocument(changes).toJson(QJsonDocument::Compact).constData());
        m_host.send("peek");
        const QStringList held = drawn(m_host.next("rows").value("rows").toArray());
        QVERIFY2(!held.join(" | ").contains("Quit") && !held.join(" | ").contains("Checked"), qPrintable(held.join(" | ")));
        if (submenu)
            QCOMPARE(held.value(0), QString("Captures (off)"));
        tray.hide();
    }

private:
    enum class Change { FirstListing, NewNote, RecordingStart, RecordingStop, RecordingSecond };
    enum class Moment { StartUp, RecordingStart, RecordingStop };

    TrayHost m_host;
};

int main(int argc, char** argv)
{
    // Before the application exists, so that Qt's own first look for a panel is on this bus.
    test::PrivateSessionBus bus;
    if (bus.address().isEmpty()) {
        qCritical("no private session bus: dbus-daemon did not start");
        return 1;
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
    QApplication app(argc, argv);
    TrayExportTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tray_export.moc"
