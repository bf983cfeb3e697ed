#pragma once
// Records what would have been opened; can play a desktop that knows no application for it.

#include "platform/workspace/Workspace.h"

#include <QList>
#include <QMutex>

namespace harkwell {

class FakeWorkspace final : public Workspace {
public:
    static constexpr char kNoApplication[] = "No application knows how to open it.";

    // Answers at once: opened, or, told to fail, kNoApplication.
    void open(const QUrl& url, Opened opened = {}) override
    {
        bool succeeds = true;
        {
            QMutexLocker locker(&m_lock);
            m_opened.append(url);
            succeeds = m_succeeds;
        }
        if (opened)
            opened(succeeds ? std::nullopt : std::optional(QString::fromLatin1(kNoApplication)));
    }
    QList<QUrl> opened() const
    {
        QMutexLocker locker(&m_lock);
        return m_opened;
    }
    void setSucceeds(bool succeeds)
    {
        QMutexLocker locker(&m_lock);
        m_succeeds = succeeds;
    }

private:
    mutable QMutex m_lock;  // guards every field
    QList<QUrl> m_opened;
    bool m_succeeds = true;
};

}  // namespace harkwell
