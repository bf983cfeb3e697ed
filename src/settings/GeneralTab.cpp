/*
 * Builds the General tab as four FormSections stacked in one column: help links, the vault's path
 * and name, the version with a note on updates, and the login switch. The vault path and name are
 * written into the SettingsEditingCopy as they are typed, so the copy must outlive the tab. Each
 * path edit is checked through FolderCheck, whose answered signal comes back to showVaultAnswer.
 * The login switch acts at once through SettingsServices and is then redrawn from what the service
 * reports.
 */
#include "settings/GeneralTab.h"

#include "foundation/Opening.h"
#include "platform/identity/Identity.h"
#include "platform/paths/Paths.h"
#include "settings/AppUpdater.h"
#include "settings/FormSection.h"
#include "settings/SettingsEditingCopy.h"
#include "settings/SettingsServices.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace harkwell {

namespace {

// When the service supplies no link function, the URL is identity::kLinkRoot followed directly by
// `fallback`, joined as plain text with nothing inserted between them.
QUrl linkOr(const std::function<QUrl()>& link, const char* fallback)
{
    return link ? link() : QUrl(QString::fromLatin1(identity::kLinkRoot) + QString::fromLatin1(fallback));
}

QPushButton* linkButton(const QString& text, const QUrl& url, const Opening& opening, QWidget* parent)
{
    QPushButton* button = FormSection::linkButton(text, parent);
    // The lambda holds `opening` by reference, so that Opening must outlive the button; the URL is
    // captured by value.
    QObject::connect(button, &QPushButton::clicked, button, [url, &opening] { opening.openWithoutWaiting(url); });
    return button;
}

}  // namespace

QString GeneralTab::appVersion()
{
    // Each part is checked on its own: an empty kVersion with a build of 42 gives "? (42)", and
    // both empty give "? (?)".
    const QString version = QString::fromLatin1(identity::kVersion);
    const QString build = QString::fromLatin1(identity::kBuildNumber);
    return QStringLiteral("%1 (%2)").arg(
        version.isEmpty() ? QStringLiteral("?") : version, build.isEmpty() ? QStringLiteral("?") : build);
}

QString GeneralTab::updateFooter(const QUrl& productPage)
{
    // Only the host of the product page is named, not its path.
    return QStringLiteral("New versions come from ") + productPage.host()
           + QStringLiteral(" through the package harkwell was installed from; harkwell itself fetches none.");
}

GeneralTab::GeneralTab(SettingsEditingCopy& copy, const SettingsServices& services, QWidget* parent)
    : QWidget(parent), m_services(services)
{
    auto* layout = new QVBoxLayout(this);
    const QUrl productPage = linkOr(services.app.productPage, "en/mac/");
    const QUrl setupGuide = linkOr(services.app.setupGuide, "en/onboarding/");

    auto* help = new FormSection(QStringLiteral("Help"), this);
    help->addRow(
        linkButton(QStringLiteral("harkwell for Linux on ") + productPage.host(), productPage, *m_services.opening, help));
    help->addRow(linkButton(QStringLiteral("Setup guide, step by step"), setupGuide, *m_services.opening, help));
    help->setFooter(QStringLiteral(
        "What harkwell does, how to install, connect to Mirelon (Settings > Captures > Connect to Mirelon…: approve "
        "in the browser, no password is stored) and record, and the current download. Welcome & guide… in the menu "
        "explains the menu and the vault."));
    layout->addWidget(help);

    auto* vault = new FormSection(QStringLiteral("Vault"), this);
    // The field starts from the copy's value and is not checked here; only textEdited, which user
    // typing emits and programmatic changes do not, reaches checkVault.
    auto* vaultPath = new QLineEdit(copy.vaultPath, vault);
    vaultPath->setObjectName(QStringLiteral("vaultPath"));
    m_vaultPath = vaultPath;
    m_vaultReason = FormSection::reason(vault);
    m_vaultReason->setObjectName(QStringLiteral("vaultPathReason"));
    m_createVault = new QPushButton(QStringLiteral("Create Folder"), vault);
    // Kept from becoming the dialog's default button when it has focus, and hidden until an answer
    // says the folder is missing or could not be made.
    m_createVault->setAutoDefault(false);
    m_createVault->hide();
    m_folders = new FolderCheck(*services.files, this);
    connect(m_folders, &FolderCheck::answered, this, &GeneralTab::showVaultAnswer);
    connect(vaultPath, &QLineEdit::textEdited, this, [this, &copy](const QString& text) {
        copy.vaultPath = text;
        checkVault(text);
    });
    connect(m_createVault, &QPushButton::clicked, this, [this] {
        // Disabled and marked pending until FolderCheck answers, so the press cannot be repeated
        // while a creation is under way. The path is expanded the same way showVaultAnswer expands
        // the field, so the answer to the creation is not dropped as stale.
        m_createVault->setEnabled(false);
        FormSection::setPending(m_vaultPath, true);
        m_folders->create(Paths::expandTilde(m_vaultPath->text()));
    });
    vault->addRow(QStringLiteral("Vault path:"), vaultPath);
    vault->addRow(FormSection::row({m_vaultReason, m_createVault}, vault));
    auto* vaultName = new QLineEdit(copy.vaultName, vault);
    vaultName->setObjectName(QStringLiteral("vaultName"));
    connect(vaultName, &QLineEdit::textEdited, this, [&copy](const QString& text) { copy.vaultName = text; });
    vault->addRow(QStringLiteral("Vault name:"), vaultName);
    vault->setFooter(QStringLiteral("The Obsidian vault harkwell reads frontmatter from and writes capture stubs into."));
    layout->addWidget(vault);

    auto* updates = new FormSection(QStringLiteral("Updates"), this);
    auto* version = new QLabel(appVersion(), updates);
    version->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    updates->addRow(QStringLiteral("Version:"), version);
    // No update feed is fetched here: the package manager brings new versions.
    updates->setFooter(updateFooter(productPage));
    layout->addWidget(updates);

    auto* startup = new FormSection(QStringLiteral("Startup"), this);
    m_loginSwitch = new QCheckBox(QStringLiteral("Start harkwell at login"), startup);
    // An absent launchAtLogin function reads as off.
    m_loginSwitch->setChecked(services.app.launchAtLogin && services.app.launchAtLogin());
    // The switch shows what the system reports after each attempt, not what was asked for.
    connect(m_loginSwitch, &QCheckBox::clicked, this, &GeneralTab::setLaunchAtLogin);
    startup->addRow(m_loginSwitch);
    m_loginError = FormSection::caption(QString(), startup);
    m_loginError->setObjectName(QStringLiteral("loginItemError"));
    FormSection::setTone(m_loginError, FormSection::Tone::Error);
    m_loginError->hide();
    startup->addRow(m_loginError);
    startup->setFooter(
        QStringLiteral("Takes effect immediately. Needed on a computer that captures from watched folders: nothing is "
                       "captured while harkwell is not running."));
    layout->addWidget(startup);
    layout->addStretch(1);
}

void GeneralTab::checkVault(const QString& text)
{
    m_createVault->hide();
    const QString trimmed = text.trimmed();
    const QString path = Paths::expandTilde(text);
    // Two cases need no disk: blank text, or text that is not absolute after tilde expansion;
    // "notes/vault", for example, gets the full-path message. Pending is cleared so an answer
    // still on its way cannot keep Save held, and such an answer is dropped anyway because its
    // path no longer matches the field.
    if (trimmed.isEmpty() || !QDir::isAbsolutePath(path)) {
        FormSection::setPending(m_vaultPath, false);
        FormSection::setProblem(m_vaultPath, m_vaultReason,
            trimmed.isEmpty() ? QStringLiteral("Give the vault's folder.")
                              : QStringLiteral("Give the folder's full path, starting with / or ~."));
        return;
    }
    // The old reason is cleared while the check runs, so the field shows no stale problem and
    // pending alone holds Save.
    FormSection::setProblem(m_vaultPath, m_vaultReason, std::nullopt);
    FormSection::setPending(m_vaultPath, true);
    m_folders->check(path);
}

void GeneralTab::showVaultAnswer(const QString& path, FolderCheck::Answer answer, const QString& reason)
{
    // An answer about a path the field no longer holds is old news.
    if (path != Paths::expandTilde(m_vaultPath->text()))
        return;
    FormSection::setPending(m_vaultPath, false);
    // Re-enabled for every answer, including the one to a creation, though it stays visible only
    // for Missing or NotCreated.
    m_createVault->setEnabled(true);
    // Folder leaves this empty, which clears the mark and the reason.
    std::optional<QString> problem;
    switch (answer) {
    case FolderCheck::Answer::Folder:
        break;
    case FolderCheck::Answer::Missing:
        problem = QStringLiteral("There is no folder at this path.");
        break;
    case FolderCheck::Answer::NotAFolder:
        problem = QStringLiteral("This is a file, not a folder.");
        break;
    case FolderCheck::Answer::NotCreated:
        problem = QStringLiteral("Could not create the folder: %1").arg(reason);
        break;
    case FolderCheck::Answer::NotWritable:
        // Capture stubs and transcripts are written there.
        problem = QStringLiteral("harkwell cannot write in this folder: %1.").arg(reason);
        break;
    case FolderCheck::Answer::NotAnswering:
        problem = reason.isEmpty() ? QStringLiteral("This folder's disk is not answering.")
                                   : QStringLiteral("harkwell cannot look at this folder: %1.").arg(reason);
        break;
    }
    FormSection::setProblem(m_vaultPath, m_vaultReason, problem);
    // Offered when there is no folder yet, and again after a failed creation so it can be retried;
    // a file at the path or an unwritable folder gets no such offer.
    m_createVault->setVisible(answer == FolderCheck::Answer::Missing || answer == FolderCheck::Answer::NotCreated);
}

void GeneralTab::setLaunchAtLogin(bool on)
{
    const std::optional<QString> error
        = m_services.app.setLaunchAtLogin ? m_services.app.setLaunchAtLogin(on) : std::optional<QString>();
    m_loginError->setText(error.value_or(QString()));
    m_loginError->setVisible(error.has_value());
    // Blocks the switch's signals while it is set back to the reported state, so the correction is
    // not taken as a change by anything listening to the switch.
    const QSignalBlocker quiet(m_loginSwitch);
    m_loginSwitch->setChecked(m_services.app.launchAtLogin && m_services.app.launchAtLogin());
}

}  // namespace harkwell
