#pragma once
// The settings window's frame. Leaving it (Escape, the close button, Cancel) never keeps edits
// out of sight: with none it just closes; with some it asks to save them (offered only when they
// can be saved), throw them away, or stay. Return with Save held back takes the user to the field
// that holds it.

#include <QDialog>
#include <QMessageBox>
#include <QPointer>

#include <functional>

namespace harkwell {

class SettingsView;

class SettingsDialog final : public QDialog {
    Q_OBJECT
public:
    static constexpr char kQuestionTitle[] = "Unsaved Changes";
    static constexpr char kQuestion[] = "Save your changes to the settings?";
    static constexpr char kUnsavableQuestion[] = "Your changes to the settings cannot be saved as they are.";
    // "&" marks each button's access key.
    static constexpr char kSave[] = "&Save";
    static constexpr char kDiscard[] = "&Discard";
    static constexpr char kCancel[] = "&Cancel";
    // Why a quit waiting for the answer did not happen.
    static constexpr char kStayed[] = "you chose to go on editing Settings";
    static constexpr char kNotSaved[] = "the settings could not be saved";

    // What comes of a leave that waits for the answer: `left` once the answer closed the window,
    // `stayed` with the reason when it stays open. Neither runs when the application ends meanwhile.
    // `quits`: harkwell quits once the window has gone, and the question says so.
    struct Leaving {
        std::function<void()> left;
        std::function<void(const QString& reason)> stayed;
        bool quits = false;
    };
    // What leaving without saving does to the edits, for a leave that closes the window and for a quit.
    static constexpr char kClosingDiscards[] = "Closing the window without saving throws them away.";
    static constexpr char kQuittingDiscards[] = "Quitting harkwell without saving throws them away.";

    explicit SettingsDialog(QWidget* parent = nullptr);
    void setView(SettingsView* view) { m_view = view; }

    // Main thread only.
    void reject() override;

    // Whether the question above is on screen, waiting for the user.
    bool isAsking() const { return m_question != nullptr; }
    // Leaves as reject() does, and hands `leaving` the outcome: at once when there is nothing to
    // ask, else once the question (asked now, or the one already up, brought forward) is answered.
    void leave(Leaving leaving);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Tab follows the page's controls as they stand on screen (FocusOrder).
    bool focusNextPrevChild(bool next) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // While asking: brings the question forward; `leaving`, when it says anything, takes the answer.
    void askAgain(Leaving leaving);
    // The question's second line: what leaving does, and what keeps Save back when something does.
    QString consequence(const QString& heldBy) const;

    SettingsView* m_view = nullptr;
    QPointer<QMessageBox> m_question;
    Leaving m_leaving;
};

}  // namespace harkwell
