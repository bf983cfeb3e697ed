#pragma once
// Whether a folder is there and takes new files, and making it, away from the main thread: a vault
// on a disk that does not answer must not freeze the window. One question at a time; a path asked for while one runs is
// asked next, and any asked for in between are dropped. Answers come on the main thread.

#include "settings/AnswerGuard.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace harkwell {

class FileSystem;

class FolderCheck final : public QObject {
    Q_OBJECT
public:
    // NotWritable: a folder, but new files cannot be made in it (the reason says why).
    // NotAnswering: its disk gave no answer, which says nothing of the folder; the reason is empty
    // for the disk's silence, else why no answer could come (harkwell's limit on open files).
    enum class Answer { Folder, Missing, NotAFolder, NotCreated, NotWritable, NotAnswering };

    explicit FolderCheck(FileSystem& files, QObject* parent = nullptr);
    ~FolderCheck() override;

    // `path` as it is, already expanded.
    void check(const QString& path);
    // Makes the folder and its missing parents, then answers as check() does (NotCreated with the
    // reason when it could not).
    void create(const QString& path);

signals:
    void answered(const QString& path, harkwell::FolderCheck::Answer answer, const QString& reason);

private:
    struct Question {
        QString path;
        bool create = false;
    };
    void ask(Question question);
    void start(Question question);
    void finish(const QString& path, Answer answer, const QString& reason);

    FileSystem& m_files;
    std::shared_ptr<AnswerGuard<FolderCheck>> m_shared;
    bool m_running = false;
    std::optional<Question> m_next;
};

}  // namespace harkwell
