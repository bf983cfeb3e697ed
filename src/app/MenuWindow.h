#pragma once
// The tray menu's rows in a small window of its own, for desktops that show no tray icons: command
// rows are buttons, submenus open as menus from their buttons, status lines and section titles are
// text. It keeps the rows it was last given and makes its widgets afresh for each new set.

#include "app/MenuRow.h"

#include <QWidget>

class QKeySequence;
class QPushButton;
class QVBoxLayout;

namespace harkwell {

class MenuWindow final : public QWidget {
    Q_OBJECT
public:
    explicit MenuWindow(QWidget* parent = nullptr);

    void render(const MenuRows& rows);
    const MenuRows& rows() const { return m_rows; }

private:
    QWidget* rowWidget(qsizetype index, QWidget* parent);
    QString buttonText(qsizetype index) const;
    static void setRowShortcut(QPushButton* button, const QKeySequence& keys);
    // Where a row button's text starts inside it, so that text lines start there too.
    int textInset() const;

    QVBoxLayout* m_layout;
    QWidget* m_content = nullptr;
    MenuRows m_rows;
    QList<qsizetype> m_keys;    // each row's access key in its text, -1 for none
    QList<QWidget*> m_widgets;  // one per row shown
};

}  // namespace harkwell
