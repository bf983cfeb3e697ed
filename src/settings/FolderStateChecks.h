#pragma once
// What can be read of each watched folder, asked away from the window's thread: a folder on a disk
// that does not answer holds one thread of the pool, never the window. A folder asked about while
// its check still runs is checked again once that one answers, and only that later answer is
// given; so a folder that hangs holds one thread however often it is asked about. Where the Voice
// Memos folder is, and whether it is there, is found beside them. Main thread only.

#include "capture/CaptureAccess.h"
#include "settings/AnswerGuard.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>

namespace harkwell {

class FileSystem;
class ThreadPool;

class FolderStateChecks final : public QObject {
    Q_OBJECT
public:
    struct Folder {
        QString id;
        // Tilde expanded; empty for the Voice Memos folder, whose place is found with its check.
        QString path;
        QSet<QString> extensions;  // lower case
    };

    // `threads` outlives every check: a check stuck on a dead mount keeps its thread.
    FolderStateChecks(FileSystem& files, ThreadPool& threads, QObject* parent = nullptr);
    ~FolderStateChecks() override;

    // Checks each folder (as if switched on) and looks for the Voice Memos folder.
    void check(const QList<Folder>& folders);
    // Whether a check of the folder, at that path, has not answered yet.
    bool isChecking(const QString& id, const QString& path) const;

signals:
    void answered(const QString& id, const QString& path, const harkwell::CaptureAccess::State& state);
    // `exists`: the Voice Memos folder is there, at `path`.
    void voiceMemosLooked(const QString& path, bool exists);

private:
    void start(const Folder& folder);
    void finish(const Folder& folder, const CaptureAccess::State& state);
    void lookForVoiceMemos();

    FileSystem& m_files;
    ThreadPool& m_threads;
    std::shared_ptr<AnswerGuard<FolderStateChecks>> m_shared;
    // Checks under way, by id and path; true when the folder was asked about again meanwhile.
    QHash<QString, bool> m_running;
    bool m_looking = false;
    bool m_lookAgain = false;
};

}  // namespace harkwell
