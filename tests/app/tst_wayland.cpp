// The application on a Wayland desktop: a headless weston of the test's own, Qt's Wayland
// platform, no tray. Start-up puts the menu's rows in a window, and the compositor shows it.

#include "RecordingServices.h"
#include "app/HarkwellApp.h"
#include "app/MenuWindow.h"
#include "platform/activation/WindowForward.h"
#include "platform/notifications/FakeNotifications.h"
#include "platform/schemes/SchemeHandlers.h"
#include "support/TempHome.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

using namespace harkwell;

namespace {

// Counts the times a widget is hidden.
class Hides : public QObject {
public:
    explicit Hides(QWidget& widget) { widget.installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Hide)
            ++count;
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

class WaylandTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY2(QGuiApplication::platformName().startsWith("wayland"), qPrintable(QGuiApplication::platformName()));
    }

    void theMenuWindowOpens()
    {
        test::TempHome home;
        FakeNotifications notifications;
        FakeSchemeHandlers schemes;
        test::RecordingServices services;
        services.watching = true;
        HarkwellApp app(services, notifications, schemes);
        app.start();
        QTRY_VERIFY(app.menuWindow() && app.menuWindow()->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(app.menuWindow()->windowHandle() && app.menuWindow()->windowHandle()->isExposed(), 10000);
        QVERIFY(!app.trayIcon());
    }

    // A window asked for while a question of its own is up is raised where it stands: shown afresh
    // it would be unmapped under its question, which the compositor then shows apart from it, or
    // behind. Without a question up, a window on screen is shown afresh.
    void aWindowAskedForWhileItsQuestionIsUpStaysMapped_data()
    {
        QTest::addColumn<bool>("question");
        QTest::newRow("its question up") << true;
        QTest::newRow("no question") << false;
    }
    void aWindowAskedForWhileItsQuestionIsUpStaysMapped()
    {
        QFETCH(bool, question);
        QWidget window;
        window.resize(320, 200);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QMessageBox asking(QMessageBox::Question, QStringLiteral("Settings"), QStringLiteral("Discard the changes?"),
            QMessageBox::Discard | QMessageBox::Cancel, &window);
        asking.setWindowModality(Qt::WindowModal);
        if (question) {
            asking.open();
            QTRY_COMPARE(QApplication::activeModalWidget(), &asking);
        }
        Hides hides(window);
        WindowForward::bringForward(window);
        QCOMPARE(hides.count, question ? 0 : 1);
        QVERIFY(window.isVisible());
        QCOMPARE(asking.isVisible(), question);
    }
};

int main(int argc, char** argv)
{
    // A compositor of our own, reached through a runtime folder of our own.
    QTemporaryDir runtime;
    if (!runtime.isValid() || !QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return 1;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_RUNTIME_DIR", runtime.path());
    QProcess weston;
    weston.setProcessEnvironment(environment);
    weston.setProcessChannelMode(QProcess::MergedChannels);
    weston.start("weston", {"--backend=headless-backend.so", "--socket=wayland-harkwell", "--idle-time=0", "--no-config"});
    if (!weston.waitForStarted(10000)) {
        qCritical("weston did not start (the weston package)");
        return 1;
    }
    // The socket is there once weston has said it is up.
    const QString socket = runtime.path() + "/wayland-harkwell";
    while (!QFileInfo::exists(socket) && weston.waitForReadyRead(10000))
        weston.readAll();
    if (!QFileInfo::exists(socket)) {
        qCritical("weston made no Wayland socket: %s", weston.readAll().constData());
        return 1;
    }
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    qputenv("WAYLAND_DISPLAY", "wayland-harkwell");
    qputenv("QT_QPA_PLATFORM", "wayland");
    qunsetenv("DISPLAY");
    // The menu is drawn in software into shared memory; left to choose, Qt's Wayland platform loads
    // its EGL buffer integration all the same, which on a machine without a GPU is Mesa's software
    // driver. That driver leaks at load and is unloaded before the leak check runs, so the leak
    // cannot be named in a suppression: the test asks for an integration that does not exist, and
    // Qt loads none.
    qputenv("QT_WAYLAND_CLIENT_BUFFER_INTEGRATION", "none");
    int status = 0;
    {
        QApplication application(argc, argv);
        WaylandTest test;
        status = QTest::qExec(&test, argc, argv);
    }
    weston.terminate();
    weston.waitForFinished(5000);
    return status;
}

#include "tst_wayland.moc"
