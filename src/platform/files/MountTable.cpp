#include "platform/files/MountTable.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace harkwell {

namespace {

// The whole table from the start of the open file; empty when it cannot be read.
QByteArray readFrom(int fd)
{
    QByteArray text;
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return text;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        return got == 0 ? text : QByteArray();
    }
}

}  // namespace

MountTable::MountTable() : m_watch(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC))
{
    if (m_watch >= 0)
        m_text = readFrom(m_watch);
}

MountTable::~MountTable()
{
    if (m_watch >= 0)
        ::close(m_watch);
}

MountTable::Reading MountTable::current()
{
    std::lock_guard<std::mutex> locked(m_lock);
    if (m_watch < 0)
        return {};
    // A mount or an unmount since the last look marks the open table; the look clears the mark.
    pollfd changed{m_watch, POLLPRI, 0};
    if (m_text.isEmpty() || (::poll(&changed, 1, 0) > 0 && (changed.revents & (POLLPRI | POLLERR)))) {
        m_text = readFrom(m_watch);
        ++m_generation;
    }
    return {m_text, m_generation};
}

}  // namespace harkwell
