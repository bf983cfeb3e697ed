/*
 * A window-modal dialog for creating a vault: it builds its fields, its hidden error line and its
 * buttons, then wires them to its slots. Create passes the trimmed name, the parent folder and the
 * checkbox state to VaultDetector. On success it emits vaultCreated; on failure it shows the
 * reason and stays open. Cancel, Escape and the close button only emit cancelled and leave closing
 * to the owner.
 */
#include "onboarding/CreateVaultSheet.h"

#include "foundation/Contrast.h"
#include "onboarding/VaultDetector.h"
#include "platform/dialogs/FolderChooser.h"
#include "platform/paths/Paths.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace harkwell {

namespace {

// Only blanks the user can type into a one-line field: spaces and tabs.
QString trimBlanks(const QString& text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    // Trims only spaces and tabs at each end: "\t My Vault  " gives "My Vault", and an all-blank
    // name gives an empty string.
    while (start < end && blank(text.at(start)))
        ++start;
    while (end > start && blank(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

}  // namespace

CreateVaultSheet::CreateVaultSheet(FolderChooser& chooser, QWidget* parent) : QDialog(parent), m_chooser(chooser)
{
    setWindowTitle(QStringLiteral("Create a new vault"));
    setWindowModality(Qt::WindowModal);
    // Its usual width, wider where a larger font needs it for the switch's text to stay whole.
    setMinimumWidth(440);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    auto* title = new QLabel(QStringLiteral("Create a new vault"), this);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    layout->addWidget(title);

    // The three builders must run before the connects below, because these set the member pointers
    // that the connects use.
    layout->addLayout(makeFields());

    m_claudeMd = new QCheckBox(QStringLiteral("&Write CLAUDE.md stub for nookwise compatibility"), this);
    m_claudeMd->setChecked(true);
    m_claudeMd->setToolTip(QStringLiteral("Creates a short README at the vault root describing the layout. Opt-in."));
    layout->addWidget(m_claudeMd);

    layout->addWidget(makeErrorLine());
    layout->addLayout(makeButtons());

    connect(m_choose, &QPushButton::clicked, this, &CreateVaultSheet::pickParent);
    connect(m_cancel, &QPushButton::clicked, this, &CreateVaultSheet::cancelled);
    connect(m_create, &QPushButton::clicked, this, &CreateVaultSheet::create);
    connect(m_nameField, &QLineEdit::textChanged, this, &CreateVaultSheet::updateCreateEnabled);
    // Sets the starting state; the default name "MyVault" leaves Create enabled.
    updateCreateEnabled();
}

QFormLayout* CreateVaultSheet::makeFields()
{
    // A placeholder goes once the field holds text, as both do from the start: labels say what
    // each field is for, and their letters reach them.
    auto* fields = new QFormLayout;
    fields->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    auto* parentRow = new QHBoxLayout;
    m_parentField = new QLineEdit(Paths::home() + QStringLiteral("/Documents"), this);
    m_parentField->setPlaceholderText(QStringLiteral("Parent folder"));
    m_choose = new QPushButton(QStringLiteral("C&hoose\u2026"), this);
    // Neither Choose nor Cancel takes Return, so Return reaches the default button, Create.
    m_choose->setAutoDefault(false);
    parentRow->addWidget(m_parentField);
    parentRow->addWidget(m_choose);
    auto* parentLabel = new QLabel(QStringLiteral("&Parent folder:"), this);
    parentLabel->setBuddy(m_parentField);
    fields->addRow(parentLabel, parentRow);
    m_nameField = new QLineEdit(QStringLiteral("MyVault"), this);
    m_nameField->setPlaceholderText(QStringLiteral("Vault name"));
    // A row added with a text label gets that label as the field's buddy, so "&n" focuses the name
    // field.
    fields->addRow(QStringLiteral("Vault &name:"), m_nameField);
    return fields;
}

QLabel* CreateVaultSheet::makeErrorLine()
{
    m_error = new QLabel(this);
    m_error->setWordWrap(true);
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPalette errorPalette = m_error->palette();
    errorPalette.setColor(QPalette::WindowText, Contrast::errorText(errorPalette));
    m_error->setPalette(errorPalette);
    QFont caption = m_error->font();
    // The caption is 85% of the dialog's font size.
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    m_error->setFont(caption);
    m_error->hide();
    return m_error;
}

QHBoxLayout* CreateVaultSheet::makeButtons()
{
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    m_cancel = new QPushButton(QStringLiteral("&Cancel"), this);
    m_cancel->setAutoDefault(false);
    m_create = new QPushButton(QStringLiteral("C&reate"), this);
    m_create->setDefault(true);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_create);
    return buttons;
}

QString CreateVaultSheet::parentDir() const { return m_parentField->text(); }
QString CreateVaultSheet::vaultName() const { return m_nameField->text(); }
bool CreateVaultSheet::writeClaudeMd() const { return m_claudeMd->isChecked(); }
// A hidden line reports no error, even if it still holds text from before.
QString CreateVaultSheet::error() const { return m_error->isHidden() ? QString() : m_error->text(); }

// A name made only of blanks disables Create.
void CreateVaultSheet::updateCreateEnabled() { m_create->setEnabled(!trimBlanks(vaultName()).isEmpty()); }

void CreateVaultSheet::pickParent()
{
    // The field may start with "~"; when the expanded path isn't an existing folder the chooser
    // gets no start folder.
    const QString start = Paths::expandTilde(parentDir());
    const auto chosen = m_chooser.chooseFolder(
        this, FolderPanel{QStringLiteral("Choose"), QString(), QFileInfo(start).isDir() ? start : QString()});
    // A cancelled chooser leaves the field as it was.
    if (chosen)
        m_parentField->setText(*chosen);
}

void CreateVaultSheet::create()
{
    // Return reaches here even while the button is off.
    const QString name = trimBlanks(vaultName());
    if (name.isEmpty())
        return;
    // Only the name is trimmed; the parent folder is passed as typed.
    const auto created = VaultDetector::createNewVault(parentDir(), name, writeClaudeMd());
    if (!created) {
        m_error->setText(created.error().text);
        m_error->show();
        // A window keeps its height when a wrapped line appears in it; grow to the reason's lines.
        adjustSize();
        return;
    }
    // The sheet doesn't close itself here; the receiver of the signal decides.
    emit vaultCreated(*created);
}

void CreateVaultSheet::reject()
{
    // Escape and the close button mean Cancel; the welcome window decides when the sheet goes.
    emit cancelled();
}

}  // namespace harkwell
