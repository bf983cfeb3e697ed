#pragma once
// The sheet that makes a brand-new vault: a parent folder, a name, and whether to write the
// CLAUDE.md stub. It reports the new vault's path; a failure is shown in the sheet, which stays open.

#include <QDialog>

class QCheckBox;
class QFormLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace harkwell {

class FolderChooser;

class CreateVaultSheet final : public QDialog {
    Q_OBJECT
public:
    explicit CreateVaultSheet(FolderChooser& chooser, QWidget* parent = nullptr);

    QString parentDir() const;
    QString vaultName() const;
    bool writeClaudeMd() const;
    // The last failure's text; empty while there is none.
    QString error() const;

    void pickParent();
    void create();

    QLineEdit* parentField() const { return m_parentField; }
    QLineEdit* nameField() const { return m_nameField; }
    QCheckBox* claudeMdSwitch() const { return m_claudeMd; }
    QPushButton* chooseButton() const { return m_choose; }
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* createButton() const { return m_create; }

signals:
    // Cancel, Escape or the close button; the sheet stays until its owner takes it down.
    void cancelled();
    void vaultCreated(const QString& path);

protected:
    void reject() override;

private:
    QFormLayout* makeFields();
    // Hidden until a creation fails.
    QLabel* makeErrorLine();
    QHBoxLayout* makeButtons();
    void updateCreateEnabled();

    FolderChooser& m_chooser;

    QLineEdit* m_parentField = nullptr;
    QLineEdit* m_nameField = nullptr;
    QCheckBox* m_claudeMd = nullptr;
    QLabel* m_error = nullptr;
    QPushButton* m_choose = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_create = nullptr;
};

}  // namespace harkwell
