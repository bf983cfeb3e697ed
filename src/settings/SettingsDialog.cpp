#include "settings/SettingsDialog.h"

#include "foundation/AlertSize.h"
#include "platform/activation/ModalPlacement.h"
#include "platform/activation/WindowForward.h"
#include "platform/threads/MainThread.h"
#include "settings/FocusOrder.h"
#include "settings/SettingsView.h"

#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTimer>

namespace harkwell {

SettingsDialog::SettingsDialog(QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) { }

bool SettingsDialog::focusNextPrevChild(bool next)
{
    // Ordered when asked: the page shown now, as its rows stand now.
    if (m_view)
        if (auto* scroll = qobject_cast<QScrollArea*>(m_view->tabs()->currentWidget()); scroll && scroll->widget())
            FocusOrder::followScreen(scroll->widget());
    return QDialog::focusNextPrevChild(next);
}

void SettingsDialog::reject()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (!m_view || !m_view->hasEdits()) {
        QDialog::reject();
        return;
    }
    // Asked once: a second leave (the close button, a quit) while the question is up must neither
    // ask again nor take an answer for the user.
    if (m_question) {
        askAgain({});
        return;
    }
    // Save is offered only where it can work: a refused field would keep the window open with the
    // question gone, and a quit waiting on the answer with it.
    const QString heldBy = m_view->whySaveWaits();
    // A title of its own: KWin numbers a second window of the same title ("harkwell Settings <2>").
    QMessageBox question(QMessageBox::Question, QString::fromLatin1(kQuestionTitle),
        QString::fromLatin1(heldBy.isEmpty() ? kQuestion : kUnsavableQuestion), QMessageBox::NoButton, this);
    m_question = &question;
    question.setWindowModality(Qt::WindowModal);
    ModalPlacement::keepOverParent(question);
    question.setInformativeText(consequence(heldBy));
    QPushButton* save = nullptr;
    if (heldBy.isEmpty())
        save = question.addButton(QString::fromLatin1(kSave), QMessageBox::AcceptRole);
    QPushButton* discard = question.addButton(QString::fromLatin1(kDiscard), QMessageBox::DestructiveRole);
    QPushButton* cancel = question.addButton(QString::fromLatin1(kCancel), QMessageBox::RejectRole);
    question.setDefaultButton(save ? save : cancel);
    question.setEscapeButton(cancel);
    // Cancel, or the question's close button, goes back to the window, which asks for the keys
    // while the question still holds them: once it has gone, none of our windows has them to give,
    // and KWin hands them to the window that was active before the question, which is another
    // application's when the quit came from there.
    connect(&question, &QMessageBox::buttonClicked, this, [this, cancel](const QAbstractButton* answer) {
        if (answer == cancel)
            WindowForward::bringForward(*this);
    });
    question.installEventFilter(this);
    AlertSize::fitTitle(&question);
    question.exec();
    m_question = nullptr;
    Leaving leaving = std::exchange(m_leaving, {});
    const QAbstractButton* answer = question.clickedButton();
    // No button: the application is ending (a logout's SIGTERM ends every loop), and nothing is to
    // follow the question.
    if (!answer)
        return;
    QString stayed;
    if (save && answer == save) {
        m_view->save();
        // A file that could not be written stays on screen with its reason.
        if (!m_view->saved())
            stayed = QString::fromLatin1(kNotSaved);
    } else if (answer == discard) {
        m_view->discardEdits();
    } else {
        stayed = QString::fromLatin1(kStayed);
    }
    if (!stayed.isEmpty()) {
        if (leaving.stayed)
            leaving.stayed(stayed);
        return;
    }
    QDialog::reject();
    // After this leave has unwound: `left` may quit, which closes windows.
    if (leaving.left)
        QTimer::singleShot(0, this, std::move(leaving.left));
}

void SettingsDialog::leave(Leaving leaving)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (m_question) {
        askAgain(std::move(leaving));
        return;
    }
    if (!m_view || !m_view->hasEdits()) {
        QDialog::reject();
        if (leaving.left)
            leaving.left();
        return;
    }
    m_leaving = std::move(leaving);
    reject();
}

QString SettingsDialog::consequence(const QString& heldBy) const
{
    if (!heldBy.isEmpty())
        return heldBy + QStringLiteral("\n\nMend it to save them, or throw them away.");
    return QString::fromLatin1(m_leaving.quits ? kQuittingDiscards : kClosingDiscards);
}

void SettingsDialog::askAgain(Leaving leaving)
{
    if (leaving.left || leaving.stayed) {
        m_leaving = std::move(leaving);
        // A quit that came while the question was up for the close: the answer now decides the quit.
        if (m_view)
            m_question->setInformativeText(consequence(m_view->whySaveWaits()));
    }
    show();
    raise();
    m_question->raise();
    m_question->activateWindow();
}

bool SettingsDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_question && event->type() == QEvent::Close)
        WindowForward::bringForward(*this);
    return QDialog::eventFilter(watched, event);
}

void SettingsDialog::keyPressEvent(QKeyEvent* event)
{
    // The dialog would let a held-back Save swallow Return; the user is taken to the reason instead.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const bool plain
        = event->modifiers() == Qt::NoModifier || (event->modifiers() == Qt::KeypadModifier && event->key() == Qt::Key_Enter);
    if (enter && plain && m_view && !m_view->saveButton()->isEnabled()) {
        m_view->save();
        return;
    }
    QDialog::keyPressEvent(event);
}

}  // namespace harkwell
