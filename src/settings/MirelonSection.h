#pragma once
// The Captures tab's "Mirelon" section: pairing this computer with the service (connect, the code
// to check, cancel, disconnect, all at once) and the service's base URL, which waits for Save but
// is already used by a pairing started before it.

#include <QWidget>

class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace harkwell {

class MirelonAuth;
class Opening;
struct SettingsEditingCopy;

class MirelonSection final : public QWidget {
    Q_OBJECT
public:
    // "Open page again" opens the verification page through `opening`.
    MirelonSection(SettingsEditingCopy& copy, MirelonAuth& auth, const Opening& opening, QWidget* parent = nullptr);

    static QString footer();

private:
    void showState();
    void dropShownState();
    // Each fills the emptied state area for one state of the pairing.
    void showIdle(QWidget* content, QVBoxLayout* layout);
    void showFailed(QWidget* content, QVBoxLayout* layout);
    void showConnected(QWidget* content, QVBoxLayout* layout);
    void showPairing(QWidget* content, QVBoxLayout* layout);
    void connectToService();

    SettingsEditingCopy& m_copy;
    MirelonAuth& m_auth;
    const Opening& m_opening;
    QWidget* m_stateArea;
    QVBoxLayout* m_stateLayout;
    QLineEdit* m_baseUrl;
    QLabel* m_baseUrlReason;
};

}  // namespace harkwell
