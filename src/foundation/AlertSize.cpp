#include "foundation/AlertSize.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

#include <algorithm>

namespace harkwell {

namespace {

// Close, minimise and maximise, and the frame's padding, as the common window managers draw them.
constexpr int kTitleBarButtons = 150;

}  // namespace

int AlertSize::titleBarWidth(const QString& title)
{
    // Title bars are drawn bold, with the application's name after an em dash.
    QFont font = QApplication::font();
    font.setBold(true);
    const QString shown = title + QStringLiteral(" \u2014 ") + QApplication::applicationDisplayName();
    return QFontMetrics(font).horizontalAdvance(shown) + kTitleBarButtons;
}

void AlertSize::fitTitle(QMessageBox* alert)
{
    // A message box sizes itself from its layout on every show; a spacer across its grid is the
    // one width it keeps.
    auto* grid = qobject_cast<QGridLayout*>(alert->layout());
    if (!grid)
        return;
    const int width = std::max(kMinimumWidth, titleBarWidth(alert->windowTitle()));
    const QMargins margins = grid->contentsMargins();
    grid->addItem(new QSpacerItem(width - margins.left() - margins.right(), 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
        grid->rowCount(), 0, 1, grid->columnCount());
}

}  // namespace harkwell
