#pragma once
// The file system as one watched folder sees it: every call runs on a thread of the folder's own
// and is waited for only until a deadline, counted from the mount's last answer: a listing answers
// at each read of its entries and each look-up of an entry's type, so a slow mount that answers
// every call (a far-away network share) is listed however long the whole listing takes, while one
// whose call gets no answer within the deadline is let go then. A folder on a mount that stopped
// answering costs the poll that finds it out one deadline (its own poll: each folder is polled on a
// thread of its own); from then on its calls fail at once, without touching the mount, until the
// call left hanging returns. The log says both moments once. A folder that may lie off the local
// disks is asked by a child process (FrozenMounts, one deadline) before the folder's thread touches
// it, and that thread waits until it answers: a thread held by a frozen user-space mount could not
// even end with the process. The application's file system makes the calls themselves in child
// processes there (MountAwareFileSystem), so a mount that stops answering in the middle of one
// holds only that child.

#include "platform/filesystem/FileSystem.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace harkwell {

class ProcessRunner;
class StuckMounts;

class FolderCalls final : public FileSystem {
public:
    // `files`, `stuck` (the probes of the folder's disk that stayed stuck) and `runner` (those
    // probes) must outlive every call that may still hang: the application's do. `folderPath`: the
    // watched folder, which every call's path lies in.
    FolderCalls(FileSystem& files, StuckMounts& stuck, ProcessRunner& runner, QString folderPath, QString folderName,
        std::chrono::milliseconds deadline = kDeadline);
    ~FolderCalls() override;
    FolderCalls(const FolderCalls&) = delete;
    FolderCalls& operator=(const FolderCalls&) = delete;

    // False from a call that missed its deadline until that call returns, from a call that returned
    // with no answer (its disk's, or its helper's failure) until the next call is made, and after
    // stop().
    bool answering() const;
    // True from a call that missed its deadline until that call returns, and after stop(): no call
    // is made meanwhile.
    bool hangs() const;
    // Why the last call returned with no answer, when the process that asked it failed.
    std::optional<QString> failure() const;
    // What the calls have found of the folder itself: nothing until a call has returned or missed
    // its deadline, then whether one hangs now; nothing once stopped, as no call is made any more.
    std::optional<bool> answers() const;
    // How long the last listing took when that was longer than the deadline (the folder answers,
    // slowly); nothing otherwise.
    std::optional<std::chrono::milliseconds> slowListing() const;
    // Any thread: the folder is let go. A caller waiting on a call returns at once with no answer,
    // and later calls are not made, so that whoever lets a hung folder go never waits on it.
    void stop();

    // Any thread; one call at a time (the coordinator's queue makes them).
    std::expected<QList<FolderEntry>, ListingError> listFolder(const QString& path) override;
    std::expected<QList<FolderEntry>, ListingError> listFolder(
        const QString& path, const std::function<bool()>& answered) override;
    std::expected<QList<FolderEntry>, ListingError> listNames(
        const QString& path, const std::function<bool()>& answered) override;
    std::optional<FileStat> stat(const QString& path) override;
    std::optional<FileStat> linkStat(const QString& path) override;
    std::expected<std::optional<FileStat>, NoAnswer> lookUp(const QString& path, bool followLinks) override;
    std::expected<QList<std::optional<FileStat>>, NoAnswer> lookUpIn(const QString& folder, const QStringList& names,
        std::chrono::milliseconds budget, const std::function<bool()>& answered) override;
    bool exists(const QString& path) override;
    int readError(const QString& path) override;
    std::expected<int, NoAnswer> readErrorAnswer(const QString& path) override;
    int writeError(const QString& path) override;
    bool isHeld(const QString& path) override;
    bool asksAside(const QString& path) override;

    static constexpr std::chrono::seconds kDeadline{5};

private:
    struct Worker;
    template <class Result, class Call> std::optional<Result> run(const QString& what, Call call);
    // Under the worker's lock: starts the folder's thread unless it runs; why the system refused it.
    std::optional<QString> startThread();
    // Under the worker's lock, as each call returns.
    void noteAnswer(std::optional<NoAnswer> unanswered);
    std::expected<QList<FolderEntry>, ListingError> list(
        const QString& path, const std::function<bool()>& answered, bool lookUpUntyped);

    std::shared_ptr<Worker> m_worker;  // shared with its thread, which may outlive this object
    FileSystem& m_files;
    const QString m_folderName;
    const std::chrono::milliseconds m_deadline;
    std::atomic<qint64> m_slowListingMs{0};  // 0 while listings take less than the deadline
};

}  // namespace harkwell
