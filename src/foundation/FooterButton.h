#pragma once
// A window's footer button that is its default action. The desktop's style draws the default button
// as it draws a focused one, so the focus gets a ring of its own.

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
