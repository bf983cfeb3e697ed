/*
 * Runs a private PipeWire server, WirePlumber and pipewire-pulse inside a temporary folder on a
 * private session bus, and drives them with pw-cli, pw-metadata, pw-link, pw-play and paplay. The
 * constructor points every runtime, home and bus path into that folder, starts the servers,
 * creates a null sink and a virtual microphone and waits until the session manager picks them as
 * defaults; a failure sets m_error and stops there. Long-lived children go through spawn, which
 * keeps them in m_processes for the destructor to stop; one-shot tools go through run, and polling
 * through waitFor.
 */
#include "support/PipeWireRig.h"

#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QtEndian>

#include <cmath>
#include <csignal>

namespace harkwell::test {

namespace {

constexpr int kStartTimeoutMs = 10000;

// Builds the pw-cli property block for a null-audio-sink adapter node at 48000 Hz; with driver
// false it adds node.driver=false, and object.linger=true lets the node stay after the pw-cli that
// made it exits.
QString nullNode(
    const QString& name, const QString& description, const char* mediaClass, const char* positions, bool driver = true)
{
    return QStringLiteral("{ factory.name=support.null-audio-sink node.name=%1 node.description=\"%2\" media.class=%3 "
                          "object.linger=true audio.rate=48000 audio.position=[%4] %5 }")
        .arg(name, description, QString::fromLatin1(mediaClass), QString::fromLatin1(positions),
            QString::fromLatin1(driver ? "" : "node.driver=false"));
}

}  // namespace

PipeWireRig::PipeWireRig()
{
    // Without a private folder or a bus address there is nowhere to run the servers apart from the
    // user's, so construction stops with only the error set.
    if (!m_dir.isValid() || m_bus.address().isEmpty()) {
        m_error = QStringLiteral("no private folder or session bus for the audio rig");
        return;
    }
    const QString root = m_dir.path();
    for (const char* sub : {"home", "config", "state", "data"})
        QDir(root).mkpath(QString::fromLatin1(sub));
    // Children inherit the test's environment, with every runtime, home and config path moved into
    // the private folder so they neither read nor change the user's own audio setup.
    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root);
    m_env.insert(QStringLiteral("PIPEWIRE_RUNTIME_DIR"), root);
    m_env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
    m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
    m_env.insert(QStringLiteral("XDG_STATE_HOME"), root + QStringLiteral("/state"));
    m_env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
    m_env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus.address());
    // No system bus: the session manager must not reach the machine's logind or Bluetooth.
    m_env.insert(
        QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=") + root + QStringLiteral("/no-system-bus"));
    m_env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), root + QStringLiteral("/pulse"));
    m_env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + root + QStringLiteral("/pulse/native"));
    m_env.remove(QStringLiteral("PIPEWIRE_REMOTE"));
    // This process finds the rig before any runtime folder a test's home sets.
    m_oldRuntime = qgetenv("PIPEWIRE_RUNTIME_DIR");
    qputenv("PIPEWIRE_RUNTIME_DIR", QFile::encodeName(root));
    if (!startServer())
        return;
    if (!run(QStringLiteral("pw-cli"), {QStringLiteral("create-node"), QStringLiteral("adapter"),
                                           nullNode(kSinkName, QStringLiteral("Test Sink"), "Audio/Sink", "FL FR", false)})
        || !run(QStringLiteral("pw-cli"),
            {QStringLiteral("create-node"), QStringLiteral("adapter"),
                nullNode(kMicrophoneName, QStringLiteral("Test Microphone"), "Audio/Source/Virtual", "MONO", false)})) {
        m_error = QStringLiteral("pw-cli could not create the test sink and microphone");
        return;
    }
    // The session manager chooses defaults on its own schedule, so both keys are polled through
    // pw-metadata until they name the new nodes.
    if (!waitFor(
            [&] {
                return defaultOf("default.audio.sink") == QLatin1String(kSinkName)
                       && defaultOf("default.audio.source") == QLatin1String(kMicrophoneName);
            },
            kStartTimeoutMs))
        m_error = QStringLiteral("the session manager did not choose the test sink and microphone as defaults");
}

PipeWireRig::~PipeWireRig()
{
    for (auto& process : m_processes)
        stop(process.get());
    if (m_oldRuntime.isNull())
        qunsetenv("PIPEWIRE_RUNTIME_DIR");
    else
        qputenv("PIPEWIRE_RUNTIME_DIR", m_oldRuntime);
}

bool PipeWireRig::startServer()
{
    const QString socket = m_dir.filePath(QStringLiteral("pipewire-0"));
    // Stale socket and lock files from an earlier server would let the existence check below pass
    // before the new server listens.
    QFile::remove(socket);
    QFile::remove(socket + QStringLiteral(".lock"));
    m_pipewire = spawn(QStringLiteral("pipewire"), {});
    if (!m_pipewire || !waitFor([&] { return QFileInfo(socket).exists(); }, kStartTimeoutMs)) {
        m_error = QStringLiteral("pipewire did not start (is the pipewire package installed?)");
        return false;
    }
    // The session manager and the pulse server need pipewire's socket, so they start only after it
    // appears; the pulse server counts as ready once its socket file exists.
    m_wireplumber = spawn(QStringLiteral("wireplumber"), {});
    m_pulse = spawn(QStringLiteral("pipewire-pulse"), {});
    const QString pulse = m_dir.filePath(QStringLiteral("pulse/native"));
    if (!m_wireplumber || !m_pulse || !waitFor([&] { return QFileInfo(pulse).exists(); }, kStartTimeoutMs)) {
        m_error = QStringLiteral("wireplumber or pipewire-pulse did not start");
        return false;
    }
    return true;
}

void PipeWireRig::stopServer()
{
    // The session manager and the pulse server leave when pipewire does; stopped anyway by id.
    for (QProcess* process : {m_pulse, m_wireplumber, m_pipewire})
        stop(process);
    m_pulse = m_wireplumber = m_pipewire = nullptr;
}

bool PipeWireRig::restartServer()
{
    stop(m_pipewire);
    stopServer();
    if (!startServer())
        return false;
    // After a restart the nodes are created again; only the default sink is awaited here, not the
    // microphone.
    return run(QStringLiteral("pw-cli"), {QStringLiteral("create-node"), QStringLiteral("adapter"),
                                             nullNode(kSinkName, QStringLiteral("Test Sink"), "Audio/Sink", "FL FR", false)})
           && run(QStringLiteral("pw-cli"),
               {QStringLiteral("create-node"), QStringLiteral("adapter"),
                   nullNode(kMicrophoneName, QStringLiteral("Test Microphone"), "Audio/Source/Virtual", "MONO", false)})
           && waitFor([&] { return defaultOf("default.audio.sink") == QLatin1String(kSinkName); }, kStartTimeoutMs);
}

QProcess* PipeWireRig::spawn(const QString& program, const QStringList& arguments)
{
    auto process = std::make_unique<QProcess>();
    // Standard output goes to the null device so a chatty child cannot fill a pipe nobody reads,
    // while its error output reaches the test's own stderr.
    process->setProcessEnvironment(m_env);
    process->setWorkingDirectory(m_dir.path());
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->start(program, arguments);
    if (!process->waitForStarted(kStartTimeoutMs))
        return nullptr;
    m_processes.push_back(std::move(process));
    return m_processes.back().get();
}

bool PipeWireRig::run(const QString& program, const QStringList& arguments, QString* output)
{
    QProcess process;
    process.setProcessEnvironment(m_env);
    process.start(program, arguments);
    // A tool still running at the deadline is killed and reaped, so no child outlives a failed
    // call.
    if (!process.waitForFinished(kStartTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    if (output)
        *output = QString::fromUtf8(process.readAllStandardOutput());
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool PipeWireRig::waitFor(const std::function<bool()>& ready, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // ready is checked before the clock, so it runs at least once even with a zero timeout;
    // between checks this thread sleeps 20 ms without running its event loop.
    while (!ready()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(20);
    }
    return true;
}

QString PipeWireRig::defaultOf(const char* key)
{
    QString output;
    if (!run(QStringLiteral("pw-metadata"),
            {QStringLiteral("-n"), QStringLiteral("default"), QStringLiteral("0"), QString::fromLatin1(key)}, &output))
        return {};
    // For output holding {"name":"abc"}, the name starts 9 characters after the match, the length
    // of the searched prefix, and ends at the next quote; a failed run or a missing key gives an
    // empty string.
    const qsizetype at = output.indexOf(QLatin1String("{\"name\":\""));
    if (at < 0)
        return {};
    const qsizetype start = at + 9;
    return output.mid(start, output.indexOf(QLatin1Char('"'), start) - start);
}

// A WAV file of 32-bit float samples: the players read it as written, so levels are exact.
QString PipeWireRig::toneFile(double frequency, float amplitude, double seconds, int channels)
{
    const QString path = m_dir.filePath(QStringLiteral("tone-%1.wav").arg(++m_files));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    // Frames are truncated to whole frames; each sample is a 4-byte float, so with a kRate of
    // 48000, 0.5 s in stereo gives 24000 frames and 192000 data bytes.
    const quint32 frames = quint32(seconds * kRate);
    const quint32 dataBytes = frames * quint32(channels) * 4;
    QDataStream out(&file);
    out.setByteOrder(QDataStream::LittleEndian);
    out.setFloatingPointPrecision(QDataStream::SinglePrecision);
    out.writeRawData("RIFF", 4);
    // The RIFF size counts everything after this field: the 36 header bytes that follow plus the
    // samples.
    out << quint32(36 + dataBytes);
    out.writeRawData("WAVEfmt ", 8);
    // Format tag 3 is IEEE float in the WAV standard; the byte rate and block align follow from 4
    // bytes per sample per channel.
    out << quint32(16) << quint16(3) << quint16(channels) << quint32(kRate) << quint32(kRate * channels * 4)
        << quint16(channels * 4) << quint16(32);
    out.writeRawData("data", 4);
    out << dataBytes;
    for (quint32 i = 0; i < frames; ++i) {
        const float sample = amplitude * float(std::sin(2.0 * M_PI * frequency * double(i) / kRate));
        for (int c = 0; c < channels; ++c)
            out << sample;
    }
    return path;
}

qint64 PipeWireRig::play(Client client, double frequency, float amplitude, double seconds, const QString& sink)
{
    const QString file = toneFile(frequency, amplitude, seconds, 2);
    QProcess* player = client == Client::Native ? spawn(QStringLiteral("pw-play"), {QStringLiteral("--target=") + sink, file})
                                                : spawn(QStringLiteral("paplay"), {QStringLiteral("--device=") + sink, file});
    // The pid lets a test find the player's stream and later stop it with stopPlayer; 0 means the
    // player did not start.
    return player ? player->processId() : 0;
}

bool PipeWireRig::feedMicrophone(double frequency, float amplitude, double seconds, bool ownApplication)
{
    // m_files + 1 is the number toneFile is about to use, so the feed node and its tone file share
    // a number and repeated feeds get distinct node names.
    const QString feed = QStringLiteral("harkwell-mic-feed-%1").arg(m_files + 1);
    const QString file = toneFile(frequency, amplitude, seconds, 1);
    // With ownApplication the feed carries application properties named after itself, so it shows
    // up as an application of its own rather than a bare node.
    const QString properties = ownApplication ? QStringLiteral("{ node.name=%1 node.autoconnect=false application.name=%1 "
                                                               "application.process.binary=%1 }")
                                                    .arg(feed)
                                              : QStringLiteral("{ node.name=%1 node.autoconnect=false }").arg(feed);
    // Target 0 and node.autoconnect=false keep the session manager from linking the feed anywhere,
    // so it reaches only the microphone through the explicit link below.
    if (!spawn(QStringLiteral("pw-play"), {QStringLiteral("--target=0"), QStringLiteral("--properties=") + properties, file}))
        return false;
    return waitFor(
        [&] {
            // pw-link fails until pw-play has made its output port, so the link is retried until
            // it succeeds or the wait ends.
            return run(QStringLiteral("pw-link"),
                {feed + QStringLiteral(":output_MONO"), QString::fromLatin1(kMicrophoneName) + QStringLiteral(":input_MONO")});
        },
        kStartTimeoutMs);
}

void PipeWireRig::stopPlayer(qint64 pid)
{
    for (auto& process : m_processes)
        if (process->processId() == pid)
            stop(process.get());
}

bool PipeWireRig::addSink(const QString& name, const QString& description)
{
    return run(QStringLiteral("pw-cli"),
        {QStringLiteral("create-node"), QStringLiteral("adapter"), nullNode(name, description, "Audio/Sink", "FL FR", false)});
}

bool PipeWireRig::addMicrophone()
{
    return run(QStringLiteral("pw-cli"),
               {QStringLiteral("create-node"), QStringLiteral("adapter"),
                   nullNode(kMicrophoneName, QStringLiteral("Test Microphone"), "Audio/Source/Virtual", "MONO", false)})
           && waitFor([&] { return defaultOf("default.audio.source") == QLatin1String(kMicrophoneName); }, kStartTimeoutMs);
}

bool PipeWireRig::removeNode(const QString& name) { return run(QStringLiteral("pw-cli"), {QStringLiteral("destroy"), name}); }

bool PipeWireRig::setDefaultSink(const QString& name)
{
    // Writes the configured default as a JSON name; the session manager then settles the effective
    // default, which is polled until it names this sink.
    if (!run(QStringLiteral("pw-metadata"),
            {QStringLiteral("-n"), QStringLiteral("default"), QStringLiteral("0"),
                QStringLiteral("default.configured.audio.sink"), QStringLiteral("{ \"name\": \"%1\" }").arg(name),
                QStringLiteral("Spa:String:JSON")}))
        return false;
    return waitFor([&] { return defaultOf("default.audio.sink") == name; }, kStartTimeoutMs);
}

void PipeWireRig::stop(QProcess* process)
{
    if (!process || process->state() == QProcess::NotRunning)
        return;
    process->terminate();
    if (!process->waitForFinished(3000)) {
        process->kill();
        process->waitForFinished(3000);
    }
}

}  // namespace harkwell::test
