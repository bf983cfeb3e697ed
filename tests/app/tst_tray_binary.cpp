// The real binary's tray as a user meets it on a desktop: harkwell started under a virtual X
// display on a session bus of the test's own, its menu read and clicked by the fake panel
// (tests/support/tray_host.py), its notices taken by a real notification service (python3-dbusmock's
// notification daemon), and files handed to the machine's xdg-open on desktop folders that name no
// application. A file the menu cannot open is said where the user looks: the tray has no window,
// so a notice says why.

#include "TrayHost.h"
#include "foundation/InboxWriter.h"
#include "platform/paths/Paths.h"
#include "support/PrivateSessionBus.h"
#include "support/TempHome.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace harkwell;
using namespace harkwell::test;

namespace {

const QString kNotifications = "org.freedesktop.Notifications";

// The machine's file types, and no application for any of them: the desktop's folders of the
// harkwell started here.
struct NoApplications {
    QTemporaryDir dir;
    NoApplications()
    {
        QDir().mkpath(dir.filePath("share/applications"));
        QDir().mkpath(dir.filePath("config"));
        QFile::link("/usr/share/mime", dir.filePath("share/mime"));
    }
};

// A notification service on the bus, whose calls the test reads back.
class NoticeService {
public:
    explicit NoticeService(const QString& busAddress) : m_bus(QDBusConnection::connectToBus(busAddress, "notices"))
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DBUS_SESSION_BUS_ADDRESS", busAddress);
        m_service.setProcessEnvironment(environment);
        m_service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }
    ~NoticeService()
    {
        m_service.terminate();
        m_service.waitForFinished(5000);
        QDBusConnection::disconnectFromBus("notices");
    }
    bool start()
    {
        m_service.start("/usr/bin/python3", {"-m", "dbusmock", "--template", "notification_daemon"});
        return m_service.waitForStarted(10000)
               && QTest::qWaitFor([this] { return m_bus.interface()->isServiceRegistered(kNotifications).value(); }, 20000);
    }
    // The summary and body of every notice posted, in order.
    QList<QStringList> posted()
    {
        QDBusMessage ask = QDBusMessage::createMethodCall(
            kNotifications, "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock", "GetMethodCalls");
        ask << QString("Notify");
        const QDBusMessage reply = m_bus.call(ask);
        QList<QStringList> notices;
        if (reply.type() != QDBusMessage::ReplyMessage)
            return notices;
        const QDBusArgument list = reply.arguments().constFirst().value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            quint64 time = 0;
            QVariantList arguments;
            list.beginStructure();
            list >> time >> arguments;
            list.endStructure();
            if (arguments.size() >= 5)
                notices << QStringList{arguments.at(3).toString(), arguments.at(4).toString()};
        }
        list.endArray();
        return notices;
    }

private:
    QDBusConnection m_bus;
    QProcess m_service;
};

// The id of the first row, at any depth, whose label starts with `label`; -1 when none.
int rowId(const QJsonArray& rows, const QString& label)
{
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        if (row.value("label").toString().startsWith(label))
            return row.value("id").toInt();
        if (const int inside = rowId(row.value("children").toArray(), label); inside >= 0)
            return inside;
    }
    return -1;
}

}  // namespace

class TrayBinaryTest : public QObject {
    Q_OBJECT
private slots:
    // A note in Vault ▸ Inbox, and the capture log, that no application opens: each click says so
    // in a notice, with the file's name and the reason, in the search panel's words.
    void aFileTheMenuCannotOpenIsSaidInANotice()
    {
        QVERIFY2(!QStandardPaths::findExecutable("xdg-open").isEmpty(), "xdg-open (xdg-utils) is needed");
        QVERIFY2(!QStandardPaths::findExecutable("gio").isEmpty(), "gio (GLib's tools) is needed");
        TempHome home;
        const QString vault = home.make("Vault");
        home.writeFile(Paths::settingsFile(), R"({"vaultPath": "~/Vault", "vaultName": "Vault", "additionalPaths": [],
            "refreshInterval": 60, "recentDays": 7, "maxFiles": 500, "includeExtensions": ["md"], "excludeDirs": []})");
        InboxFrontmatter note;
        note.id = "260304-090000";
        note.created = QDateTime::currentDateTimeUtc();
        note.audioPath = InboxWriter::audioRelativePath(note.id);
        note.mirelonJobStatus = QStringLiteral("upload_failed");
        const InboxWriter inbox(vault);
        QVERIFY(inbox.ensureDirectories().has_value());
        QVERIFY(inbox.writeMarkdown(note, QString()).has_value());

        PrivateSessionBus bus;
        QVERIFY2(!bus.address().isEmpty(), "no private session bus (dbus-daemon)");
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
        NoticeService notices(bus.address());
        QVERIFY2(notices.start(), "no notification service (python3-dbusmock)");
        TrayHost panel;
        QVERIFY2(panel.start(), "the fake panel did not start");

        const NoApplications desktop;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_CURRENT_DESKTOP", "GNOME");
        environment.insert("XDG_DATA_DIRS", desktop.dir.filePath("share"));
        environment.insert("XDG_CONFIG_DIRS", desktop.dir.filePath("config"));
        environment.insert("ASAN_OPTIONS", "detect_leaks=0");  // killed at the end, as a logout would
        QProcess harkwell;
        harkwell.setProcessEnvironment(environment);
        harkwell.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        harkwell.setStandardOutputFile(QProcess::nullDevice());
        harkwell.start(HARKWELL_BINARY, {});
        QVERIFY(harkwell.waitForStarted(10000));
        // The icon's first reading, then readings until the inbox's note and the capture section are in.
        QVERIFY(!panel.next("rows", 60000).isEmpty());
        QJsonArray rows;
        QVERIFY(QTest::qWaitFor(
            [&] {
                panel.send("layout");
                rows = panel.next("rows").value("rows").toArray();
                return rowId(rows, note.id) >= 0 && rowId(rows, "Open capture log") >= 0;
            },
            60000));

        const auto clicked = [&](const QString& label, const QString& name) {
            const qsizetype before = notices.posted().size();
            panel.send("click " + QByteArray::number(rowId(rows, label)));
            QVERIFY(!panel.next("clicked").isEmpty());
            QVERIFY2(QTest::qWaitFor([&] { return notices.posted().size() > before; }, 30000), "no notice");
            const QStringList notice = notices.posted().constLast();
            QCOMPARE(notice.value(0), QString("harkwell: Open failed"));
            const QString says = "“" + name + "” couldn’t be opened. No application is set to open ";
            QVERIFY2(notice.value(1).startsWith(says), qPrintable(notice.value(1)));
        };
        clicked(note.id, note.id + ".md");
        if (!QTest::currentTestFailed())
            clicked("Open capture log", "harkwell.log");

        harkwell.kill();
        harkwell.waitForFinished(10000);
    }
};

QTEST_MAIN(TrayBinaryTest)
#include "tst_tray_binary.moc"
