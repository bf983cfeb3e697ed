#pragma once
// This process's mount table (/proc/self/mountinfo), kept and read again only once the kernel says
// it changed: a question asked for every call to a watched folder costs no read of the table.
// Safe to use from several threads at once.

#include <QByteArray>

#include <mutex>

namespace harkwell {

class MountTable {
public:
    MountTable();
    ~MountTable();
    MountTable(const MountTable&) = delete;
    MountTable& operator=(const MountTable&) = delete;

    // The table's text as it stands; empty when it cannot be read.
    QByteArray current();

private:
    std::mutex m_lock;  // guards both fields below
    int m_watch = -1;   // the table opened, which the kernel marks when a mount comes or goes
    QByteArray m_text;
};

}  // namespace harkwell
