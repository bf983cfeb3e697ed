#pragma once
// The fake panel (tests/support/tray_host.py) driven from a test: started on the session bus the
// process's environment names, told commands, its JSON lines read while this process's event loop
// runs. A program whose own tray icons it shows keeps one for the whole program, since Qt asks once
// whether a panel is there.

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTest>

namespace harkwell::test {

class TrayHost {
public:
    bool start(const QStringList& arguments = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DBUS_SESSION_BUS_ADDRESS", qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"));
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start("/usr/bin/python3", QStringList{HARKWELL_TRAY_HOST} + arguments);
        return m_process.waitForStarted(10000) && next("ready").value("ready").toBool();
    }
    ~TrayHost()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    void send(const QByteArray& command) { m_process.write(command + '\n'); }

    // The next line that holds `key`, read while this process's event loop runs, since the panel
    // calls back into it; empty after `waitMs` (ten seconds unless a reading is known to be long).
    QJsonObject next(const QString& key, int waitMs = 10000)
    {
        QJsonObject found;
        const auto take = [&] {
            while (m_process.canReadLine()) {
                const QJsonObject line = QJsonDocument::fromJson(m_process.readLine()).object();
                if (line.contains("error"))
                    qWarning() << "tray host:" << line.value("error").toString();
                if (line.contains(key)) {
                    found = line;
                    return true;
                }
            }
            return false;
        };
        if (!QTest::qWaitFor(take, waitMs))
            qWarning() << "tray host: no line with" << key;
        return found;
    }

private:
    QProcess m_process;
};

}  // namespace harkwell::test
