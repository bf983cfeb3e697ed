/*
 * Runs each watched folder's check and the lookup for the Voice Memos folder on the thread pool.
 * Results come back through the shared AnswerGuard, which the destructor lets go. m_running keys
 * checks by id and path and notes a repeated request, so a finished check that was asked about
 * again runs once more instead of answering. The lookup is coalesced the same way through
 * m_looking and m_lookAgain.
 */
#include "settings/FolderStateChecks.h"

#include "platform/threads/MainThread.h"

#include "platform/filesystem/FileSystem.h"
#include "platform/threads/ThreadPool.h"

namespace harkwell {

namespace {

// The newline keeps id "ab" with path "/c" apart from id "a" with path "b/c".
QString key(const QString& id, const QString& path) { return id + u'\n' + path; }

}  // namespace

FolderStateChecks::FolderStateChecks(FileSystem& files, ThreadPool& threads, QObject* parent)
    : QObject(parent), m_files(files), m_threads(threads), m_shared(std::make_shared<AnswerGuard<FolderStateChecks>>(this))
{
    HARKWELL_ASSERT_MAIN_THREAD();
}

FolderStateChecks::~FolderStateChecks() { m_shared->letGo(); }

void FolderStateChecks::check(const QList<Folder>& folders)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    for (const Folder& folder : folders) {
        const auto running = m_running.find(key(folder.id, folder.path));
        // A folder already being checked gets no second thread, only a mark to run again.
        if (running != m_running.end())
            *running = true;
        else
            start(folder);
    }
    // A lookup already out is repeated once it returns, instead of a second one starting.
    if (m_looking)
        m_lookAgain = true;
    else
        lookForVoiceMemos();
}

bool FolderStateChecks::isChecking(const QString& id, const QString& path) const { return m_running.contains(key(id, path)); }

void FolderStateChecks::start(const Folder& folder)
{
    // False: nobody has asked again yet.
    m_running.insert(key(folder.id, folder.path), false);
    m_threads.start([shared = m_shared, files = &m_files, folder] {
        // An empty path stands for the Voice Memos folder, whose location CaptureAccess gives.
        const QString location = folder.path.isEmpty() ? CaptureAccess::voiceMemosUrl() : folder.path;
        // Its disk still holds an earlier call: an answer now would say nothing about the folder.
        const CaptureAccess::State state = files->isHeld(location)
                                               ? CaptureAccess::State::unreadable(QStringLiteral("not answering"))
                                               : CaptureAccess::check(location, folder.extensions, true, *files);
        // The folder travels with the result so finish() can find its key.
        shared->post([folder, state](FolderStateChecks& checks) { checks.finish(folder, state); });
    });
}

void FolderStateChecks::finish(const Folder& folder, const CaptureAccess::State& state)
{
    const QString running = key(folder.id, folder.path);
    // Asked about again while this ran: the folder may have changed since, so only a check begun
    // after the question answers it.
    if (m_running.value(running)) {
        // The insert in start() sets the flag back to false, so one rerun answers any number of
        // repeats made meanwhile.
        start(folder);
        return;
    }
    m_running.remove(running);
    // The entry is removed before the signal, so isChecking already reads false for a receiver.
    emit answered(folder.id, folder.path, state);
}

void FolderStateChecks::lookForVoiceMemos()
{
    m_looking = true;
    // Cleared before the thread starts, so a request arriving while it runs sets it again.
    m_lookAgain = false;
    m_threads.start([shared = m_shared, files = &m_files] {
        const QString path = CaptureAccess::voiceMemosUrl();
        const bool exists = files->stat(path).has_value();
        shared->post([path, exists](FolderStateChecks& checks) {
            checks.m_looking = false;
            if (checks.m_lookAgain) {
                // Asked again meanwhile: only a fresh lookup answers, as for the folders.
                checks.lookForVoiceMemos();
                return;
            }
            emit checks.voiceMemosLooked(path, exists);
        });
    });
}

}  // namespace harkwell
