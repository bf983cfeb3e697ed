/*
 * Shows the discard question as a window-modal message box on a later event-loop turn, so the
 * caller never blocks. The box deletes itself on close, and its finished signal runs the callback
 * only if Discard was the button clicked.
 */
#include "recording/RecorderUI.h"

#include "foundation/AlertSize.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace harkwell {

void RecorderUI::confirmDiscard(QWidget* window, const QString& message, const QString& detail, std::function<void()> onConfirm)
{
    // Queued on the application object, so the call returns before the alert exists; QPointer
    // notices a window destroyed in between.
    QMetaObject::invokeMethod(
        qApp,
        [window = QPointer<QWidget>(window), parented = window != nullptr, message, detail, onConfirm = std::move(onConfirm)] {
            // The panel it belonged to closed meanwhile: nothing is left to ask about there.
            if (parented && !window)
                return;
            auto* alert
                = new QMessageBox(QMessageBox::Warning, QString::fromLatin1(kTitle), message, QMessageBox::NoButton, window);
            // Frees itself when closed, so nothing else needs to own it.
            alert->setAttribute(Qt::WA_DeleteOnClose);
            alert->setWindowModality(Qt::WindowModal);
            if (!window)
                alert->setWindowFlag(Qt::WindowStaysOnTopHint);
            alert->setInformativeText(detail);
            QPushButton* discard = alert->addButton(QString::fromLatin1(kDiscardButton), QMessageBox::DestructiveRole);
            QPushButton* keep = alert->addButton(QString::fromLatin1(kKeepButton), QMessageBox::RejectRole);
            // With Discard not auto-default and Keep as both default and escape button, Return and
            // Escape both keep the recording.
            discard->setAutoDefault(false);
            alert->setDefaultButton(keep);
            alert->setEscapeButton(keep);
            AlertSize::fitTitle(alert);
            // Connected in the alert's own context, so it goes with the alert. Any close other
            // than clicking Discard leaves onConfirm uncalled.
            QObject::connect(alert, &QMessageBox::finished, alert, [alert, discard, onConfirm] {
                if (alert->clickedButton() == discard && onConfirm)
                    onConfirm();
            });
            // open() returns at once, unlike exec().
            alert->open();
            alert->raise();
            alert->activateWindow();
        },
        Qt::QueuedConnection);
}

}  // namespace harkwell
