// A process that ends as harkwell does while a keyring thread is blocked: the Keychain items' move
// waits on the Secret Service given on the session bus (one that never answers). "ready" on
// standard output says the move is asked for; a line on standard input ends the process through
// the application's last step. Then, after everything exit destroys, the keyring named by
// HARKWELL_SILENT_KEYRING_PID is killed, so that the blocked call fails at once and the thread goes
// on, and its end is waited for: under AddressSanitizer, a thread using what exit destroyed is caught.
#include "app/ProcessEnd.h"
#include "foundation/HarkwellLog.h"
#include "onboarding/MigrationFromCorvale.h"
#include "platform/secrets/SystemSecretStore.h"
#include "platform/threads/ThreadPool.h"
#include "service/Keychain.h"

#include <QCoreApplication>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>

using namespace harkwell;

namespace {

// Made before every other static object, so destroyed after all of them.
struct AfterEverything {
    ~AfterEverything()
    {
        if (keyringPid <= 0 || !moveEnded)
            return;
        ::kill(keyringPid, SIGKILL);
        (void)moveEnded->wait_for(std::chrono::seconds(60));
    }
    pid_t keyringPid = 0;
    std::shared_future<void>* moveEnded = nullptr;  // never destroyed
};
AfterEverything afterEverything __attribute__((init_priority(101)));

}  // namespace

int main(int argc, char** argv)
{
    afterEverything.keyringPid = pid_t(std::atoi(std::getenv("HARKWELL_SILENT_KEYRING_PID")));
    Keychain* keychain = nullptr;
    {
        QCoreApplication app(argc, argv);
        HarkwellLog::log(QStringLiteral("[harkwell] launch: the keyring's exit test"));  // the log in use, as in the application
        // As the application makes them: never destroyed.
        auto* store = new SystemSecretStore([](const QString& line) { HarkwellLog::log(line); });
        auto* tokenWriter = new ThreadPool;
        tokenWriter->setMaxThreadCount(1);
        auto* keyringReaders = new ThreadPool;
        keyringReaders->setObjectName(QStringLiteral("hw.keyring"));
        keyringReaders->setMaxThreadCount(4);
        keychain = new Keychain(*store, *tokenWriter, *keyringReaders);

        auto* ended = new std::promise<void>;
        afterEverything.moveEnded = new std::shared_future<void>(ended->get_future().share());
        keychain->runOffThread([keychain, ended] {
            MigrationFromCorvale::migrateKeychainItems(*keychain);
            ended->set_value();
        });
        (void)keychain->authorizationHeaderOffThread();
        std::puts("ready");
        std::fflush(stdout);
        char line[16];
        (void)std::fgets(line, sizeof line, stdin);
    }
    return ProcessEnd::finish(0, keychain, nullptr);
}
