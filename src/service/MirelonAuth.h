#pragma once
// Pairs this computer with a Mirelon account by the device-code flow: asks for a user code, opens
// the verification page in the browser, polls until the user approves or refuses or the code
// expires, then stores the device token and resumes the captures that waited for it. The settings
// window owns one and shows its state.

#include "platform/secrets/SecretStore.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace harkwell {

class Clock;
namespace PairingAnswers {
struct Init;
struct Poll;
}  // namespace PairingAnswers
class Keychain;
class Opening;

class MirelonAuth final : public QObject {
    Q_OBJECT
public:
    struct State {
        enum class Kind { Pairing, Connected, Failed, Idle };
        Kind kind = Kind::Idle;
        // Pairing
        QString userCode;
        QUrl verificationUrl;
        QDateTime expiresAt;
        // Connected
        QString tokenPrefix;
        QStringList scopes;
        std::optional<SecretStore::Place> place;  // where the token is kept, once the store has said
        // Failed
        QString message;

        static State pairing(QString userCode, QUrl verificationUrl, QDateTime expiresAt);
        static State connected(QString tokenPrefix, QStringList scopes);
        static State failed(QString message);
        static State idle();
        bool operator==(const State&) const = default;
    };

    using ResumeHook = std::function<void()>;

    // `resume` runs after a pairing stored its token (the pipeline resumes unfinished captures).
    // The verification page opens through `opening`, in the user's browser. The token goes to `keychain`.
    MirelonAuth(Clock& clock, QNetworkAccessManager& session, Keychain& keychain, const Opening& opening, ResumeHook resume = {},
        QObject* parent = nullptr);
    // Stops a pairing under way: nothing of it outlives the object.
    ~MirelonAuth() override;

    const State& state() const { return m_state; }
    // A pairing task has been started and not cleared (it may have ended already).
    bool hasPollTask() const { return m_run != nullptr; }

    // Cancels a pairing under way, shows idle, and starts a new pairing against `baseUrl`.
    void connect(const QUrl& baseUrl);
    // Cancels a pairing under way, deletes the stored token, shows idle.
    void disconnect();
    // Connected when a token is stored, else idle, whatever stood before: at once from the paired
    // flag in memory, then with the token's first characters from the store, read off the main
    // thread (a locked keyring can keep a read waiting). A read that ends after the state moved on
    // (a pairing started, a disconnect) changes nothing.
    void refreshConnectedState();
    // The settings window's cancel: stops the pairing, then shows what the store holds.
    void cancelPairing();

    static constexpr int kTokenPrefixLength = 12;

signals:
    // Every assignment of the state, also of an equal one.
    void stateChanged(const harkwell::MirelonAuth::State& state);

private:
    struct Run;
    void setState(State state);
    void cancelRun();
    static QCoro::Task<> pair(QPointer<MirelonAuth> self, std::shared_ptr<Run> run, QUrl baseUrl);
    static QCoro::Task<> readConnectedState(QPointer<MirelonAuth> self, quint64 stateVersion);
    // Adds where the token is kept to the connected state, unless the state changed meanwhile.
    static QCoro::Task<> readTokenPlace(QPointer<MirelonAuth> self, quint64 stateVersion);
    // Shows the code and opens the browser; returns when the code expires, or none after failing.
    std::optional<QDateTime> showCode(const PairingAnswers::Init& init);
    void tokenSaved(bool saved, const PairingAnswers::Poll& poll);

    Clock& m_clock;
    QNetworkAccessManager& m_session;
    Keychain& m_keychain;
    const Opening& m_opening;
    ResumeHook m_resume;
    State m_state;
    quint64 m_stateVersion = 0;  // counts every assignment of the state
    std::shared_ptr<Run> m_run;
};

}  // namespace harkwell
