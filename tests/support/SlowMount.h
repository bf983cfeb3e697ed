#pragma once
// A folder that hangs when opened, as a dead network mount does: a FUSE file system (the system
// python3 with python3-fuse) whose root takes a minute to open, and, when asked, every name inside
// it a minute to look up; or one whose root answers and whose folder "inner" (or file "note.md")
// inside hangs; or, answering at once, a folder whose files vanish between its listing and their
// look-up; or a slow but answering one over a folder of real files. Unmounted and ended with the
// object, which lets every waiter go.

#include <QProcess>
#include <QString>

#include <memory>

namespace harkwell::test {

class SlowMount {
public:
    // Making: the root is listed slowly, as with Listing, and a name looked up there is missing at
    // once; making a folder there hangs.
    enum class Hang { Listing, ListingAndLookups, InnerFolder, InnerFileTimes, Making };
    // What the root lists: nothing, or kept.md (there when looked up) with gone.md and
    // gone-untyped.md (listed, the second without a type, and gone when looked up).
    enum class Content { Empty, Vanishing };
    explicit SlowMount(QString mountPoint, int hangSeconds = 60, Hang hang = Hang::Listing, Content content = Content::Empty);
    // How a read reaches the server: through the page cache, whose reader waits where a signal
    // ends it; or, as a network mount's server may ask (direct I/O), each read a request of its
    // own, whose reader, once the server has taken the request, waits where no signal reaches it,
    // SIGKILL included, until the server answers.
    enum class Reads { Cached, Direct };
    // A mount that answers every call, each after `secondsPerCall`, and shows the files of
    // `backing` (one level); while a file is at `readHold` (when given), reads of them wait (those
    // that reach `holdFrom` bytes or beyond), and each read that begins waiting adds a line (its
    // path and offset) to a file at `readHeld` (when given).
    static std::unique_ptr<SlowMount> answeringSlowly(QString mountPoint, QString backing, double secondsPerCall,
        QString readHold = {}, QString readHeld = {}, Reads reads = Reads::Cached, qint64 holdFrom = 0);
    ~SlowMount();
    SlowMount(const SlowMount&) = delete;
    SlowMount& operator=(const SlowMount&) = delete;

    // Lets every user of the machine in, not only the one who mounted it (root's mount, used by a
    // process run under another user). Before start().
    void openToEveryUser() { m_everyUser = true; }
    // Mounts and waits until the mount is in place; false, with error(), when the rig is missing.
    bool start();
    // Ends the server and leaves the mount in place, as a share whose connection is gone: every
    // call there fails with ENOTCONN until the object goes.
    void dropConnection();
    QString error() const { return m_error; }

private:
    bool isMounted() const;

    QString m_mountPoint;
    int m_hangSeconds;
    Hang m_hang;
    Content m_content;
    QString m_backing;
    double m_secondsPerCall = 0;
    QString m_readHold;
    QString m_readHeld;
    qint64 m_holdFrom = 0;
    Reads m_reads = Reads::Cached;
    bool m_everyUser = false;
    bool m_mounted = false;
    QProcess m_server;
    QString m_error;
};

}  // namespace harkwell::test
