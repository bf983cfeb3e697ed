#pragma once
// The settings window's frame. Leaving it (Escape, the close button, Cancel) never keeps edits
// out of sight: with none it just closes; with some it asks to save them, throw them away, or stay.

#include <QDialog>
#include <QMessageBox>
#include <QPointer>

#include <functional>

namespace harkwell {

class SettingsView;

class SettingsDialog final : public QDialog {
    Q_OBJECT
public:
    static constexpr char kQuestion[] = "Save your changes to the settings?";
    // "&" marks each button's access key.
    static constexpr char kSave[] = "&Save";
    static constexpr char kDiscard[] = "&Discard";
    static constexpr char kCancel[] = "&Cancel";

    explicit SettingsDialog(QWidget* parent = nullptr);
    void setView(SettingsView* view) { m_view = view; }

    // Main thread only.
    void reject() override;

    // Whether the question above is on screen, waiting for the user.
    bool isAsking() const { return m_question != nullptr; }
    // While asking: brings the question forward, and runs `then` once the answer has closed the
    // window (saved or thrown away); an answer that keeps the window open drops it.
    void afterAnswer(std::function<void()> then);

private:
    SettingsView* m_view = nullptr;
    QPointer<QMessageBox> m_question;
    std::function<void()> m_afterAnswer;
};

}  // namespace harkwell
