// Device pairing against the fake service: each way a pairing ends, what it stores, what it opens,
// and that cancelling leaves no pairing running. The fake clock carries every poll interval.

#include "platform/clock/FakeClock.h"
#include "platform/secrets/FakeSecretStore.h"
#include "platform/workspace/FakeWorkspace.h"
#include "service/Keychain.h"
#include "service/MirelonAuth.h"
#include "support/FakeMirelonService.h"
#include "support/TempHome.h"
#include "support/TestKeychain.h"
#include "support/TestOpening.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace harkwell;
using namespace harkwell::test;
using namespace std::chrono_literals;

using Kind = MirelonAuth::State::Kind;

namespace {
// Reads the token straight from the fake store under the app's service name and the token account,
// without going through the Keychain, so a test sees what actually landed there; nullopt means
// nothing is stored.
std::optional<QByteArray> storedToken(const FakeSecretStore& store)
{
    return store.item("app.harkwell.Harkwell", "mirelon_device_token");
}

// `state` once the store has said where the token is: the fake keeps it in the keyring.
MirelonAuth::State inKeyring(MirelonAuth::State state)
{
    // MirelonAuth reports where the token lives only after the store answers, so a test expecting
    // the final connected state must set the place; the fake store always answers Keyring.
    state.place = SecretStore::Place::Keyring;
    return state;
}
}  // namespace

// Each test gets a fresh set of fakes from init(). The auth object is wired to the fake clock, a
// real network session aimed at the fake service, the keychain over the fake store, and an opener
// that records URLs in the fake workspace.
class MirelonAuthTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<FakeSecretStore> m_secrets;
    std::unique_ptr<TestKeychain> m_keychain;
    // The first dereference goes through the unique_ptr and the second through TestKeychain's own
    // operator, which yields the Keychain it wraps.
    Keychain& keychain() { return **m_keychain; }
    std::unique_ptr<FakeMirelonService> m_service;
    std::unique_ptr<FakeClock> m_clock;
    std::unique_ptr<QNetworkAccessManager> m_session;
    std::unique_ptr<FakeWorkspace> m_workspace;
    std::unique_ptr<TestOpening> m_opening;
    std::unique_ptr<MirelonAuth> m_auth;
    // Counts calls of the callback handed to MirelonAuth. Tests expect 1 after an approved pairing
    // and 0 after a failure, a denial or a disconnect.
    int m_resumed = 0;

    // Connects and waits until the pairing has ended (or reached `until`).
    void pairUntilSettled(Kind until = Kind::Failed)
    {
        m_auth->connect(m_service->baseUrl());
        // Only Connected or `until` ends the wait. A pairing that drops back to Idle therefore
        // fails the test after 5 s, so cancel and disconnect tests drive connect() themselves.
        QTRY_VERIFY_WITH_TIMEOUT(m_auth->state().kind == Kind::Connected || m_auth->state().kind == until, 5000);
    }

private slots:
    void init()
    {
        m_home = std::make_unique<TempHome>();
        m_secrets = std::make_unique<FakeSecretStore>();
        m_keychain = std::make_unique<TestKeychain>(*m_secrets);
        m_service = std::make_unique<FakeMirelonService>();
        m_clock = std::make_unique<FakeClock>();
        // With auto-advance on, sleeps asked of the fake clock finish without the test moving it,
        // so 5 s poll intervals cost no real time. Tests that must catch a pairing asleep turn
        // this off and advance by hand.
        m_clock->setAutoAdvance(true);
        m_session = std::make_unique<QNetworkAccessManager>();
        m_workspace = std::make_unique<FakeWorkspace>();
        m_resumed = 0;
        m_opening = std::make_unique<TestOpening>(*m_workspace);
        // The lambda is the resume callback, which runs only when a pairing has stored its token.
        m_auth = std::make_unique<MirelonAuth>(*m_clock, *m_session, keychain(), *m_opening, [this] { ++m_resumed; });
    }
    void cleanup()
    {
        // The auth object goes first because it holds references to the opening, the keychain and
        // the network session; the service is reset before the opener and the store it may still
        // be talking to.
        m_auth.reset();
        m_service.reset();
        m_opening.reset();
        m_keychain.reset();
        m_secrets.reset();
        m_home.reset();
    }

    void approvalStoresTheTokenThenResumes()
    {
        // Two pending answers before approval give three polls. With the init request that makes 4
        // requests in total, and one 5 s sleep before each poll gives {5s, 5s, 5s}.
        m_service->setPairingPendingPolls(2);
        m_service->setPairingToken("hwdt_0123456789abcdef");
        QList<Kind> seen;
        QObject::connect(
            m_auth.get(), &MirelonAuth::stateChanged, this, [&](const MirelonAuth::State& state) { seen.append(state.kind); });
        pairUntilSettled();

        // Connected at once, and then where the token is kept.
        QTRY_COMPARE(m_auth->state(), inKeyring(MirelonAuth::State::connected("hwdt_0123456", {"kb:read", "kb:write"})));
        // Idle comes first because connect() resets the state. Connected appears twice: once the
        // moment the token is stored, and again once the store has said where it is kept.
        QCOMPARE(seen, (QList<Kind>{Kind::Idle, Kind::Pairing, Kind::Connected, Kind::Connected}));
        QCOMPARE(storedToken(*m_secrets), std::optional<QByteArray>("hwdt_0123456789abcdef"));
        QCOMPARE(m_resumed, 1);
        // QTRY because opening the browser may finish after the pairing itself. The URL is the
        // fake service's default verification page.
        QTRY_COMPARE(m_workspace->opened(), QList<QUrl>{QUrl("https://mirelon.example/activate")});
        QCOMPARE(m_clock->requestedSleeps(), (QList<std::chrono::milliseconds>{5s, 5s, 5s}));

        const auto requests = m_service->requests();
        QCOMPARE(requests.size(), 4);
        QCOMPARE(requests[0].rawPath, "/api/v1/auth/devices/init");
        const QJsonObject initBody = QJsonDocument::fromJson(requests[0].body).object();
        // The init body names the client type, a device name ending in " (harkwell)", and the
        // scopes requested.
        QCOMPARE(initBody.value("client_type").toString(), "harkwell-mac");
        QVERIFY(initBody.value("name").toString().endsWith(" (harkwell)"));
        QCOMPARE(initBody.value("scopes").toArray(), (QJsonArray{"kb:read", "kb:write"}));
        // Pairing requests carry no Authorization or X-Client-Type header, unlike the client's
        // requests, which carry both.
        for (const RecordedRequest& request : requests) {
            QCOMPARE(request.method, "POST");
            QCOMPARE(request.header("Content-Type"), "application/json");
            QVERIFY(!request.hasHeader("Authorization"));
            QVERIFY(!request.hasHeader("X-Client-Type"));
        }
        QCOMPARE(requests[1].rawPath, "/api/v1/auth/devices/token");
        // The poll body holds nothing but the device code the fake issued; the first pairing of a
        // test gets "dc-1".
        QCOMPARE(QJsonDocument::fromJson(requests[1].body).object(), (QJsonObject{{"device_code", "dc-1"}}));
    }

    void pairingEndsWithItsMessage_data()
    {
        QTest::addColumn<QByteArray>("pollAnswer");
        QTest::addColumn<QString>("message");
        // Status words are matched exactly: "Approved" with a capital letter is an unexpected
        // status even with a token. An approval whose token is missing or empty fails the same
        // way, and a body without a status is a decode error.
        QTest::newRow("denied") << QByteArray(R"({"status":"denied"})") << "Pairing was denied in the browser.";
        QTest::newRow("expired") << QByteArray(R"({"status":"expired"})") << "Pairing expired. Click Connect to try again.";
        QTest::newRow("letter case") << QByteArray(R"({"status":"Approved","token":"t"})")
                                     << "Unexpected pairing status: Approved";
        QTest::newRow("no token") << QByteArray(R"({"status":"approved"})")
                                  << "Mirelon approved the pairing but returned no token.";
        QTest::newRow("empty token") << QByteArray(R"({"status":"approved","token":""})")
                                     << "Mirelon approved the pairing but returned no token.";
        QTest::newRow("undecodable") << QByteArray(R"({"token":"t"})") << "Mirelon's answer could not be read: status: missing.";
    }
    void pairingEndsWithItsMessage()
    {
        QFETCH(QByteArray, pollAnswer);
        QFETCH(QString, message);
        // An earlier token is seeded so the test can show that a failed pairing neither overwrites
        // nor deletes it.
        m_secrets->write("app.harkwell.Harkwell", "mirelon_device_token", "earlier");
        // This replaces the fake's poll answer with a single scripted reply, so the first poll
        // ends the pairing.
        m_service->script("POST", "auth/devices/token", {FakeReply{200, pollAnswer}});
        pairUntilSettled();
        QCOMPARE(m_auth->state(), MirelonAuth::State::failed(message));
        QCOMPARE(storedToken(*m_secrets), std::optional<QByteArray>("earlier"));  // a failed pairing keeps the old token
        QCOMPARE(m_resumed, 0);
    }

    void approvalWithoutScopesOrALongToken()
    {
        m_service->script("POST", "auth/devices/token", {FakeReply{200, R"({"status":"approved","token":"short"})"}});
        pairUntilSettled();
        // With no scopes in the answer, the state has an empty scope list. A token shorter than 12
        // characters is shown whole.
        QTRY_COMPARE(m_auth->state(), inKeyring(MirelonAuth::State::connected("short", {})));
    }

    void aTokenThatCannotBeStoredIsNotUsed()
    {
        // No pending answers: the very first poll approves, and the write of its token then fails.
        m_service->setPairingPendingPolls(0);
        m_secrets->setFailWrites(true);
        pairUntilSettled();
        QCOMPARE(
            m_auth->state(), MirelonAuth::State::failed("Could not save the token to the keyring. Pairing must be repeated."));
        // The token could not be stored, so the state is Failed and the resume callback never
        // runs.
        QCOMPARE(m_resumed, 0);
    }

    void theIntervalIsAtLeastOneSecond_data()
    {
        QTest::addColumn<int>("interval");
        // A zero or negative interval from the service is raised to one second rather than used as
        // given.
        QTest::newRow("zero") << 0;
        QTest::newRow("negative") << -3;
    }
    void theIntervalIsAtLeastOneSecond()
    {
        QFETCH(int, interval);
        // The second argument is the pairing's lifetime in seconds; 600 leaves room for every
        // poll.
        m_service->setPairingTiming(interval, 600);
        m_service->setPairingPendingPolls(3);
        pairUntilSettled();
        QCOMPARE(m_auth->state().kind, Kind::Connected);
        // Three pending answers mean four polls, each after a one-second sleep: {1s, 1s, 1s, 1s}.
        QCOMPARE(m_clock->requestedSleeps(), (QList<std::chrono::milliseconds>{1s, 1s, 1s, 1s}));
    }

    void theLocalDeadlineEndsPollingWithoutAPoll()
    {
        // With a lifetime of 0 the deadline has already passed when the first 5 s sleep ends, so
        // the pairing expires without a single poll.
        m_service->setPairingTiming(5, 0);
        pairUntilSettled();
        QCOMPARE(m_auth->state(), MirelonAuth::State::failed("Pairing expired. Click Connect to try again."));
        QCOMPARE(m_service->requests("POST", "auth/devices/token").size(), 0);

        m_service->setPairingTiming(5, 12);  // polls at 5 s and 10 s, then the deadline at 15 s
        m_service->setPairingPendingPolls(100);
        pairUntilSettled();
        QCOMPARE(m_auth->state(), MirelonAuth::State::failed("Pairing expired. Click Connect to try again."));
        // With a 12 s lifetime the polls at 5 s and 10 s go out; the wake at 15 s is past the
        // deadline, so there is no third poll even though the fake would keep answering pending.
        QCOMPARE(m_service->requests("POST", "auth/devices/token").size(), 2);
    }

    void httpFailuresShowStatusAndBody_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        // The body is cut to 200 characters: 300 'e' bytes show as 200 'e'.
        QTest::newRow("long body") << QByteArray(300, 'e') << "Mirelon returned HTTP 500. " + QString(200, 'e');
        // A body that is not UTF-8 leaves only the status part of the message.
        QTest::newRow("not UTF-8") << QByteArray("\xff\xfe", 2) << "Mirelon returned HTTP 500. ";
        // 250 'é' are 500 UTF-8 bytes, yet the message keeps 200 of them, so the cut counts
        // characters rather than bytes.
        QTest::newRow("characters, not bytes")
            << QString(250, QChar(0x00e9)).toUtf8() << "Mirelon returned HTTP 500. " + QString(200, QChar(0x00e9));
    }
    void httpFailuresShowStatusAndBody()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        m_service->script("POST", "auth/devices/init", {FakeReply{500, body}});
        pairUntilSettled();
        QCOMPARE(m_auth->state(), MirelonAuth::State::failed(message));
        // A failed init opens no page in the browser.
        QVERIFY(m_workspace->opened().isEmpty());

        // The init script held one reply, so the second pairing's init is answered normally and
        // the failure now comes from the poll, with the poll's body in the message.
        m_service->script("POST", "auth/devices/token", {FakeReply{500, "poll broke"}});
        pairUntilSettled();
        QCOMPARE(m_auth->state(), MirelonAuth::State::failed("Mirelon returned HTTP 500. poll broke"));
    }

    void onlyAWebPageIsOpened_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("usable");
        QTest::newRow("https") << "https://mirelon.example/activate?code=AB" << true;
        QTest::newRow("http to loopback") << "http://127.0.0.1:8080/activate" << true;
        QTest::newRow("http to localhost") << "http://localhost/activate" << true;
        QTest::newRow("http elsewhere") << "http://mirelon.example/activate" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("program") << "/usr/bin/xterm" << false;
        QTest::newRow("not a URL") << "https://exa mple.com/%zz" << false;
        QTest::newRow("empty") << "" << false;
    }
    void onlyAWebPageIsOpened()
    {
        QFETCH(QString, url);
        QFETCH(bool, usable);
        m_service->setVerificationUrl(url);
        m_service->setPairingPendingPolls(0);
        pairUntilSettled();
        if (usable) {
            QCOMPARE(m_auth->state().kind, Kind::Connected);
            QTRY_COMPARE(m_workspace->opened(), QList<QUrl>{QUrl(url)});
        } else {
            QCOMPARE(m_auth->state(), MirelonAuth::State::failed("Mirelon returned an unusable verification URL."));
            QVERIFY(m_workspace->opened().isEmpty());
            // A refused URL stops the pairing before any poll is sent.
            QCOMPARE(m_service->requests("POST", "auth/devices/token").size(), 0);
        }
    }

    void connectingAgainReplacesTheRunningPairing()
    {
        // Auto-advance is off so the first pairing stays parked in its sleep before the poll.
        m_clock->setAutoAdvance(false);
        m_service->setPairingPendingPolls(0);
        m_auth->connect(m_service->baseUrl());
        QTRY_COMPARE_WITH_TIMEOUT(m_clock->pendingSleepers(), 1, 5000);  // first pairing sleeps before its poll
        // The fake hands out numbered user codes, so "ABCD-0001" is the first pairing's code and
        // "ABCD-0002" the second's.
        QCOMPARE(m_auth->state().userCode, "ABCD-0001");

        m_auth->connect(m_service->baseUrl());
        // A second connect() drops the running pairing at once: the state is Idle before the new
        // init is answered.
        QCOMPARE(m_auth->state().kind, Kind::Idle);
        QTRY_COMPARE_WITH_TIMEOUT(m_auth->state().userCode, QString("ABCD-0002"), 5000);
        // Two sleepers: the replaced pairing is still asleep alongside the new one. Advancing 5 s
        // below wakes both.
        QTRY_COMPARE_WITH_TIMEOUT(m_clock->pendingSleepers(), 2, 5000);
        m_clock->setAutoAdvance(true);
        m_clock->advance(5s);
        QTRY_COMPARE_WITH_TIMEOUT(m_auth->state().kind, Kind::Connected, 5000);

        const auto polls = m_service->requests("POST", "auth/devices/token");
        // One poll in all, and it carries the second pairing's code, so the replaced pairing woke
        // and ended without polling.
        QCOMPARE(polls.size(), 1);
        QCOMPARE(QJsonDocument::fromJson(polls.first().body).object().value("device_code").toString(), "dc-2");
        QCOMPARE(m_resumed, 1);
    }

    void disconnectStopsPairingAndForgetsTheToken()
    {
        m_secrets->write("app.harkwell.Harkwell", "mirelon_device_token", "earlier-token-value");
        // Reading an already stored token shows Connected with its first 12 characters
        // ("earlier-toke") and no scopes. The resume callback is not called for this.
        m_auth->refreshConnectedState();
        QTRY_COMPARE_WITH_TIMEOUT(m_auth->state(), inKeyring(MirelonAuth::State::connected("earlier-toke", {})), 5000);

        m_clock->setAutoAdvance(false);
        m_auth->connect(m_service->baseUrl());
        QTRY_COMPARE_WITH_TIMEOUT(m_clock->pendingSleepers(), 1, 5000);
        // Disconnect while the new pairing sleeps: the state is Idle and the poll task is gone
        // before the call returns.
        m_auth->disconnect();
        QCOMPARE(m_auth->state().kind, Kind::Idle);
        QVERIFY(!m_auth->hasPollTask());
        // The token is removed asynchronously, so the test waits for the store to empty.
        QTRY_COMPARE_WITH_TIMEOUT(storedToken(*m_secrets), std::nullopt, 5000);

        m_clock->advance(5s);  // the old pairing wakes and must end without polling
        // No sleeper left means the woken old pairing has finished.
        QTRY_COMPARE_WITH_TIMEOUT(m_clock->pendingSleepers(), 0, 5000);
        m_service->setPairingOutcome("denied");
        m_service->setPairingPendingPolls(0);
        m_clock->setAutoAdvance(true);
        // The old pairing had no poll left to send, so the only poll is the new pairing's "dc-2".
        // A denied outcome keeps the resume count at 0.
        pairUntilSettled();  // a later pairing's requests come after anything the old one sent
        const auto polls = m_service->requests("POST", "auth/devices/token");
        QCOMPARE(polls.size(), 1);
        QCOMPARE(QJsonDocument::fromJson(polls.first().body).object().value("device_code").toString(), "dc-2");
        QCOMPARE(m_resumed, 0);
    }

    // Forgetting the token may wait on the keyring's unlock prompt: that wait is a worker's, the menu
    // says "not paired" at once, and a pairing that ends while the removal still waits keeps its token.
    void disconnectLeavesTheKeyringToAWorkerInOrder()
    {
        // The token is written through the keychain so its in-memory paired flag is set, not just
        // the store.
        QVERIFY(keychain().write("mirelon_device_token", QString("earlier-token-value"), Keychain::deviceTokenService()));
        QVERIFY(keychain().isPaired());
        // Every store write now takes 300 ms, which holds the removal that disconnect starts.
        m_secrets->setWriteDelay(300ms);
        // Writes made before this point are excluded; only those after it must be on the worker.
        const qsizetype earlierWrites = m_secrets->writeThreads().size();
        m_service->setPairingPendingPolls(0);
        m_service->setPairingToken("hwdt_after_disconnect");

        m_auth->disconnect();
        QCOMPARE(m_auth->state().kind, Kind::Idle);
        // The paired flag turns false at once, even though the removal is still waiting on the
        // slow store.
        QVERIFY(!keychain().isPaired());
        pairUntilSettled();
        QCOMPARE(m_auth->state().kind, Kind::Connected);

        // The token's removal and write, each with its scopes', all on the token's worker.
        QVERIFY(keychain().finishTokenWrites(std::chrono::seconds(10)));
        // At least four writes follow: removing the token and its scopes, then writing both again.
        // None of them ran on the test's thread.
        QVERIFY(m_secrets->writeThreads().size() >= earlierWrites + 4);
        QVERIFY(!m_secrets->writeThreads().mid(earlierWrites).contains(QThread::currentThread()));
        // The new token survives, so its write ran after the earlier removal and was not undone by
        // it.
        QCOMPARE(storedToken(*m_secrets), std::optional<QByteArray>("hwdt_after_disconnect"));
        // Scopes are stored under their own account, joined by a space.
        QCOMPARE(m_secrets->item("app.harkwell.Harkwell", Keychain::kDeviceScopesAccount),
            std::optional<QByteArray>("kb:read kb:write"));
        QVERIFY(keychain().isPaired());
    }

    // The settings window asks what is stored as it opens: the paired flag in memory answers at once
    // and the token's first characters follow from a read off the main thread, whose loop keeps
    // turning however long the keyring takes.
    void aSlowKeyringNeverHoldsTheMainThread()
    {
        QVERIFY(keychain().write("mirelon_device_token", QString("earlier-token-value"), Keychain::deviceTokenService()));
        // Each read from the store now takes 1.5 s.
        m_secrets->setReadDelay(1500ms);
        QElapsedTimer elapsed;
        elapsed.start();
        qint64 last = 0;
        qint64 worstGap = 0;
        int beats = 0;
        QTimer beat;
        // A 10 ms heartbeat records the longest gap between ticks; a blocked main loop would show
        // as a gap near the read delay.
        QObject::connect(&beat, &QTimer::timeout, [&] {
            worstGap = std::max(worstGap, elapsed.elapsed() - last);
            last = elapsed.elapsed();
            ++beats;
        });
        beat.start(10);

        m_auth->refreshConnectedState();
        // Connected comes at once from the in-memory paired flag, checked without waiting; the
        // token's first characters follow when the slow read returns.
        QCOMPARE(m_auth->state().kind, Kind::Connected);
        QTRY_COMPARE_WITH_TIMEOUT(m_auth->state(), inKeyring(MirelonAuth::State::connected("earlier-toke", {})), 10000);
        const int seen = beats;
        // Waiting for one more tick makes a stall right at the end show up in worstGap too.
        QTRY_VERIFY(beats > seen);  // the loop has turned since, whatever held it
        QVERIFY2(worstGap < 1000, qPrintable(QString("the loop stood still for %1 ms").arg(worstGap)));
    }

    void cancellingShowsWhatIsStored()
    {
        m_clock->setAutoAdvance(false);
        m_auth->connect(m_service->baseUrl());
        QTRY_COMPARE_WITH_TIMEOUT(m_auth->state().kind, Kind::Pairing, 5000);
        // Cancelling mid-pairing returns to Idle straight away and leaves no poll task behind.
        m_auth->cancelPairing();
        QCOMPARE(m_auth->state().kind, Kind::Idle);
        QVERIFY(!m_auth->hasPollTask());
    }
};

// The test runs under a core application, with no GUI.
QTEST_GUILESS_MAIN(MirelonAuthTest)
#include "tst_mirelon_auth.moc"
