/*
 * Assembles the whole menu from top to bottom: the recording section and a separator, but only
 * where recording is available; then the vault submenu and the captures section; then a separator
 * and the fixed buttons, each with its shortcut.
 */
#include "app/ContentView.h"

namespace harkwell {

MenuRows ContentView::build(const Inputs& inputs, const Actions& actions)
{
    MenuRows rows;
    if (inputs.recordingAvailable) {
        rows << RecordingMenuSection::rows(inputs.recording, actions.recording);
        rows << MenuRow::separator();
    }

    rows << VaultMenu::submenu(inputs.vault, actions.vault);
    // Adds nothing while the captures section has nothing to tell, so the separator then follows
    // the vault submenu directly.
    rows << CapturesSection::rows(inputs.captures, actions.captures);

    rows << MenuRow::separator();
    rows << MenuRow::button(QStringLiteral("Search Vault\u2026"), actions.vault.toggleSearch, QKeySequence(Qt::CTRL | Qt::Key_F))
                .keyed(u'S');
    rows << MenuRow::button(QStringLiteral("Refresh"), actions.refresh, QKeySequence(Qt::CTRL | Qt::Key_R)).keyed(u'f');
    rows << MenuRow::button(QStringLiteral("Settings\u2026"), actions.showSettings, QKeySequence(Qt::CTRL | Qt::Key_Comma))
                .keyed(u't');
    rows << MenuRow::button(QStringLiteral("Welcome & guide\u2026"), actions.showWelcome).keyed(u'W');
    rows << MenuRow::button(QStringLiteral("Quit"), actions.quit, QKeySequence(Qt::CTRL | Qt::Key_Q)).keyed(u'Q');
    return rows;
}

}  // namespace harkwell
