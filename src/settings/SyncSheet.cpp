/*
 * A window-modal dialog showing a sync's progress. Each setProgress call empties the content area
 * and rebuilds it for the progress kind: gathering, working, finished or failed, with no progress
 * counted as gathering. It then relabels the single button and refits the height. The button emits
 * cancelRequested while the sync runs and doneRequested once it has ended, and closing the window
 * goes through that same button.
 */
#include "settings/SyncSheet.h"

#include "settings/FormSection.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace harkwell {

namespace {

QLabel* bold(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

}  // namespace

SyncSheet::SyncSheet(QWidget* parent) : QDialog(parent)
{
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("Sync from Mirelon"));
    // A window of its own starts from the application's palette, not its parent's: the sheet takes
    // the settings window's, so that its bar shows the same accent.
    if (parent)
        setPalette(parent->palette());
    setFixedWidth(420);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);
    layout->addWidget(bold(QStringLiteral("Sync from Mirelon"), this));
    m_content = new QWidget(this);
    m_contentLayout = new QVBoxLayout(m_content);
    m_contentLayout->setContentsMargins(0, 0, 0, 0);
    m_contentLayout->setSpacing(8);
    layout->addWidget(m_content);
    m_button = new QPushButton(this);
    // m_ended is set by setProgress, so one click means Cancel or Close depending on the last
    // state shown.
    connect(m_button, &QPushButton::clicked, this, [this] { m_ended ? emit doneRequested() : emit cancelRequested(); });
    layout->addWidget(FormSection::row({nullptr, m_button}, this));
    // Starts in the gathering state, which also sets m_ended to false and labels the button
    // Cancel.
    setProgress(std::nullopt);
}

// The dialog does not close itself here: Escape and the close box only emit the button's signal,
// and whoever handles it decides what happens next.
void SyncSheet::reject() { m_button->click(); }

void SyncSheet::setProgress(const std::optional<BackfillSync::Progress>& progress)
{
    // Deletes each widget along with its layout item, so the previous state's labels and bars do
    // not pile up under the new ones.
    while (QLayoutItem* item = m_contentLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    using Kind = BackfillSync::Progress::Kind;
    const Kind kind = progress ? progress->kind : Kind::Gathering;
    switch (kind) {
    case Kind::Gathering:
        showGathering();
        break;
    case Kind::Working:
        showWorking(*progress);
        break;
    case Kind::Finished:
        showFinished(*progress);
        break;
    case Kind::Failed:
        showFailed(*progress);
        break;
    }
    // Only the ended states make the button the default, so Return closes a finished sheet but
    // never cancels a running sync.
    m_ended = kind == Kind::Finished || kind == Kind::Failed;
    m_button->setText(m_ended ? QStringLiteral("Close") : QStringLiteral("Cancel"));
    m_button->setDefault(m_ended);
    m_button->setAutoDefault(m_ended);
    // As tall as what it says: at one fixed height the short states left a band above the button.
    layout()->activate();
    // Height-for-width comes into play with word-wrapped captions, whose height depends on the
    // fixed 420-pixel width.
    setFixedHeight(layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width()) : layout()->totalSizeHint().height());
}

void SyncSheet::add(QWidget* widget)
{
    m_contentLayout->addWidget(widget);
    widget->show();
}

void SyncSheet::showGathering()
{
    auto* busy = new QProgressBar(m_content);
    busy->setRange(0, 0);
    add(busy);
    auto* text = new QLabel(QStringLiteral("Listing your Mirelon sources…"), m_content);
    FormSection::setTone(text, FormSection::Tone::Secondary);
    add(text);
}

void SyncSheet::showWorking(const BackfillSync::Progress& progress)
{
    // A total below 1 means there is nothing to sync, so a message takes the place of a bar that
    // would have an empty range.
    if (progress.total < 1) {
        auto* text = new QLabel(QStringLiteral("Nothing to sync — your vault is already up to date."), m_content);
        FormSection::setTone(text, FormSection::Tone::Secondary);
        add(text);
    } else {
        auto* bar = new QProgressBar(m_content);
        bar->setRange(0, progress.total);
        // done is clamped so the bar stays in range: 12 done of 10 shows a full bar, while the
        // label still reads "12 of 10".
        bar->setValue(std::min(progress.done, progress.total));
        add(bar);
        add(new QLabel(QStringLiteral("%1 of %2 synced").arg(progress.done).arg(progress.total), m_content));
    }
    if (!progress.current || progress.current->isEmpty())
        return;
    auto* line = FormSection::caption(QString(), m_content);
    line->setWordWrap(false);
    // 380 is the sheet's 420 pixels less the two 20-pixel margins, so a long name is shortened in
    // the middle and never widens the fixed sheet.
    line->setText(line->fontMetrics().elidedText(QStringLiteral("Current: ") + *progress.current, Qt::ElideMiddle, 380));
    add(line);
}

void SyncSheet::showFinished(const BackfillSync::Progress& progress)
{
    add(bold(QStringLiteral("Done."), m_content));
    add(new QLabel(QStringLiteral("Synced: %1").arg(progress.succeeded), m_content));
    add(new QLabel(QStringLiteral("Already in vault (skipped): %1").arg(progress.skipped), m_content));
    if (progress.failed >= 1) {
        auto* failed = new QLabel(QStringLiteral("Failed: %1").arg(progress.failed), m_content);
        FormSection::setTone(failed, FormSection::Tone::Warning);
        add(failed);
    }
}

void SyncSheet::showFailed(const BackfillSync::Progress& progress)
{
    auto* title = bold(QStringLiteral("Sync failed"), m_content);
    FormSection::setTone(title, FormSection::Tone::Error);
    add(title);
    // With no error the caption is left empty; the text is made selectable so the reason can be
    // copied.
    auto* reason = FormSection::caption(progress.error ? progress.error->text() : QString(), m_content);
    reason->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    add(reason);
}

}  // namespace harkwell
