#pragma once
// The "Notify" tab: which capture events the user hears of (saved with the window), whether the
// desktop lets harkwell notify at all, and a test notification that acts at once and says how it went.

#include <QWidget>

class QLabel;

namespace harkwell {

struct SettingsEditingCopy;
class TranscriptNotifier;

class NotifyTab final : public QWidget {
    Q_OBJECT
public:
    NotifyTab(SettingsEditingCopy& copy, TranscriptNotifier& notifier, QWidget* parent = nullptr);

    // Asks the notifier again; runs each time the tab comes on screen.
    void refreshPermission();
    void sendTest();

    static constexpr char kShownByTheDesktop[] = "Shown by the desktop's notification service";
    static constexpr char kTestSent[] = "Test notification sent.";
    // After a test no service showed: the row no longer claims that one shows them.
    static constexpr char kNoServiceShows[] = "Not shown: the last test notification failed";

protected:
    void showEvent(QShowEvent* event) override;

private:
    TranscriptNotifier& m_notifier;
    QLabel* m_permission;
    QLabel* m_testResult;
    bool m_testFailed = false;
};

}  // namespace harkwell
