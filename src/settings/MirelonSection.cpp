/*
 * Shows and drives the pairing of this computer with Mirelon, and edits the service's base URL in
 * the editing copy. Every stateChanged from MirelonAuth rebuilds the state area from nothing:
 * showState empties it, and one of four builders fills it for Idle, Failed, Connected or Pairing.
 * Connect and Try again both go through connectToService, which resolves the address in the copy
 * and marks the field instead of pairing when that address cannot be used. An edit to the base URL
 * re-marks the field at once and cancels a failed pairing.
 */
#include "settings/MirelonSection.h"

#include "foundation/Opening.h"
#include "platform/identity/Identity.h"
#include "platform/paths/Paths.h"
#include "service/MirelonAuth.h"
#include "settings/FormSection.h"
#include "settings/ServiceAddress.h"
#include "settings/SettingsEditingCopy.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace harkwell {

MirelonSection::MirelonSection(SettingsEditingCopy& copy, MirelonAuth& auth, const Opening& opening, QWidget* parent)
    : QWidget(parent), m_copy(copy), m_auth(auth), m_opening(opening)
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* section = new FormSection(QStringLiteral("Mirelon"), this);
    outer->addWidget(section);

    // A fixed container kept for the widget's life; only the widget inside it is replaced from
    // state to state.
    m_stateArea = new QWidget(section);
    m_stateLayout = new QVBoxLayout(m_stateArea);
    m_stateLayout->setContentsMargins(0, 0, 0, 0);
    section->addRow(m_stateArea);

    auto* baseUrl = new QLineEdit(copy.mirelonBaseUrl, section);
    baseUrl->setObjectName(QStringLiteral("mirelonBaseURL"));
    baseUrl->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_baseUrl = baseUrl;
    m_baseUrlReason = FormSection::reason(section);
    m_baseUrlReason->setObjectName(QStringLiteral("mirelonBaseURLReason"));
    connect(baseUrl, &QLineEdit::textEdited, this, [this](const QString& text) {
        m_copy.mirelonBaseUrl = text;
        // The field is marked or cleared on each keystroke from ServiceAddress::problem.
        FormSection::setProblem(m_baseUrl, m_baseUrlReason, ServiceAddress::problem(text));
        // A failure spoke of the address that was tried; with another one typed it says nothing true.
        if (m_auth.state().kind == MirelonAuth::State::Kind::Failed)
            m_auth.cancelPairing();
    });
    section->addRow(QStringLiteral("Base URL:"), baseUrl);
    section->addRow(m_baseUrlReason);
    section->setFooter(footer());

    connect(&m_auth, &MirelonAuth::stateChanged, this, &MirelonSection::showState);
    // Draws whatever state MirelonAuth already holds, which may be Connected or Pairing rather
    // than Idle.
    showState();
}

QString MirelonSection::footer()
{
    // Where the token goes is decided at each write: the keyring when one takes it, else the file.
    return QStringLiteral("Connecting opens Mirelon in your browser, where you are already signed in, and stores a device "
                          "token in your keyring (service ")
           + QString::fromLatin1(identity::kBundleIdentifier)
           + QStringLiteral("), or, where no keyring takes it, in a file only you can read (")
           + Paths::withTilde(Paths::secretsFile())
           + QStringLiteral(") — no account password is kept on this computer. Disconnect removes the token here; to revoke it "
                            "server-side, use the device list in Mirelon. Base URL: leave blank for ")
           + ServiceAddress::defaultBaseUrl().toString() + u'.';
}

void MirelonSection::connectToService()
{
    // A text that is no address pairs with nothing else in its place: the address uploads will use
    // is the one in the field, so the field says what is wrong with it and the pairing waits.
    const std::optional<QUrl> address = ServiceAddress::resolvedBaseUrl(m_copy.mirelonBaseUrl);
    // The mark is set from the same text on every attempt, whether or not pairing goes ahead.
    FormSection::setProblem(m_baseUrl, m_baseUrlReason, ServiceAddress::problem(m_copy.mirelonBaseUrl));
    if (!address) {
        // Focus moves to the field so the user lands on what needs changing; MirelonAuth is not
        // called.
        m_baseUrl->setFocus(Qt::OtherFocusReason);
        return;
    }
    m_auth.connect(*address);
}

void MirelonSection::showState()
{
    // The old content goes before the new is built, so the area holds only one state's widgets at
    // a time.
    dropShownState();
    auto* content = new QWidget(m_stateArea);
    content->setObjectName(QStringLiteral("pairingState"));
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    m_stateLayout->addWidget(content);
    // Shown at once, since it is added to an area that may already be on screen.
    content->show();

    using Kind = MirelonAuth::State::Kind;
    switch (m_auth.state().kind) {
    case Kind::Idle:
        showIdle(content, layout);
        break;
    case Kind::Failed:
        showFailed(content, layout);
        break;
    case Kind::Connected:
        showConnected(content, layout);
        break;
    case Kind::Pairing:
        showPairing(content, layout);
        break;
    }
}

void MirelonSection::dropShownState()
{
    // The area is drawn afresh for every state; a button may be replacing itself, so the old
    // widgets go once the current event is over.
    while (QLayoutItem* item = m_stateLayout->takeAt(0)) {
        QWidget* old = item->widget();
        old->hide();
        old->setParent(nullptr);
        old->deleteLater();
        delete item;
    }
}

void MirelonSection::showIdle(QWidget* content, QVBoxLayout* layout)
{
    auto* connectButton = new QPushButton(QStringLiteral("Connect to Mirelon…"), content);
    connect(connectButton, &QPushButton::clicked, this, &MirelonSection::connectToService);
    layout->addWidget(FormSection::row({connectButton, nullptr}, content));
}

void MirelonSection::showFailed(QWidget* content, QVBoxLayout* layout)
{
    // The text MirelonAuth gives for the failure, in the warning colour.
    auto* message = FormSection::caption(m_auth.state().message, content);
    message->setObjectName(QStringLiteral("pairingMessage"));
    FormSection::setTone(message, FormSection::Tone::Warning);
    layout->addWidget(message);
    auto* again = new QPushButton(QStringLiteral("Try again"), content);
    connect(again, &QPushButton::clicked, this, &MirelonSection::connectToService);
    layout->addWidget(FormSection::row({again, nullptr}, content));
}

void MirelonSection::showConnected(QWidget* content, QVBoxLayout* layout)
{
    const MirelonAuth::State& state = m_auth.state();
    // Created without a parent; addLayout below hands it to `layout`.
    auto* form = new QFormLayout();
    auto* prefix = new QLabel(state.tokenPrefix + QStringLiteral("…"), content);
    prefix->setObjectName(QStringLiteral("tokenPrefix"));
    // Plain text, so a token prefix or scope from the service cannot be read as markup.
    prefix->setTextFormat(Qt::PlainText);
    prefix->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    form->addRow(QStringLiteral("Connected:"), prefix);
    // The scopes row appears only when the state lists any.
    if (!state.scopes.isEmpty()) {
        auto* scopes = new QLabel(state.scopes.join(QStringLiteral(", ")), content);
        scopes->setObjectName(QStringLiteral("scopes"));
        scopes->setTextFormat(Qt::PlainText);
        FormSection::setTone(scopes, FormSection::Tone::Secondary);
        form->addRow(QStringLiteral("Scopes:"), scopes);
    }
    // Which store took the token is decided at each write, so the footer can only say either.
    if (state.place) {
        auto* place = new QLabel(*state.place == SecretStore::Place::Keyring
                                     ? QStringLiteral("your keyring")
                                     : Paths::withTilde(Paths::secretsFile()) + QStringLiteral(", a file only you can read"),
            content);
        place->setObjectName(QStringLiteral("tokenPlace"));
        place->setTextFormat(Qt::PlainText);
        place->setWordWrap(true);
        FormSection::setTone(place, FormSection::Tone::Secondary);
        form->addRow(QStringLiteral("Token kept in:"), place);
    }
    layout->addLayout(form);
    auto* disconnectButton = new QPushButton(QStringLiteral("Disconnect"), content);
    connect(disconnectButton, &QPushButton::clicked, this, [this] { m_auth.disconnect(); });
    layout->addWidget(FormSection::row({disconnectButton, nullptr}, content));
}

void MirelonSection::showPairing(QWidget* content, QVBoxLayout* layout)
{
    const MirelonAuth::State& state = m_auth.state();
    layout->setSpacing(6);
    layout->addWidget(new QLabel(QStringLiteral("Approve this computer in your browser."), content));
    auto* code = new QLabel(state.userCode, content);
    code->setObjectName(QStringLiteral("userCode"));
    code->setTextFormat(Qt::PlainText);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setBold(true);
    // Enlarged from the system fixed font, so 10 pt becomes 14 pt, and set in bold so the code is
    // easy to compare with the page.
    font.setPointSizeF(font.pointSizeF() * 1.4);
    code->setFont(font);
    code->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    auto* copyButton = new QPushButton(QStringLiteral("Copy"), content);
    // The code and the page are copied into the lambdas, so each button keeps the values of the
    // pairing it was built for.
    const QString userCode = state.userCode;
    connect(copyButton, &QPushButton::clicked, this, [userCode] {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(userCode);
    });
    auto* openAgain = new QPushButton(QStringLiteral("Open page again"), content);
    const QUrl page = state.verificationUrl;
    connect(openAgain, &QPushButton::clicked, this, [this, page] { m_opening.openWithoutWaiting(page); });
    layout->addWidget(FormSection::row({code, copyButton, openAgain, nullptr}, content));
    layout->addWidget(FormSection::caption(QStringLiteral("Check the code on the page matches before approving."), content));
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), content);
    // The area is redrawn only if cancelPairing changes the state and stateChanged arrives.
    connect(cancel, &QPushButton::clicked, this, [this] { m_auth.cancelPairing(); });
    layout->addWidget(FormSection::row({cancel, nullptr}, content));
}

}  // namespace harkwell
