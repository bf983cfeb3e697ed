// The migration from Corvale as a program of its own, for a test to kill at any moment of it: the
// launch's run over the home the environment names, with a fake keyring and no Corvale running.
// Says "ready" just before the run starts.

#include "foundation/HarkwellLog.h"
#include "foundation/Settings.h"
#include "onboarding/MigrationFromCorvale.h"
#include "platform/clock/FakeClock.h"
#include "platform/runningapps/FakeRunningApplications.h"
#include "platform/secrets/FakeSecretStore.h"
#include "support/TestKeychain.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    using namespace harkwell;
    QCoreApplication app(argc, argv);
    Settings settings(Settings::fileUrl());
    FakeRunningApplications applications;
    FakeClock clock;
    FakeSecretStore secrets;
    test::TestKeychain keychain(secrets);
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    MigrationFromCorvale::run(settings, applications, clock, *keychain);
    HarkwellLog::waitUntilWritten();
    return 0;
}
