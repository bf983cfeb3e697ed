#include "settings/SettingsDialog.h"

#include "foundation/AlertSize.h"
#include "platform/threads/MainThread.h"
#include "settings/SettingsView.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace harkwell {

SettingsDialog::SettingsDialog(QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) { }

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
        afterAnswer({});
        return;
    }
    QMessageBox question(QMessageBox::Question, windowTitle(), QString::fromLatin1(kQuestion), QMessageBox::NoButton, this);
    m_question = &question;
    question.setWindowModality(Qt::WindowModal);
    question.setInformativeText(QStringLiteral("Closing the window without saving throws them away."));
    QPushButton* save = question.addButton(QString::fromLatin1(kSave), QMessageBox::AcceptRole);
    QPushButton* discard = question.addButton(QString::fromLatin1(kDiscard), QMessageBox::DestructiveRole);
    QPushButton* cancel = question.addButton(QString::fromLatin1(kCancel), QMessageBox::RejectRole);
    question.setDefaultButton(save);
    question.setEscapeButton(cancel);
    AlertSize::fitTitle(&question);
    question.exec();
    m_question = nullptr;
    std::function<void()> then = std::exchange(m_afterAnswer, {});
    if (question.clickedButton() == save) {
        m_view->save();
        // A file that could not be written stays on screen with its reason.
        if (!m_view->saved())
            return;
    } else if (question.clickedButton() == discard) {
        m_view->discardEdits();
    } else {
        return;
    }
    QDialog::reject();
    // After this leave has unwound: `then` may quit, which closes windows.
    if (then)
        QTimer::singleShot(0, this, std::move(then));
}

void SettingsDialog::afterAnswer(std::function<void()> then)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (!m_question)
        return;
    if (then)
        m_afterAnswer = std::move(then);
    show();
    raise();
    m_question->raise();
    m_question->activateWindow();
}

}  // namespace harkwell
