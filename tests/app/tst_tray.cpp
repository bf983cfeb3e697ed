// The application on a real (virtual) display: start-up shows the tray icon with its label, runs the
// launch sequence and installs click handling; the menu opens rendered from its rows; without a
// tray the rows come up in a window that the first start's notice brings back; windows carry the
// title and class the desktop entry expects. The menu and the icons are saved as images next to
// the test for a person to look at.

#include "RecordingServices.h"
#include "app/AppIdentity.h"
#include "app/Brand.h"
#include "app/HarkwellApp.h"
#include "app/MenuBarLabel.h"
#include "app/MenuWindow.h"
#include "platform/notifications/FakeNotifications.h"
#include "platform/schemes/SchemeHandlers.h"
#include "platform/workspace/FakeWorkspace.h"
#include "support/TempHome.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidgetAction>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

using namespace harkwell;

namespace {

QString artifact(const QString& name)
{
    QDir().mkpath(QStringLiteral(HARKWELL_TEST_ARTIFACTS));
    return QStringLiteral(HARKWELL_TEST_ARTIFACTS "/") + name;
}

QStringList actionTexts(const QMenu* menu)
{
    QStringList texts;
    for (const QAction* action : menu->actions()) {
        if (auto* widget = qobject_cast<const QWidgetAction*>(action))
            texts << qobject_cast<QLabel*>(widget->defaultWidget())->text();
        else
            texts << (action->isSeparator() && action->text().isEmpty() ? QStringLiteral("---") : action->text());
    }
    return texts;
}

// A window's properties as the X server holds them, through a connection of the test's own.
class XProperties {
public:
    XProperties() : m_connection(xcb_connect(nullptr, nullptr)) { }
    ~XProperties() { xcb_disconnect(m_connection); }
    bool connected() const { return !xcb_connection_has_error(m_connection); }

    QByteArray read(WId window, const QByteArray& name) const
    {
        const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
            xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 1, name.size(), name.constData()), nullptr),
            &std::free);
        if (!atom)
            return {};
        const std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
            xcb_get_property_reply(m_connection,
                xcb_get_property(m_connection, 0, xcb_window_t(window), atom->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr),
            &std::free);
        if (!reply)
            return {};
        return QByteArray(
            static_cast<const char*>(xcb_get_property_value(reply.get())), xcb_get_property_value_length(reply.get()));
    }

private:
    xcb_connection_t* m_connection;
};

}  // namespace

class TrayTest : public QObject {
    Q_OBJECT
private slots:
    // First: Qt takes a window's class from the application's name when it makes its first window.
    // An X11 window manager matches windows to the desktop entry by their class, and a window's
    // title reads once.
    void windowsReadAsTheDesktopEntrysApplication()
    {
        AppIdentity::apply();
        QWidget window;
        window.setWindowTitle("Harkwell Settings");
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QFile entry(HARKWELL_DESKTOP_ENTRY);
        QVERIFY(entry.open(QIODevice::ReadOnly));
        const QRegularExpressionMatch wmClass
            = QRegularExpression("\nStartupWMClass=([^\n]*)\n").match(QString::fromUtf8(entry.readAll()));
        QVERIFY2(wmClass.hasMatch(), "the desktop entry names no StartupWMClass");

        XProperties x;
        QVERIFY(x.connected());
        // WM_CLASS holds the instance name and the class, each ended by a NUL.
        QTRY_COMPARE(QString::fromUtf8(x.read(window.winId(), "WM_CLASS").split('\0').value(1)), wmClass.captured(1));
        QTRY_COMPARE(QString::fromUtf8(x.read(window.winId(), "_NET_WM_NAME")), QString("Harkwell Settings"));
    }

    void iconsRender()
    {
        for (const auto& [name, content] : {std::pair{"label-count.png", MenuBarLabel::content(false, 0, 12)},
                 std::pair{"label-recording.png", MenuBarLabel::content(true, 3725, 12)}}) {
            const QPixmap pixmap = MenuBarLabel::render(content, 22, 2.0);
            QVERIFY(!pixmap.isNull());
            QVERIFY(pixmap.save(artifact(name)));
        }
        const QImage glyph = Brand::menuBarGlyph(Qt::black, 4.0).toImage();
        QVERIFY(glyph.pixelColor(glyph.width() / 2, glyph.height() - 6).alpha() > 0);  // the base is filled
        QVERIFY(glyph.pixelColor(1, 1).alpha() == 0);
        QVERIFY(glyph.save(artifact("glyph.png")));
    }

    void startsAndShowsMenu()
    {
        test::TempHome home;
        FakeNotifications notifications;
        FakeSchemeHandlers schemes;
        test::RecordingServices services;
        services.watching = true;
        const FakeWorkspace& workspace = services.workspace;

        HarkwellApp app(services, notifications, schemes);
        app.start();
        QCOMPARE(services.calls.mid(0, 4), (QStringList{"updater.start", "migration", "scanner.make", "environmentCheck"}));
        QVERIFY(services.calls.contains("pipeline.start"));

        // Clicks are handled from the start, before the menu was ever opened.
        NotificationRequest request;
        request.payload = {{"filePath", home.make("vault/_inbox")}};
        notifications.click(request);
        QTRY_COMPARE(workspace.opened().size(), 1);
        QCOMPARE(workspace.opened().first(), QUrl::fromLocalFile(home.path() + "/vault/_inbox"));

        QMenu* menu = app.menu();
        menu->popup(QPoint(40, 40));
        QTRY_VERIFY(menu->isVisible());
        QCOMPARE(actionTexts(menu),
            (QStringList{"&Record\u2026", "---", "&Vault", "Captures", "Capture: starting\u2026", "Open capture &log", "---",
                "&Search Vault\u2026", "Re&fresh", "Se&ttings\u2026", "&Welcome && guide\u2026", "&Quit"}));
        QVERIFY(menu->grab().save(artifact("menu.png")));
        menu->close();
    }

    // No panel shows tray icons on this display: the rows come up in a window, and the first start
    // whose notice the desktop takes says once how to bring it back; a click on it does.
    void withoutATrayTheMenuOpensInAWindow()
    {
        test::TempHome home;
        FakeNotifications notifications;
        FakeSchemeHandlers schemes;
        for (const int start : {1, 2, 3}) {
            // No notification service at the first start: the word is owed still.
            notifications.setAddError(start == 1 ? std::optional<QString>("no notification service") : std::nullopt);
            test::RecordingServices services;
            services.watching = true;
            HarkwellApp app(services, notifications, schemes);
            app.start();
            QTRY_VERIFY(app.menuWindow() && app.menuWindow()->isVisible());
            QVERIFY(!app.trayIcon());
            QCOMPARE(notifications.posted().size(), start == 1 ? 0 : 1);  // said once, not repeated
            if (start == 1)
                continue;
            const NotificationRequest notice = notifications.posted().first();
            QCOMPARE(notice.body, QString::fromUtf8(HarkwellApp::kNoTrayNotice));
            app.menuWindow()->close();
            notifications.click(notice);
            QTRY_VERIFY(app.menuWindow()->isVisible());

            MenuWindow* window = app.menuWindow();
            QStringList texts;
            for (const QWidget* row : window->findChildren<QWidget*>()) {
                if (const auto* label = qobject_cast<const QLabel*>(row))
                    texts << label->text();
                else if (const auto* button = qobject_cast<const QPushButton*>(row))
                    texts << button->text();
            }
            for (const char* text :
                {"Captures", "Capture: starting\u2026", "&Vault", "Se&ttings\u2026", "&Welcome && guide\u2026", "&Quit"})
                QVERIFY2(texts.contains(QString::fromUtf8(text)),
                    qPrintable(QString::fromUtf8(text) + " not in " + texts.join(" | ")));
            QPushButton* settings = nullptr;
            for (QPushButton* button : window->findChildren<QPushButton*>())
                if (button->text() == "Se&ttings\u2026")
                    settings = button;
            QVERIFY(settings);
            settings->click();
            QVERIFY(services.calls.contains("settings.show"));

            app.menuWindow()->close();
            app.showMenuWindow();  // a second launch, or harkwell --menu
            QVERIFY(app.menuWindow()->isVisible());
            if (start == 2)
                QVERIFY(window->grab().save(artifact("menu-window.png")));
        }
    }

    void vaultSubmenuShowsTheScannersLists()
    {
        test::TempHome home;
        test::RecordingServices services;
        const QString vault = home.make("workspace/Ivander");
        const QDateTime now = services.clock.now();
        const auto entry = [&](const QString& relative, FileEntry::Source source) {
            FileEntry file;
            file.id = QUuid::createUuid();
            file.setRelativePath(relative);
            file.setFilename(relative.section('/', -1));
            file.setParentFolder(relative.section('/', -2, -2));
            file.creationDate = file.modificationDate = now;
            file.setFullPath(QUrl::fromLocalFile(vault + "/" + relative));
            file.source = source;
            return file;
        };
        services.listers->setVaultFiles(
            {entry("Projects/plan.md", FileEntry::Source::Vault), entry("journal.md", FileEntry::Source::Vault)});
        services.listers->setSpecialFiles(
            FileEntry::Source::Outbox, {entry("_outbox/260115-report/report.pdf", FileEntry::Source::Outbox)});
        services.listers->setSpecialFiles(FileEntry::Source::Inbox, {entry("_inbox/260304-091500.md", FileEntry::Source::Inbox)});
        FakeNotifications notifications;
        FakeSchemeHandlers schemes;
        HarkwellApp app(services, notifications, schemes);
        app.start();
        QTRY_COMPARE(app.scanner()->todayCount(), 2);

        QMenu* menu = app.menu();
        menu->popup(QPoint(40, 40));
        QTRY_VERIFY(menu->isVisible());
        QMenu* vaultMenu = menu->actions().at(2)->menu();
        QVERIFY(vaultMenu);
        vaultMenu->popup(QPoint(240, 60));  // filled as it opens
        QTRY_VERIFY(vaultMenu->isVisible());
        QCOMPARE(actionTexts(vaultMenu).join(" | "),
            (QStringList{"&Today (2)", "&Outbox (1)", "&Inbox (1)", "---", "&Search Vault\u2026"}).join(" | "));
        QMenu* outbox = vaultMenu->actions().at(1)->menu();
        outbox->popup(QPoint(440, 60));
        QCOMPARE(actionTexts(outbox), (QStringList{"report.pdf  \u2014  260115-report", "Mail report.pdf"}));
        outbox->close();
        QVERIFY(vaultMenu->grab().save(artifact("vault-menu.png")));
        menu->close();
    }
};

QTEST_MAIN(TrayTest)
#include "tst_tray.moc"
