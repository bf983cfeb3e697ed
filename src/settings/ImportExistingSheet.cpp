/*
 * Builds a window-modal dialog that sends the Voice Memos recordings already on disk, optionally
 * only those from a chosen date on. Each change to the checkbox or the date lists the recordings
 * again through CaptureImport and shows the count, with Send disabled at zero. Send closes the
 * dialog as accepted and emits sendRequested with the cutoff, or with none to send everything.
 */
#include "settings/ImportExistingSheet.h"

#include "capture/CaptureImport.h"
#include "settings/FormSection.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace harkwell {

namespace {

void addIntroduction(QVBoxLayout* layout, QDialog* sheet)
{
    auto* title = new QLabel(QStringLiteral("Send recordings already in Voice Memos"), sheet);
    QFont font = title->font();
    font.setBold(true);
    title->setFont(font);
    layout->addWidget(title);
    auto* text = new QLabel(
        QStringLiteral("harkwell sends only what is recorded after it starts watching. This sends the recordings that "
                       "were already there: each is copied into the vault, uploaded and transcribed. Recordings Mirelon "
                       "already has are not transcribed again, and transcripts already in the vault are kept."),
        sheet);
    text->setWordWrap(true);
    FormSection::setTone(text, FormSection::Tone::Secondary);
    // A window's height is not worked out from its wrapped texts: the explanation asks for all
    // its lines at the sheet's fixed width itself.
    const QMargins margins = layout->contentsMargins();
    text->setMinimumHeight(text->heightForWidth(ImportExistingSheet::kWidth - margins.left() - margins.right()));
    layout->addWidget(text);
}

}  // namespace

ImportExistingSheet::ImportExistingSheet(const QDateTime& now, FileSystem& files, QWidget* parent)
    : QDialog(parent), m_files(files)
{
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("Send recordings already in Voice Memos"));
    setFixedWidth(kWidth);
    const QDateTime local = now.toLocalTime();
    // Qt clamps to the month's last valid day, so 31 March gives the end of February; an invalid
    // result falls back to now.
    const QDateTime monthBack = local.addMonths(-1);
    m_from = monthBack.isValid() ? monthBack : local;

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);
    addIntroduction(layout, this);

    m_onlyFrom = new QCheckBox(QStringLiteral("Only recordings from"), this);
    m_onlyFrom->setChecked(true);
    layout->addWidget(m_onlyFrom);
    m_date = new QDateEdit(m_from.date(), this);
    m_date->setObjectName(QStringLiteral("from"));
    m_date->setCalendarPopup(true);
    layout->addWidget(m_date);
    m_count = FormSection::caption(QString(), this);
    m_count->setObjectName(QStringLiteral("count"));
    layout->addWidget(m_count);

    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    m_send = new QPushButton(QStringLiteral("Send"), this);
    m_send->setDefault(true);
    connect(m_send, &QPushButton::clicked, this, [this] {
        // The cutoff is read from the checkbox and the date first; then the dialog is accepted,
        // and only then does the request go out with that value.
        const std::optional<QDateTime> from = since();
        accept();
        emit sendRequested(from);
    });
    layout->addWidget(FormSection::row({nullptr, cancel, m_send}, this));

    connect(m_onlyFrom, &QCheckBox::toggled, this, [this](bool on) {
        // Unchecking greys the date out; since() then returns no cutoff, and the count covers
        // every recording.
        m_date->setEnabled(on);
        recount();
    });
    connect(m_date, &QDateEdit::dateChanged, this, [this](QDate date) {
        // Only the date is replaced, so the cutoff keeps the time of day of `now`: opened at 15:30
        // and set to 5 March, the sheet counts from 5 March 15:30.
        m_from.setDate(date);
        recount();
    });
    recount();
}

std::optional<QDateTime> ImportExistingSheet::since() const
{
    return m_onlyFrom->isChecked() ? std::optional<QDateTime>(m_from) : std::nullopt;
}

int ImportExistingSheet::count() const
{
    const auto recordings = CaptureImport::voiceMemosRecordings(since(), m_files);
    // No listing at all counts as zero, which leaves Send disabled.
    return recordings ? static_cast<int>(recordings->names.size()) : 0;
}

QString ImportExistingSheet::countLine(int count)
{
    // A count of 1 gives "1 recording will be sent"; 0 or 2 take the plural.
    return QStringLiteral("%1 recording%2 will be sent, one at a time.")
        .arg(count)
        .arg(count == 1 ? QString() : QStringLiteral("s"));
}

void ImportExistingSheet::recount()
{
    // Listed afresh each time: recordings come and go while the sheet is open.
    const int recordings = count();
    m_count->setText(countLine(recordings));
    m_send->setEnabled(recordings != 0);
}

}  // namespace harkwell
