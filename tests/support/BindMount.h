#pragma once
// A disk that can be unplugged and plugged in again: a folder (the disk's content) mounted over a
// mount point, which an unmount leaves behind as an empty folder of the file system below, as a
// removable disk's mount point is left. Mounted with mount(8), which takes a root's rights; a
// mount that cannot be made fails the test that wanted it. Unmounted with the object.

#include <QProcess>
#include <QString>
#include <QStringList>

namespace harkwell::test {

class BindMount {
public:
    BindMount(QString content, QString mountPoint) : m_content(std::move(content)), m_mountPoint(std::move(mountPoint)) { }
    ~BindMount()
    {
        if (m_mounted)
            (void)unplug();
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;

    // True once the content shows at the mount point; error() says why not.
    bool plugIn()
    {
        m_mounted = run({QStringLiteral("mount"), QStringLiteral("--bind"), m_content, m_mountPoint});
        return m_mounted;
    }
    // Lazily, as a disk pulled out while a file of it is open: the mount point is empty at once.
    bool unplug()
    {
        const bool done = run({QStringLiteral("umount"), QStringLiteral("--lazy"), m_mountPoint});
        m_mounted = m_mounted && !done;
        return done;
    }
    QString error() const { return m_error; }

private:
    bool run(const QStringList& command)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(command.first(), command.mid(1));
        const bool ran = process.waitForFinished(30000);
        const bool ok = ran && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        if (!ok)
            m_error = command.join(QLatin1Char(' ')) + QStringLiteral(": ") + QString::fromLocal8Bit(process.readAll()).trimmed()
                      + (ran ? QString() : QStringLiteral(" (did not end)"));
        return ok;
    }

    QString m_content;
    QString m_mountPoint;
    bool m_mounted = false;
    QString m_error;
};

}  // namespace harkwell::test
