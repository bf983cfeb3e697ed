#pragma once
// The welcome window's footer button. It is drawn as the window's default action, which in the
// desktop's style looks the same as a focused button; so the focus gets a ring of its own.

#include <QPushButton>

namespace harkwell {

class FooterButton final : public QPushButton {
    Q_OBJECT
public:
    using QPushButton::QPushButton;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace harkwell
