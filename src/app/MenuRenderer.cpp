#include "app/MenuRenderer.h"

#include "app/AccessKeys.h"
#include "foundation/Contrast.h"
#include "platform/tray/ExportedMenu.h"

#include <QAction>
#include <QApplication>
#include <QHash>
#include <QKeyEvent>
#include <QMenu>
#include <QPointer>
#include <QSet>
#include <QTimer>

namespace harkwell {

namespace {

bool sameShape(const MenuRows& a, const MenuRows& b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i].kind != b[i].kind)
            return false;
    return true;
}

// Rows whose own text or state differs between `a` and `b`, two lists of one shape.
qsizetype differingRows(const MenuRows& a, const MenuRows& b)
{
    qsizetype differing = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i].text != b[i].text || a[i].trailing != b[i].trailing || a[i].enabled != b[i].enabled)
            ++differing;
    return differing;
}

// A status line wider than a row may be goes on over as many lines as it needs: cut short, it
// would lose its end, where the line says what to do. A word too long for a line is left whole,
// for the row to shorten.
MenuRows wrappedCaptions(const MenuRows& rows, const QFontMetrics& metrics)
{
    MenuRows wrapped;
    for (const MenuRow& row : rows) {
        if (row.kind != MenuRow::Kind::Text || metrics.horizontalAdvance(row.text) <= MenuRenderer::kMaxTextWidth) {
            wrapped << row;
            continue;
        }
        QString line;
        for (const QString& word : row.text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            const QString longer = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
            if (!line.isEmpty() && metrics.horizontalAdvance(longer) > MenuRenderer::kMaxTextWidth) {
                wrapped << MenuRow::caption(line);
                line = word;
            } else {
                line = longer;
            }
        }
        if (!line.isEmpty())
            wrapped << MenuRow::caption(line);
    }
    return wrapped;
}

// A row's text shortened in the middle to `width`, between words where it has them: a word cut in
// two reads as another word ("No Pipe… audio server"). A text of one long word, a file name most
// often, is shortened within it.
QString fittedText(const QString& text, const QFontMetrics& metrics, int width)
{
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    const QStringList words = text.split(QLatin1Char(' '));
    const QString gap = QStringLiteral(" \u2026 ");
    QString best;
    qsizetype bestKept = 0;
    // The most words kept, the first ones and the last ones, with the first ones counting first.
    for (qsizetype head = 1; head < words.size(); ++head) {
        const QString front = words.mid(0, head).join(QLatin1Char(' '));
        if (metrics.horizontalAdvance(front + gap) > width)
            break;
        for (qsizetype tail = words.size() - head - 1; tail >= 0; --tail) {
            const QString back = words.mid(words.size() - tail).join(QLatin1Char(' '));
            const QString candidate = tail == 0 ? front + QStringLiteral(" \u2026") : front + gap + back;
            if (metrics.horizontalAdvance(candidate) <= width) {
                if (head + tail > bestKept) {
                    best = candidate;
                    bestKept = head + tail;
                }
                break;
            }
        }
    }
    return best.isEmpty() ? metrics.elidedText(text, Qt::ElideMiddle, width) : best;
}

// Status lines are disabled actions, which styles draw faint (under 2:1 on a light menu) and some
// embossed: here they take the quieter text colour that still reads at 4.5:1, without the emboss,
// apart from the rows one can choose by their colour.
void makeStatusLinesReadable(QMenu* menu)
{
    QPalette palette = QApplication::palette(menu);
    // The menu's own background is the window's or the base's, a little lighter in some styles.
    QColor quiet = Contrast::secondaryText(palette);
    for (const QColor& background :
        {palette.color(QPalette::Window), palette.color(QPalette::Base), palette.color(QPalette::Base).lighter(108)})
        quiet = Contrast::readable(quiet, background);
    for (const QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, quiet);
    palette.setColor(QPalette::Disabled, QPalette::Light, Qt::transparent);
    menu->setPalette(palette);
}

}  // namespace

// One QMenu of the tree and the rows it shows now.
class MenuLevel final : public QObject {
public:
    MenuLevel(QMenu* menu, MenuRenderer* renderer, bool lazy) : QObject(menu), m_menu(menu), m_renderer(renderer), m_lazy(lazy)
    {
        m_menu->setToolTipsVisible(true);
        m_menu->installEventFilter(renderer);
        makeStatusLinesReadable(m_menu);
        // Again at each opening: the desktop may have gone from light to dark since.
        connect(m_menu, &QMenu::aboutToShow, this, [this] { makeStatusLinesReadable(m_menu); });
        if (lazy)
            connect(m_menu, &QMenu::aboutToShow, this, [this] {
                if (m_stale)
                    build(m_source());
            });
        connect(m_menu, &QMenu::aboutToHide, this, [this] {
            // After the chosen row's action has run, which may itself change the menu.
            QTimer::singleShot(0, this, [this] {
                if (m_stale && !m_menu->isVisible() && !m_lazy)
                    build(m_source());
            });
        });
    }

    // `key`, when there is one, names what the rows are made of: rows made of the same are the same
    // rows, so a level that has them (or will make them when it opens) is left as it is, and an
    // opening of the menu fills no level whose listing did not change.
    void setSource(std::function<MenuRows()> source, const QByteArray& key = {})
    {
        if (!key.isEmpty() && key == m_key && !(m_stale && exported()))
            return;
        m_key = key;
        m_source = [source = std::move(source), menu = m_menu] { return wrappedCaptions(source(), QFontMetrics(menu->font())); };
        if (exported()) {
            refresh(m_source());
            return;
        }
        if (!m_menu->isVisible()) {
            if (m_lazy)
                m_stale = true;
            else
                build(m_source());
            return;
        }
        const MenuRows rows = m_source();
        if (!m_stale && sameShape(m_shown, rows))
            update(rows);
        else
            m_stale = true;  // rebuilt once the menu has closed
    }

    QMenu* menu() const { return m_menu; }

    // No rows, at once.
    void clear()
    {
        m_key.clear();
        build({});
    }

    // The button whose shortcut this is, among the rows built so far.
    std::function<void()> shortcutAction(const QKeySequence& keys) const
    {
        for (qsizetype i = 0; i < m_shown.size(); ++i) {
            const MenuRow& row = m_shown[i];
            if (row.kind == MenuRow::Kind::Button && row.enabled && !row.shortcut.isEmpty() && row.shortcut == keys)
                return row.action;
            if (m_children.value(i))
                if (auto action = m_children[i]->shortcutAction(keys))
                    return action;
        }
        return {};
    }

private:
    static std::function<MenuRows()> sourceOf(const MenuRow& row)
    {
        if (row.fill)
            return row.fill;
        return [children = row.children] { return children; };
    }

    // Whether the panel draws the menu from its export rather than Qt from its actions: the whole
    // tree's, asked of its root, since a submenu being made is in no export yet.
    bool exported() const { return m_renderer->exported(); }

    // A panel drawing the export may never open a submenu it sees empty (GNOME Shell's AppIndicator
    // host does not), so it would never ask for the rows; and that host rebuilds every submenu row on
    // any change of the layout, closing the one open. So an exported menu holds all its levels
    // filled from the start, and a new set of rows changes only the rows that differ: in place where
    // the shape is the same (unchanged rows send nothing), a level rebuilt only where it is not.
    // Opening the menu or a submenu then changes nothing the panel sees.
    //
    // A row that comes in above others of the same shape (a new note at the top of a list that is
    // at its most, a folder that passes others in a list by count) leaves every row below it with
    // the text of the row above: in place, each would reach the panel as a change of its own, and
    // each submenu among them would be refilled with the rows of the one above. Past one row that
    // differs, the level is rebuilt instead, which the panel hears as one update of the level, and
    // each submenu keeps its rows by its text.
    void refresh(const MenuRows& rows)
    {
        if (!m_stale && sameShape(m_shown, rows) && differingRows(m_shown, rows) <= 1)
            update(rows);
        else
            build(rows);
    }

    // Each row's text as shown: shortened in the middle to fit, between words where it has them (the
    // whole text in its tool tip), with its access key marked and what trails it (a time, a folder)
    // after it. The rows' texts are meant literally; a menu the tray hands to the panel over D-Bus
    // goes out in dbusmenu's words, where "_" marks the key. A menu we draw puts the trailing text in
    // the column after a tab; a panel would show the tab itself, so there it follows the text after a
    // gap, as in the menu window.
    struct Shown {
        QStringList labels;
        QStringList toolTips;
        bool exported = false;
    };
    Shown shown(const MenuRows& rows) const
    {
        const QFontMetrics metrics(m_menu->font());
        QStringList fitted;
        QList<QChar> wanted;
        Shown shown;
        for (const MenuRow& row : rows) {
            fitted << fittedText(row.text, metrics, MenuRenderer::kMaxTextWidth);
            shown.toolTips << (fitted.last() == row.text ? QString() : row.text);
            const bool choosable = row.kind == MenuRow::Kind::Button || row.kind == MenuRow::Kind::Submenu;
            wanted << (choosable ? row.accessKey : QChar());
        }
        const QList<qsizetype> keys = AccessKeys::assign(fitted, wanted);
        shown.exported = exported();
        for (qsizetype i = 0; i < fitted.size(); ++i) {
            // Appended, so the key's place in the text stays where it was chosen.
            QString text = fitted[i];
            if (const QString& trailing = rows[i].trailing; !trailing.isEmpty() && rows[i].kind == MenuRow::Kind::Button)
                text += (shown.exported ? QStringLiteral("  ") : QStringLiteral("\t")) + trailing;
            shown.labels << (shown.exported ? AccessKeys::exportedLabel(text, keys[i]) : AccessKeys::label(text, keys[i]));
        }
        return shown;
    }

    static void applyText(QAction* action, const Shown& shown, qsizetype i)
    {
        action->setText(shown.labels[i]);
        action->setToolTip(shown.toolTips[i]);
    }

    // Status lines and section titles are disabled plain actions: a panel that draws the menu from
    // its D-Bus export shows nothing of a widget action and only a line for a section.
    static void applyLine(QAction* action, const MenuRow& row, const Shown& shown, qsizetype i)
    {
        applyText(action, shown, i);
        action->setEnabled(false);
        if (row.kind == MenuRow::Kind::Header) {
            QFont font = action->font();
            font.setBold(true);
            action->setFont(font);
        }
    }

    // Each property is set once, to its final value: an unchanged row then sends the panel nothing.
    // A panel passes no key to an exported menu, so its rows show none.
    static void applyButton(QAction* action, const MenuRow& row, const Shown& shown, qsizetype i)
    {
        applyText(action, shown, i);
        action->setEnabled(row.enabled);
        action->setShortcut(shown.exported ? QKeySequence() : row.shortcut);
    }

    // The level's rows made anew past the rows it keeps. An exported level hears of it once: the
    // rows are made whole before they join it (a new submenu is filled before it is in the export,
    // where its rows send nothing), everything but the last change is hushed, and the last, sent,
    // tells the panel of the whole level. A submenu shown before under the same text keeps its level,
    // changed out of the export, so what did not change in it is not made again.
    //
    // The rows from the first on that stay where they were (the same kind, and the same text unless
    // a submenu's) keep their rows, and so their ids: Plasma places a submenu it opens for the first
    // time off the screen's edge, so a submenu row made anew at each change would seem never to open.
    // Only a leading run is kept: GNOME Shell's AppIndicator host puts new rows in at their places
    // but moves a row it already knows by a call that never reaches its menu (the handler is given
    // its arguments in another order), so a kept row is drawn in its place only while no row before
    // it went. Past the first row that differs, every row is a new one, a kept submenu's too.
    void build(const MenuRows& rows)
    {
        m_stale = false;
        const QList<MenuLevel*> oldChildren = m_children;
        const QList<QAction*> oldActions = m_actions;
        const Shown shown = this->shown(rows);
        qsizetype held = 0;
        while (held < rows.size() && held < m_shown.size() && held < oldActions.size() && staysInPlace(m_shown[held], rows[held]))
            ++held;
        // Those kept are brought up to date before the hush: a change of their own is sent as such.
        for (qsizetype i = 0; i < held; ++i)
            updateRow(rows[i], oldActions[i], oldChildren.value(i), shown, i);

        QHash<QString, MenuLevel*> kept;
        for (qsizetype i = held; i < m_shown.size(); ++i)
            if (oldChildren.value(i) && !kept.contains(m_shown[i].text))
                kept.insert(m_shown[i].text, oldChildren[i]);
        const QList<QAction*> going = m_menu->actions().mid(held);
        const bool anyNew = rows.size() > held;
        ExportedMenu::Hush hush(m_menu);
        // All out, but for the last when none comes in: its going is then what the panel hears.
        for (qsizetype i = 0; i < going.size() - (anyNew ? 0 : 1); ++i)
            m_menu->removeAction(going[i]);

        m_shown = rows;
        m_actions = oldActions.mid(0, held);
        m_children = oldChildren.mid(0, held);
        for (qsizetype i = held; i < rows.size(); ++i) {
            const MenuRow& row = rows[i];
            QAction* action = nullptr;
            MenuLevel* child = nullptr;
            switch (row.kind) {
            case MenuRow::Kind::Separator:
                action = new QAction(m_menu);
                action->setSeparator(true);
                break;
            case MenuRow::Kind::Header:
            case MenuRow::Kind::Text:
                action = new QAction(m_menu);
                applyLine(action, row, shown, i);
                break;
            case MenuRow::Kind::Button:
                action = new QAction(m_menu);
                applyButton(action, row, shown, i);
                connect(action, &QAction::triggered, this, [this, i] {
                    // A copy: the action may rebuild this menu.
                    const std::function<void()> act = m_shown.value(i).action;
                    if (act)
                        act();
                });
                break;
            case MenuRow::Kind::Submenu:
                child = kept.take(row.text);
                if (!child)
                    child = new MenuLevel(new QMenu(m_menu), m_renderer, true);
                // The submenu's own rows stay as they are; the row it had lets go of it first, so
                // that its deletion below leaves it be.
                if (QAction* previous = child->m_menu->menuAction(); previous->parent() == m_menu)
                    previous->setMenu(static_cast<QMenu*>(nullptr));
                action = new QAction(m_menu);
                action->setMenu(child->m_menu);
                applyText(action, shown, i);
                child->setSource(sourceOf(row), row.fillKey);
                break;
            }
            m_actions << action;
            m_children << child;
        }

        for (qsizetype i = held; i + 1 < m_actions.size(); ++i)
            m_menu->addAction(m_actions[i]);
        hush.release();
        if (anyNew)
            m_menu->addAction(m_actions.last());
        else if (!going.isEmpty())
            m_menu->removeAction(going.last());

        // Submenus are children of the menu: removing their rows alone would keep them alive.
        const QSet<MenuLevel*> reused(m_children.begin(), m_children.end());
        for (MenuLevel* child : oldChildren)
            if (child && !reused.contains(child))
                child->m_menu->deleteLater();
        for (QAction* action : going)
            if (action->parent() == m_menu)
                delete action;
    }

    // Whether the row shown before as `was` stays where it is as `is`: a kept row, brought up to
    // date in place. A submenu's count may change, not its name; another row's text may not change,
    // so a list that moves down by a row is made anew as one change rather than changed row by row.
    static bool staysInPlace(const MenuRow& was, const MenuRow& is)
    {
        if (was.kind != is.kind)
            return false;
        switch (is.kind) {
        case MenuRow::Kind::Separator:
            return true;
        case MenuRow::Kind::Submenu:
            return withoutCount(was.text) == withoutCount(is.text);
        default:
            return was.text == is.text && was.trailing == is.trailing;
        }
    }

    // "Inbox (12)" → "Inbox"; a text with no count at its end as it is.
    static QStringView withoutCount(QStringView text)
    {
        const qsizetype open = text.lastIndexOf(QLatin1String(" ("));
        if (open < 0 || !text.endsWith(QLatin1Char(')')) || open + 3 > text.size() - 1)
            return text;
        for (const QChar c : text.mid(open + 2, text.size() - open - 3))
            if (!c.isDigit() && c != QLatin1Char(',') && c != QLatin1Char('.') && c != QChar(0x202F) && c != QChar(0xA0))
                return text;
        return text.first(open);
    }

    void updateRow(const MenuRow& row, QAction* action, MenuLevel* child, const Shown& shown, qsizetype i)
    {
        switch (row.kind) {
        case MenuRow::Kind::Separator:
            break;
        case MenuRow::Kind::Header:
        case MenuRow::Kind::Text:
            applyLine(action, row, shown, i);
            break;
        case MenuRow::Kind::Button:
            applyButton(action, row, shown, i);
            break;
        case MenuRow::Kind::Submenu:
            applyText(action, shown, i);
            child->setSource(sourceOf(row), row.fillKey);
            break;
        }
    }

    void update(const MenuRows& rows)
    {
        const Shown shown = this->shown(rows);
        for (qsizetype i = 0; i < rows.size(); ++i)
            updateRow(rows[i], m_actions[i], m_children[i], shown, i);
        m_shown = rows;
    }

    QMenu* m_menu;
    MenuRenderer* m_renderer;
    bool m_lazy = false;
    bool m_stale = true;
    std::function<MenuRows()> m_source;
    QByteArray m_key;  // what m_source makes its rows of, when it says
    MenuRows m_shown;
    QList<QAction*> m_actions;     // one per row shown
    QList<MenuLevel*> m_children;  // one per row shown; set for submenus
};

MenuRenderer::MenuRenderer(QMenu* menu, QObject* parent) : QObject(parent), m_menu(menu), m_root(new MenuLevel(menu, this, false))
{
}

MenuRenderer::~MenuRenderer() = default;

bool MenuRenderer::exported() const { return ExportedMenu::isExported(m_menu); }

void MenuRenderer::render(const MenuRows& rows)
{
    // Qt's own export numbers the rows it is given in 16 bits: past 65,536 rows made, two rows
    // would share an id. Where a panel draws the menu, the rows go to the menu our export serves,
    // and the tray icon's menu, which Qt exports, keeps none.
    if (QMenu* served = exported() ? ExportedMenu::serve(m_menu) : nullptr; served && m_root->menu() != served) {
        m_root->clear();
        delete m_root;
        m_root = new MenuLevel(served, this, false);
    }
    m_root->setSource([rows] { return rows; });
}

bool MenuRenderer::eventFilter(QObject* watched, QEvent* event)
{
    // An open menu holds the keyboard, so the rows' shortcuts never reach the usual shortcut handling.
    if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress)
        return QObject::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    if (!(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)))
        return QObject::eventFilter(watched, event);
    const std::function<void()> action = m_root->shortcutAction(QKeySequence(key->keyCombination()));
    if (!action)
        return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::ShortcutOverride) {
        event->accept();  // delivered as a key press, handled below
        return true;
    }
    // The whole cascade closes, as after a click on a row.
    for (int open = 0; open < 16; ++open) {
        auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!popup)
            break;
        popup->close();
    }
    m_menu->hide();
    // Once the menu is gone, as a click on the row would.
    QTimer::singleShot(0, this, [action] { action(); });
    return true;
}

}  // namespace harkwell
