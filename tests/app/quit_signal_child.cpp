// A process that ends on a quit signal as harkwell does, while the settings window holds an edit
// Save refuses and a quit waits on its question: "asking" on standard output says the question is
// on screen. After SIGTERM the process must end by itself: "ended" and whether the window still
// held the edit follow on standard output, and the exit status is what the loop returned.
#include "../settings/SettingsFixture.h"
#include "app/ProcessEnd.h"
#include "platform/signals/QuitSignals.h"
#include "settings/SettingsWindowController.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <cstdio>

using namespace harkwell;

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    int status = 0;
    {
        test::SettingsFixture f;
        SettingsWindowController settings(f.services());
        settings.show();
        auto* days = settings.window()->findChild<QLineEdit*>(QStringLiteral("recentDays"));
        days->selectAll();
        QTest::keyClicks(days, QStringLiteral("-5"));

        QuitSignals quitSignals;
        if (!quitSignals.install())
            return 3;
        QObject::connect(&quitSignals, &QuitSignals::quitRequested, &app, &ProcessEnd::quitOnSignal);

        QTimer looking;
        QObject::connect(&looking, &QTimer::timeout, &app, [&looking] {
            if (!qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                return;
            looking.stop();
            std::puts("asking");
            std::fflush(stdout);
        });
        // The menu's Quit, as the application asks it: the question's loop runs inside this one.
        QTimer::singleShot(0, &app, [&] {
            looking.start(10);
            settings.quitWhenLeft([] { QCoreApplication::quit(); });
        });
        status = app.exec();
        std::printf("ended %s\n", settings.hasUnsavedEdits() ? "with the edit" : "without the edit");
        std::fflush(stdout);
    }
    return status;
}
