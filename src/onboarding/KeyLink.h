#pragma once
// A link in a line of text that the keyboard reaches: a Tab stop of its own that draws the focus,
// followed with Return, Enter or Space as with a click. Qt's label cycles Tab among its links
// instead, which leaves a window's only link a trap for the keyboard. Main thread.

#include <QLabel>

namespace harkwell {

class KeyLink final : public QLabel {
    Q_OBJECT
public:
    // `text` as shown, the whole of it the link; `href` comes back with linkActivated.
    KeyLink(const QString& href, const QString& text, QWidget* parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_href;
};

}  // namespace harkwell
