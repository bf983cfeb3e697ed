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

    struct Reading {
        QByteArray text;     // empty when the table cannot be read
        quint64 generation;  // the same for as long as the table has not changed
    };
    // The table as it stands.
    Reading current();

private:
    std::mutex m_lock;  // guards every field below
    int m_watch = -1;   // the table opened, which the kernel marks when a mount comes or goes
    QByteArray m_text;
    quint64 m_generation = 0;
};

}  // namespace harkwell
