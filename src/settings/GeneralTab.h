#pragma once
// The "General" tab: the vault's path and name (saved with the window), the help links, the
// version, and the update and login-item controls, which act at once.

#include <QWidget>

#include <optional>

#include "settings/FolderCheck.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace harkwell {

struct SettingsEditingCopy;
struct SettingsServices;

class GeneralTab final : public QWidget {
    Q_OBJECT
public:
    GeneralTab(SettingsEditingCopy& copy, const SettingsServices& services, QWidget* parent = nullptr);

    // The version as "<version> (<build>)", "?" for a part the build does not carry.
    static QString appVersion();
    static QString updateFooter(const QUrl& productPage);

private:
    void setLaunchAtLogin(bool on);
    // The vault must be a folder that is there: asked of the disk away from the main thread, with
    // Save held back until the answer, and an offer to make a folder that is not there.
    void checkVault(const QString& text);
    void showVaultAnswer(const QString& path, FolderCheck::Answer answer, const QString& reason);

    const SettingsServices& m_services;
    QLineEdit* m_vaultPath;
    QLabel* m_vaultReason;
    QPushButton* m_createVault;
    FolderCheck* m_folders;
    QCheckBox* m_loginSwitch;
    QLabel* m_loginError;
};

}  // namespace harkwell
