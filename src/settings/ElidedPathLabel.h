#pragma once
// A path on one line, shortened in the middle to the width the row gives it, so a long folder
// path never makes its page wider than the window: the page shrinks and the path gives way.

#include <QLabel>

namespace harkwell {

class ElidedPathLabel final : public QLabel {
    Q_OBJECT
public:
    explicit ElidedPathLabel(QString path, QWidget* parent = nullptr);

    // The whole path where there is room for it, and no more than a row of the old fixed width.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void elide();

    static constexpr int kWidest = 460;
    static constexpr int kNarrowest = 120;
    QString m_path;
};

}  // namespace harkwell
