/*
 * Checks a field of folder paths line by line. Each line is expanded from a tilde, and any line
 * that is not then absolute is refused at once. Otherwise the lines are queued and handed to
 * FolderCheck one at a time. The field stays pending until every line has passed, or until the
 * first refused line stops the check and its reason is shown.
 */
#include "settings/FolderListCheck.h"

#include "platform/paths/Paths.h"
#include "platform/threads/MainThread.h"
#include "settings/FormSection.h"
#include "settings/SettingsEditingCopy.h"

#include <QDir>

namespace harkwell {

FolderListCheck::FolderListCheck(QWidget* field, QLabel* reason, FileSystem& files, QObject* parent)
    : QObject(parent), m_field(field), m_reason(reason), m_folders(new FolderCheck(files, this))
{
    HARKWELL_ASSERT_MAIN_THREAD();
    connect(m_folders, &FolderCheck::answered, this, &FolderListCheck::answered);
}

void FolderListCheck::check(const QString& text)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // A new text starts over: emptying m_asking means any answer still coming for the old text
    // fails the path test in answered() and is dropped.
    m_left.clear();
    m_asking = {};
    for (const QString& line : SettingsEditingCopy::splitLines(text)) {
        const QString path = Paths::expandTilde(line);
        if (!QDir::isAbsolutePath(path)) {
            // The check ends here, so the field must not stay pending from an earlier run.
            FormSection::setPending(m_field, false);
            FormSection::setProblem(
                m_field, m_reason, QStringLiteral("“%1”: give the folder's full path, starting with / or ~.").arg(line));
            return;
        }
        m_left.append({line, path});
    }
    // Clears a problem left by earlier text before the folders are looked for.
    FormSection::setProblem(m_field, m_reason, std::nullopt);
    askNext();
}

void FolderListCheck::askNext()
{
    // Either every line passed or the text had no lines; either way nothing holds Save.
    if (m_left.isEmpty()) {
        FormSection::setPending(m_field, false);
        return;
    }
    FormSection::setPending(m_field, true);
    m_asking = m_left.takeFirst();
    m_folders->check(m_asking.path);
}

void FolderListCheck::answered(const QString& path, FolderCheck::Answer answer, const QString& reason)
{
    // An answer about a text the field no longer holds is old news.
    if (path != m_asking.path)
        return;
    // Emptying m_asking means a second answer for the same path is ignored.
    const QString typed = std::exchange(m_asking, {}).typed;
    // Scanning only reads: a folder that takes no new files is as good as any.
    if (answer == FolderCheck::Answer::Folder || answer == FolderCheck::Answer::NotWritable) {
        // The next line is asked only after this one passes, so the first failure found is the one
        // in field order.
        askNext();
        return;
    }
    // The first refusal drops the lines still to check.
    m_left.clear();
    FormSection::setPending(m_field, false);
    QString problem;
    switch (answer) {
    case FolderCheck::Answer::NotAFolder:
        problem = QStringLiteral("“%1” is a file, not a folder.").arg(typed);
        break;
    case FolderCheck::Answer::NotAnswering:
        problem = reason.isEmpty() ? QStringLiteral("The disk of “%1” is not answering.").arg(typed)
                                   : QStringLiteral("harkwell cannot look at “%1”: %2.").arg(typed, reason);
        break;
    // Missing comes here; check() never asks FolderCheck to make folders.
    default:
        problem = QStringLiteral("There is no folder at “%1”.").arg(typed);
        break;
    }
    FormSection::setProblem(m_field, m_reason, problem);
}

}  // namespace harkwell
