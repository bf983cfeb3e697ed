#pragma once
// The menu's "Vault" submenu: while the lists are partial a line that says so, then today's files
// (by top-level folder when there are many), the outbox, inbox and handoff folders, the recent
// days, and the search command.

#include "app/OutboxMenu.h"
#include "foundation/FileEntryList.h"

namespace harkwell {

class VaultMenu {
public:
    // The scanner's lists, each newest first.
    struct Lists {
        FileEntryList today;
        FileEntryList recent;  // every listed file that is not today's
        QList<FileEntry> outbox;
        QList<FileEntry> inbox;
        QList<FileEntry> handoff;
        // false: a listing cut short is shown (FileScanner::listsWhole()), which the submenu says
        bool whole = true;
    };

    struct Inputs {
        Lists lists;
        AppSettings settings;
        QDateTime now;
    };

    struct Actions {
        OutboxMenu::Actions files;
        std::function<void()> toggleSearch;
    };

    static MenuRow submenu(const Inputs& inputs, const Actions& actions);
    // The line that says the lists are partial.
    static QString partialLine();

    static MenuRow today(const Inputs& inputs, const DayMenus::Open& open);
    // Nothing when no file of the last recentDays days remains.
    static MenuRows recent(const Inputs& inputs, const DayMenus::Open& open);
    // "Inbox (N)" or "Handoff (N)", or nothing for an empty folder.
    static MenuRows specialFolder(const QString& name, const QList<FileEntry>& files, const std::optional<int>& threshold,
        const Inputs& inputs, const DayMenus::Open& open);
};

}  // namespace harkwell
