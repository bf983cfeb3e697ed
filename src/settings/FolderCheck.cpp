#include "settings/FolderCheck.h"

#include "platform/filesystem/FileSystem.h"
#include "platform/threads/ThreadName.h"
#include "platform/threads/ThreadStart.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace harkwell {

FolderCheck::FolderCheck(FileSystem& files, QObject* parent)
    : QObject(parent), m_files(files), m_shared(std::make_shared<AnswerGuard<FolderCheck>>(this))
{
}

FolderCheck::~FolderCheck() { m_shared->letGo(); }

void FolderCheck::check(const QString& path) { ask({path, false}); }

void FolderCheck::create(const QString& path) { ask({path, true}); }

void FolderCheck::ask(Question question)
{
    if (m_running) {
        m_next = std::move(question);
        return;
    }
    start(std::move(question));
}

void FolderCheck::start(Question question)
{
    m_running = true;
    FileSystem* files = &m_files;
    auto work = [shared = m_shared, files, question] {
        ThreadName::set("hw.folder.check");
        QString reason;
        Answer answer = Answer::Missing;
        // Made through the file system, which makes it in a child process where the disk may hang.
        // A disk that gave no answer says nothing of the folder: not missing, not refusing, and no
        // folder to offer to make.
        if (const int error = question.create ? files->makePath(question.path) : 0; error == ETIMEDOUT) {
            answer = Answer::NotAnswering;
        } else if (error != 0) {
            answer = Answer::NotCreated;
            reason = QString::fromLocal8Bit(std::strerror(error));
        }
        if (answer == Answer::Missing) {
            const std::expected<std::optional<FileStat>, NoAnswer> found = files->lookUp(question.path, true);
            if (!found) {
                answer = Answer::NotAnswering;
                if (found.error().failed)
                    reason = found.error().reason;
            } else {
                answer = !*found ? Answer::Missing : (*found)->isDirectory ? Answer::Folder : Answer::NotAFolder;
            }
        }
        if (answer == Answer::Folder) {
            if (const int refused = files->writeError(question.path); refused == ETIMEDOUT) {
                answer = Answer::NotAnswering;
            } else if (refused != 0) {
                answer = Answer::NotWritable;
                reason = QString::fromLocal8Bit(std::strerror(refused));
            }
        }
        shared->post([path = question.path, answer, reason](FolderCheck& check) { check.finish(path, answer, reason); });
    };
    if (const std::optional<QString> refused = ThreadStart::detached(std::move(work))) {
        m_running = false;
        emit answered(question.path, Answer::Missing, *refused);
    }
}

void FolderCheck::finish(const QString& path, Answer answer, const QString& reason)
{
    m_running = false;
    if (m_next) {
        Question next = std::move(*m_next);
        m_next.reset();
        // The answer for a path no longer asked about is dropped; the latest is asked now.
        if (next.path != path || next.create) {
            start(std::move(next));
            return;
        }
    }
    emit answered(path, answer, reason);
}

}  // namespace harkwell
