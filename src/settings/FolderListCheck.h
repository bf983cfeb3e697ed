#pragma once
// Checks a field of folders to scan, one per line, as the user edits it: each must be a full path
// (starting with / or ~) to a folder that is there. A relative path is refused at once; folders are
// looked for off the main thread (FolderCheck), one after the other, with Save held back meanwhile.
// The first refused line is said beside the field. Main thread only.

#include "settings/FolderCheck.h"

#include <QObject>
#include <QStringList>

class QLabel;
class QWidget;

namespace harkwell {

class FileSystem;

class FolderListCheck final : public QObject {
    Q_OBJECT
public:
    // `field` is marked (FormSection) and `reason` shows why; both outlive this.
    FolderListCheck(QWidget* field, QLabel* reason, FileSystem& files, QObject* parent = nullptr);

    // Checks `text`, what the field holds now; blank lines are no paths.
    void check(const QString& text);

private:
    void askNext();
    void answered(const QString& path, FolderCheck::Answer answer, const QString& reason);

    QWidget* m_field;
    QLabel* m_reason;
    FolderCheck* m_folders;
    struct Line {
        QString typed;  // as the field holds it, for the reason to quote
        QString path;   // expanded
    };
    QList<Line> m_left;  // still to look for, in the field's order
    Line m_asking;       // the one FolderCheck is looking for; an empty path when none
};

}  // namespace harkwell
