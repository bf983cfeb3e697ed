// The application on a Wayland desktop: a weston of the test's own, Qt's Wayland
// platform, no tray. Start-up puts the menu's rows in a window, and the compositor shows it.

#include "RecordingServices.h"
#include "app/HarkwellApp.h"
#include "app/MenuWindow.h"
#include "platform/activation/WindowForward.h"
#include "platform/activation/WindowSystemCatchUp.h"
#include "platform/notifications/FakeNotifications.h"
#include "platform/schemes/SchemeHandlers.h"
#include "support/TempHome.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <atomic>
#include <chrono>
#include <thread>

#include <csignal>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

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

std::atomic<int> parkedReaders{0};
std::atomic<bool> readersReleased{false};

void parkReader(int)
{
    ++parkedReaders;
    while (!readersReleased.load()) {
        timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
    }
    --parkedReaders;
}

// Holds Qt's threads that read the compositor's socket, as a stopped process holds them, so what
// the compositor says stays unread; releaseSoon() lets them go half a second later, from a thread
// of its own, since the main thread may by then be waiting on their read.
class HeldWaylandReaders {
public:
    HeldWaylandReaders()
    {
        struct sigaction action = {};
        action.sa_handler = parkReader;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR2, &action, &m_previous);
        readersReleased = false;
        int readers = 0;
        for (const QFileInfo& task : QDir(QStringLiteral("/proc/self/task")).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile name(task.filePath() + QStringLiteral("/comm"));
            if (name.open(QIODevice::ReadOnly) && name.readAll().startsWith("WaylandEventThr")) {
                syscall(SYS_tgkill, getpid(), task.fileName().toInt(), SIGUSR2);
                ++readers;
            }
        }
        m_readers = readers;
        while (parkedReaders.load() < readers)
            std::this_thread::yield();
    }
    ~HeldWaylandReaders()
    {
        readersReleased = true;
        if (m_releaser.joinable())
            m_releaser.join();
        while (parkedReaders.load() > 0)
            std::this_thread::yield();
        sigaction(SIGUSR2, &m_previous, nullptr);
    }
    void releaseSoon()
    {
        m_releaser = std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            readersReleased = true;
        });
    }
    int readers() const { return m_readers; }

private:
    struct sigaction m_previous = {};
    std::thread m_releaser;
    int m_readers = 0;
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

    // Another application takes the focus while the process is held up, and the main thread runs
    // before Qt's threads have read what the compositor said meanwhile. Qt learns of a focus
    // change from the answer to a round trip of its own, asked when it reads the change, so the
    // catch-up must wait for that answer too.
    void aFocusLostWhileTheProcessWasHeldUpIsHeard_data()
    {
        QTest::addColumn<bool>("settled");
        QTest::newRow("focus long held") << true;
        // Held up at once, before Qt settled the focus it was given: both changes settle in the
        // catch-up, the later after the earlier.
        QTest::newRow("focus just given") << false;
    }
    void aFocusLostWhileTheProcessWasHeldUpIsHeard()
    {
        QFETCH(bool, settled);
        QWidget window;
        window.resize(320, 200);
        window.show();
        if (settled)
            QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), &window, 10000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(window.isActiveWindow(), 10000);  // the compositor's word is enough here
        HeldWaylandReaders held;
        QVERIFY(held.readers() > 0);
        QProcess other;
        other.start(FOCUS_TAKER, QStringList());
        QVERIFY2(other.waitForReadyRead(20000), other.readAllStandardError().constData());
        QCOMPARE(other.readAllStandardOutput(), QByteArray("active\n"));
        held.releaseSoon();
        QVERIFY(window.isActiveWindow());
        WindowSystemCatchUp::hearPending();
        QVERIFY(!window.isActiveWindow());
        other.terminate();
        QVERIFY(other.waitForFinished(10000));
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
    // Drawn into a window of the virtual X server the test runs on: weston's headless output has
    // no seat, so no window of it is ever given the keyboard, and which one is active is the point
    // of a test here.
    weston.start("weston", {"--backend=x11-backend.so", "--use-pixman", "--width=1280", "--height=800",
                               "--socket=wayland-harkwell", "--idle-time=0", "--no-config"});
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
