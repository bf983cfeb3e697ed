/*
 * Serves a read-only QIODevice made of head bytes, then a file's bytes, then tail bytes. A reader
 * thread fills a queue of chunks that readData drains. open() resets the shared state under m_lock
 * and starts readAhead(). seek() moves the reader through restartAt(), which bumps m_generation so
 * a read under way for the old place is thrown away. close() and the destructor stop and join the
 * thread. The reader waits on m_wake until readData frees room or a seek moves it, and queues
 * readyRead after each chunk or failure.
 */
#include "service/UploadBody.h"
#include "platform/threads/ThreadName.h"
#include "platform/threads/ThreadStart.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace harkwell {

UploadBody::UploadBody(QByteArray head, UploadFile file, qint64 fileSize, QByteArray tail, QObject* parent)
    : QIODevice(parent), m_head(std::move(head)), m_file(std::move(file)), m_fileSize(fileSize), m_tail(std::move(tail))
{
}

UploadBody::~UploadBody() { stopReader(); }

bool UploadBody::open(OpenMode mode)
{
    // Rejects WriteOnly and ReadWrite; only a plain read mode opens.
    if ((mode & ReadWrite) != ReadOnly)
        return false;
    // Joins any reader left from an earlier open before its state is reset under it.
    stopReader();
    {
        std::lock_guard locker(m_lock);
        m_stop = false;
        m_chunks.clear();
        m_buffered = 0;
        m_next = 0;
        m_error.clear();
    }
    // Unbuffered keeps QIODevice from reading ahead itself, so pos() in readData is where each
    // copy starts.
    if (!QIODevice::open(ReadOnly | Unbuffered))
        return false;
    auto started = ThreadStart::start([this] {
        ThreadName::set("hw.upload.read");
        readAhead();
    });
    if (!started) {
        // The upload fails with this reason, and is tried again as a failed one is.
        QIODevice::close();
        setErrorString(started.error());
        return false;
    }
    m_reader = std::move(*started);
    return true;
}

void UploadBody::close()
{
    stopReader();
    QIODevice::close();
}

// Setting m_stop under the lock before notifying means the reader cannot miss the wake between its
// check and its wait.
void UploadBody::stopReader()
{
    {
        std::lock_guard locker(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_reader.joinable())
        m_reader.join();
}

bool UploadBody::seek(qint64 pos)
{
    if (!QIODevice::seek(pos))
        return false;
    // Maps the body position onto the file and clamps it. With a 200-byte head, a seek to 100
    // gives 0. A seek into the tail gives m_fileSize, where the reader has nothing left to read.
    restartAt(std::clamp(pos - m_head.size(), qint64(0), m_fileSize));
    return true;
}

QString UploadBody::failure() const
{
    std::lock_guard locker(m_lock);
    return m_error;
}

void UploadBody::restartAt(qint64 fileOffset)
{
    {
        std::lock_guard locker(m_lock);
        // Keeps the queue when the target lies between the first chunk's start and the last
        // chunk's end. With chunks at 0 and 262144, a seek to 300000 discards nothing.
        if (!m_chunks.empty() && m_chunks.front().offset <= fileOffset
            && fileOffset <= m_chunks.back().offset + m_chunks.back().bytes.size())
            return;  // already read, or being read next
        if (m_chunks.empty() && m_next == fileOffset)
            return;
        m_chunks.clear();
        m_buffered = 0;
        m_next = fileOffset;
        m_error.clear();
        // The new generation tells a pread in progress that its bytes belong to the old position.
        ++m_generation;
    }
    m_wake.notify_all();
}

void UploadBody::readAhead()
{
    // Opening here keeps the descriptor on this thread for the whole read.
    const std::expected<OpenedFile, OpenFailure> opened = m_file.open();
    QByteArray buffer;
    std::unique_lock locker(m_lock);
    if (!opened) {
        m_error = opened.error().text;
        locker.unlock();
        // Queued, so the consumer's thread calls readData, finds m_error and fails the read.
        QMetaObject::invokeMethod(this, &QIODevice::readyRead, Qt::QueuedConnection);
        return;
    }
    while (true) {
        // Sleeps until stopped, or until there is no error, bytes remain and less than
        // kReadAheadBytes is queued. The check comes before a read, so the queue can reach
        // kReadAheadBytes plus one chunk less a byte.
        m_wake.wait(
            locker, [this] { return m_stop || (m_error.isEmpty() && m_next < m_fileSize && m_buffered < kReadAheadBytes); });
        if (m_stop)
            break;
        const qint64 offset = m_next;
        const quint64 generation = m_generation;
        // The last chunk is the remainder: a 600 KiB file reads 256, 256 and 88 KiB.
        const qint64 wanted = std::min(kChunkBytes, m_fileSize - offset);
        // The lock is released during pread so readData and seek are not held up by the disk.
        locker.unlock();

        buffer.resize(wanted);
        qint64 got = 0;
        int readError = 0;
        while (got < wanted) {
            // pread takes an explicit offset, so the descriptor's own position never matters.
            const ssize_t n = ::pread(opened->descriptor(), buffer.data() + got, size_t(wanted - got), off_t(offset + got));
            if (n < 0 && errno == EINTR)
                continue;
            // A return of 0 before `wanted` means the file ended early; readError stays 0 for the
            // "became shorter" message.
            if (n <= 0) {
                readError = n < 0 ? errno : 0;
                break;
            }
            got += n;
        }

        locker.lock();
        // A seek happened during the read, so these bytes are for a place no longer wanted.
        if (generation != m_generation)
            continue;
        if (got < wanted) {
            m_error
                = readError != 0
                      ? QStringLiteral("Could not read %1: %2").arg(m_file.path, QString::fromLocal8Bit(std::strerror(readError)))
                      : QStringLiteral("%1 became shorter while it was being sent.").arg(m_file.path);
        } else {
            m_chunks.push_back({offset, buffer});
            m_buffered += wanted;
            m_next = offset + wanted;
        }
        locker.unlock();
        QMetaObject::invokeMethod(this, &QIODevice::readyRead, Qt::QueuedConnection);
        // Relocked before the loop's wait, which requires the lock to be held.
        locker.lock();
    }
}

qint64 UploadBody::readData(char* data, qint64 maxSize)
{
    const qint64 position = pos();
    const qint64 headSize = m_head.size();
    if (position < headSize) {
        const qint64 n = std::min(maxSize, headSize - position);
        std::memcpy(data, m_head.constData() + position, size_t(n));
        return n;
    }
    const qint64 fileEnd = headSize + m_fileSize;
    if (position >= fileEnd) {
        // At the tail's end n is 0 or less, and -1 reports end of data.
        const qint64 n = std::min(maxSize, qint64(m_tail.size()) - (position - fileEnd));
        if (n <= 0)
            return -1;
        std::memcpy(data, m_tail.constData() + (position - fileEnd), size_t(n));
        return n;
    }

    const qint64 fileOffset = position - headSize;
    qint64 copied = 0;
    bool freed = false;
    {
        std::lock_guard locker(m_lock);
        // Drops chunks wholly behind the read position; their bytes count no longer toward
        // m_buffered.
        while (!m_chunks.empty() && m_chunks.front().offset + m_chunks.front().bytes.size() <= fileOffset) {
            m_buffered -= m_chunks.front().bytes.size();
            m_chunks.pop_front();
            freed = true;
        }
        if (!m_chunks.empty() && m_chunks.front().offset <= fileOffset) {
            const Chunk& chunk = m_chunks.front();
            const qint64 at = fileOffset - chunk.offset;
            copied = std::min(maxSize, qint64(chunk.bytes.size()) - at);
            std::memcpy(data, chunk.bytes.constData() + at, size_t(copied));
        } else if (!m_error.isEmpty()) {
            setErrorString(m_error);
            return -1;
        }
    }
    // Freed room may satisfy the reader's wait condition, so it is woken outside the lock.
    if (freed)
        m_wake.notify_all();
    return copied;  // 0: the reader is still on its way; readyRead follows
}

}  // namespace harkwell
