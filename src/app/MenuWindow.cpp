#include "app/MenuWindow.h"

#include "app/AccessKeys.h"
#include "app/MenuRenderer.h"
#include "foundation/Contrast.h"

#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QStyleOptionButton>
#include <QVBoxLayout>

namespace harkwell {

namespace {

constexpr char kRowStyle[] = "text-align: left; padding: 4px 8px;";
// How much larger a title bar's type is than the window's, and the buttons (and margins) that share
// the bar, each about twice as wide as the type is high.
constexpr qreal kTitleScale = 1.25;
constexpr int kTitleBarButtons = 4;

QLabel* line(const QString& text, bool title, int inset, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setContentsMargins(inset, 0, 0, 0);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setMaximumWidth(MenuRenderer::kMaxTextWidth);
    if (title) {
        QFont font = label->font();
        font.setBold(true);
        label->setFont(font);
    } else {
        // A status line in the quieter text colour, which still reads at 4.5:1: in the row colour
        // of the buttons beside it, it would look like one more thing to click.
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, Contrast::secondaryText(palette));
        label->setPalette(palette);
    }
    return label;
}

}  // namespace

MenuWindow::MenuWindow(QWidget* parent) : QWidget(parent, Qt::Window), m_layout(new QVBoxLayout(this))
{
    setWindowTitle(QStringLiteral("harkwell"));
    m_layout->setSizeConstraint(QLayout::SetFixedSize);
    // A title bar sets the title larger and bold between its buttons (GNOME's centred): a window
    // only as wide as a few short rows would cut its own name ("Harkv").
    QFont title = font();
    title.setBold(true);
    if (title.pointSizeF() > 0)
        title.setPointSizeF(title.pointSizeF() * kTitleScale);
    const QFontMetrics metrics(title);
    m_layout->addStrut(metrics.horizontalAdvance(windowTitle()) + 2 * kTitleBarButtons * metrics.height());
    // As the tray menu closes on Escape, and the other windows do. An open submenu takes its own first.
    connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this, &QWidget::close);
}

void MenuWindow::setRowShortcut(QPushButton* button, const QKeySequence& keys)
{
    // Not the button's own shortcut: that one is the access key its text marks (Alt and the
    // letter), which a second sequence set on it would replace.
    auto* shortcut = button->findChild<QShortcut*>();
    if (keys.isEmpty()) {
        delete shortcut;
        return;
    }
    if (!shortcut) {
        shortcut = new QShortcut(button);
        connect(shortcut, &QShortcut::activated, button, &QPushButton::animateClick);
    }
    shortcut->setKey(keys);
}

QString MenuWindow::buttonText(qsizetype index) const
{
    const MenuRow& row = m_rows[index];
    QString text = AccessKeys::label(row.text, m_keys.value(index, -1));
    if (!row.trailing.isEmpty())
        text += QStringLiteral("  ") + row.trailing;
    return text;
}

int MenuWindow::textInset() const
{
    QPushButton probe(QStringLiteral("Quit"));
    probe.setFlat(true);
    probe.setStyleSheet(QString::fromLatin1(kRowStyle));
    probe.ensurePolished();
    probe.resize(probe.sizeHint());
    QStyleOptionButton option;
    option.initFrom(&probe);
    option.features = QStyleOptionButton::Flat;
    option.text = probe.text();
    option.rect = probe.rect();
    return probe.style()->subElementRect(QStyle::SE_PushButtonContents, &option, &probe).left();
}

void MenuWindow::render(const MenuRows& rows)
{
    // Alt and a row's letter choose it, unique in the window.
    QStringList texts;
    QList<QChar> wanted;
    for (const MenuRow& row : rows) {
        texts << row.text;
        wanted << (row.kind == MenuRow::Kind::Button || row.kind == MenuRow::Kind::Submenu ? row.accessKey : QChar());
    }
    m_keys = AccessKeys::assign(texts, wanted);
    // The same rows with new texts (a recording's clock, a count) change in place, so that a
    // submenu open from this window stays open.
    bool sameShape = m_content && rows.size() == m_rows.size();
    for (qsizetype i = 0; sameShape && i < rows.size(); ++i)
        sameShape = rows[i].kind == m_rows[i].kind && (rows[i].kind != MenuRow::Kind::Submenu || rows[i].text == m_rows[i].text);
    if (sameShape) {
        m_rows = rows;
        for (qsizetype i = 0; i < rows.size(); ++i) {
            const MenuRow& row = rows[i];
            if (auto* label = qobject_cast<QLabel*>(m_widgets[i])) {
                label->setText(row.text);
            } else if (auto* button = qobject_cast<QPushButton*>(m_widgets[i]); button && !button->menu()) {
                button->setText(buttonText(i));
                button->setEnabled(row.enabled);
                setRowShortcut(button, row.shortcut);
            }
        }
        return;
    }
    m_rows = rows;
    m_widgets.clear();
    // The old widgets may be running the click that asked for this; they go once it returns.
    if (m_content) {
        m_content->hide();
        m_content->deleteLater();
    }
    m_content = new QWidget(this);
    auto* column = new QVBoxLayout(m_content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    for (qsizetype i = 0; i < rows.size(); ++i) {
        m_widgets << rowWidget(i, m_content);
        column->addWidget(m_widgets.last());
    }
    m_layout->addWidget(m_content);
}

QWidget* MenuWindow::rowWidget(qsizetype index, QWidget* parent)
{
    const MenuRow& row = m_rows[index];
    switch (row.kind) {
    case MenuRow::Kind::Separator: {
        auto* rule = new QFrame(parent);
        rule->setFrameShape(QFrame::HLine);
        rule->setFrameShadow(QFrame::Sunken);
        return rule;
    }
    // Lines start where the buttons' texts do, whatever the style's margins.
    case MenuRow::Kind::Header:
        return line(row.text, true, textInset(), parent);
    case MenuRow::Kind::Text:
        return line(row.text, false, textInset(), parent);
    case MenuRow::Kind::Button: {
        auto* button = new QPushButton(buttonText(index), parent);
        button->setFlat(true);
        button->setStyleSheet(QString::fromLatin1(kRowStyle));
        button->setEnabled(row.enabled);
        setRowShortcut(button, row.shortcut);
        connect(button, &QPushButton::clicked, this, [this, index] {
            // A copy: the action may render new rows into this window.
            const std::function<void()> act = m_rows.value(index).action;
            if (act)
                act();
        });
        return button;
    }
    case MenuRow::Kind::Submenu: {
        auto* button = new QPushButton(buttonText(index), parent);
        button->setFlat(true);
        button->setStyleSheet(QString::fromLatin1(kRowStyle));
        auto* menu = new QMenu(button);
        auto* renderer = new MenuRenderer(menu, menu);
        // Filled as it opens, as the tray's submenus are.
        connect(
            menu, &QMenu::aboutToShow, renderer, [this, renderer, index] { renderer->render(m_rows.value(index).content()); });
        button->setMenu(menu);
        return button;
    }
    }
    return new QWidget(parent);
}

}  // namespace harkwell
