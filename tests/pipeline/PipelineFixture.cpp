/*
 * Builds the capture-pipeline test fixture and the helpers it shares with the rest of the program.
 * Three function-local statics (the file helper, the slow-starting helper and the watched file
 * system) are made once with new and never freed, so calls they let go can outlive any one
 * fixture. The constructor prepares settings, pairing, the retry watermark and the ledger, then
 * builds the coordinator, status and pipeline. useDeadline, readThrough and restart take apart and
 * rebuild in dependency order: the pipeline first, then the command, then the coordinator. The
 * destructor aborts open replies and drains deferred deletes before the coordinator and the probe
 * threads go.
 */
#include "PipelineFixture.h"

#include "foundation/HarkwellLog.h"
#include "pipeline/CaptureRetry.h"
#include "platform/defaults/Defaults.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/paths/Paths.h"
#include "service/Keychain.h"

#include <QDir>
#include <QFile>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTest>

namespace harkwell::test {

FileHelper& programFileHelper()
{
    // Made with new and never deleted, so the helper lives until the process ends, past every
    // fixture; each line it logs goes to HarkwellLog.
    static FileHelper* helper = new FileHelper(programProcesses(), programStuckMounts(), QByteArrayLiteral(HARKWELL_BINARY),
        [](const QString& line) { HarkwellLog::log(line); });
    return *helper;
}

FileHelper& programSlowStartingFileHelper()
{
    // The real binary, started by a script that waits first: the child keeps the script's process
    // and arguments, so the helper cannot tell it from its own.
    static QTemporaryDir place;
    // The lambda runs once, on the first call. The script sleeps 7 s, then execs the real binary
    // with the same arguments ("$@"). qFatal ends the run if the script cannot be written or made
    // executable. The QTemporaryDir is static too, so the script stays for as long as the helper
    // can start it.
    static FileHelper* helper = [] {
        const QString script = place.filePath(QStringLiteral("slow-start"));
        QFile file(script);
        if (!file.open(QIODevice::WriteOnly) || file.write("#!/bin/sh\nsleep 7\nexec '" HARKWELL_BINARY "' \"$@\"\n") < 0
            || !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
            qFatal("cannot write %s", qPrintable(script));
        return new FileHelper(programProcesses(), programStuckMounts(), QFile::encodeName(script),
            [](const QString& line) { HarkwellLog::log(line); });
    }();
    return *helper;
}

MountAwareFileSystem& programWatchedFiles()
{
    // Built over the program's file helper, so both keep the same lifetime, to the end of the
    // process.
    static MountAwareFileSystem* files = new MountAwareFileSystem(programFiles(), programFileHelper());
    return *files;
}

PipelineFixture::PipelineFixture(bool uploads)
{
    // Only the pipeline's clock moves by itself; coordinatorClock and commandClock stay still
    // until a test advances them.
    clock.setAutoAdvance(true);
    // Both folders must exist before the settings name them as "~/Vault" and "~/Memos" under the
    // temporary home.
    home.make(QStringLiteral("Vault"));
    home.make(QStringLiteral("Memos"));

    settings = std::make_unique<Settings>(home.path() + QStringLiteral("/settings.json"));
    settings->update([&](AppSettings& s) {
        s.vaultPath = QStringLiteral("~/Vault");
        s.captureMirelonEnabled = uploads;
        WatchedFolder folder;
        folder.id = QString::fromLatin1(kFolderId);
        folder.path = QStringLiteral("~/Memos");
        folder.displayName = QStringLiteral("Memos");
        s.watchedFoldersRaw = QList<WatchedFolder>{folder};
    });

    isPaired(true);
    // Notes made by the tests are all younger than the retry watermark.
    Defaults::standard().setDate(
        QString::fromLatin1(CaptureRetry::kWatermarkKey), QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC));

    // The ledger is made before makeCoordinator because the coordinator holds a reference to
    // *ledger.
    ledger = std::make_unique<CaptureStateStore>(Paths::stateFile(), Paths::legacyWatcherStateFile(), clock);
    // The folder counts as indexed, so a file in it is new to the first tick.
    ledger->markSeen(
        QString::fromLatin1(CaptureStateStore::kIndexMarker), QString(), QString::fromLatin1(kFolderId), clock.now());
    // The order matters: makePipeline takes raw pointers to settings, ledger, coordinator and
    // status, so all of them must exist first.
    makeCoordinator();
    status = std::make_unique<CaptureStatus>(*settings, clock, files, stuckMounts, processes);
    makePipeline();
}

void PipelineFixture::makeCoordinator()
{
    // The folder list is read from settings at each call, so a folder added later by watchAlso is
    // seen without a rebuild.
    coordinator = std::make_unique<CaptureCoordinator>(
        *ledger, CaptureProbes{files, durations, coordinatorClock, processes, probeThreads, stuckMounts},
        [this] { return settings->enabledWatchedFolders(); }, notifications, deadline);
}

void PipelineFixture::useDeadline(std::chrono::milliseconds callDeadline)
{
    // Reset in reverse dependency order, because the pipeline holds raw pointers to the command
    // and the coordinator. The deadline is set before the rebuild so that both new objects take
    // it.
    pipeline.reset();
    command.reset();
    coordinator.reset();
    deadline = callDeadline;
    makeCoordinator();
    makePipeline();
}

void PipelineFixture::readThrough(FileHelper& helper)
{
    // The coordinator is kept. Only the pipeline and the command are rebuilt, so that SourceReads
    // wraps the new reader.
    pipeline.reset();
    command.reset();
    reader = &helper;
    makePipeline();
}

void PipelineFixture::makePipeline()
{
    // The setup lambda reads settings each time it runs, so a later change to the command or the
    // vault path reaches the existing command object.
    command = std::make_unique<AfterTranscriptCommand>(commandClock, [this] {
        return AfterTranscriptCommand::Setup{
            settings->afterTranscriptCommand().value_or(QString()), settings->settings().vaultPath};
    });

    CapturePipeline::Services services;
    services.settings = settings.get();
    services.clock = &clock;
    services.files = &files;
    services.reads = SourceReads(*reader);
    services.processes = &processes;
    services.durations = &durations;
    services.stuckMounts = &stuckMounts;
    services.seenLedger = ledger.get();
    services.afterTranscript = command.get();
    services.coordinator = coordinator.get();
    services.status = status.get();
    // Each call makes a new client on the fixture's network manager and shared upload gate.
    // clientLimits is read at call time, so setting it after construction still applies to clients
    // made later.
    services.makeClient = [this] {
        auto client = std::make_shared<MirelonClient>(service.baseUrl(), network, uploads, clock, *keychain);
        if (clientLimits)
            client->setLimits(*clientLimits);
        return client;
    };
    services.isPaired = [this] { return keychain->hasDeviceToken(); };
    services.fileDeadline = deadline;
    pipeline = std::make_unique<CapturePipeline>(std::move(services));
    // Events go into the fixture's own list, which outlives each pipeline, so restart keeps what
    // was heard.
    QObject::connect(pipeline.get(), &CapturePipeline::captureEvent, [this](const CaptureEvent& event) { events.append(event); });
}

void PipelineFixture::restart()
{
    // Same order as in useDeadline; the ledger and the coordinator carry over, as they would
    // across a process restart.
    pipeline.reset();
    command.reset();
    makePipeline();
}

PipelineFixture::~PipelineFixture()
{
    // The pipeline goes first, so each task woken by an abort finds it gone and unwinds.
    pipeline.reset();
    // A request still on the wire would go with the network unanswered, and the task waiting for
    // it never resume (a leak): each is ended here, and its task, woken through the event loop,
    // finds its pipeline gone and unwinds before the reply is deleted.
    for (QNetworkReply* reply : network.findChildren<QNetworkReply*>())
        reply->abort();
    // Replies are deleted later through the event loop. sendPostedEvents(DeferredDelete) carries
    // out those deletions, and the check repeats for up to 10000 ms until the network has no reply
    // children left.
    const bool ended = QTest::qWaitFor(
        [this] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return network.findChildren<QNetworkReply*>().isEmpty();
        },
        10000);
    if (!ended)
        qWarning("a request of the pipeline's was still there 10 s after it was aborted");
    // durations.release() comes after the coordinator is gone. It lets a probe still hanging on
    // the pool finish, so that waitForDone can return.
    coordinator.reset();
    durations.release();
    probeThreads.waitForDone();
}

bool PipelineFixture::isPaired(bool paired)
{
    // Writing nullopt removes the token, after which hasDeviceToken, and so the pipeline's
    // isPaired, reports false; the result of the keychain write is returned.
    return keychain->write(QString::fromLatin1(Keychain::kDeviceTokenAccount),
        paired ? std::optional(QStringLiteral("hwdt_test")) : std::nullopt, Keychain::deviceTokenService());
}

QString PipelineFixture::dropFile(const QString& name, const QByteArray& bytes) const
{
    return home.writeFile(QStringLiteral("Memos/") + name, bytes);
}

FolderWatcher::NewCapture PipelineFixture::capture(const QString& name, const QString& id) const
{
    // The capture's time is the pipeline clock's now(), and its folder is always the fixture's own
    // "memos".
    return {QUrl::fromLocalFile(memos() + QLatin1Char('/') + name), id, clock.now(), QString::fromLatin1(kFolderId)};
}

InboxFrontmatter PipelineFixture::noteFor(const QString& id, std::optional<QString> status, std::optional<QString> key)
{
    InboxFrontmatter note;
    note.id = id;
    // A fixed creation time keeps the note the same whatever the clocks read.
    note.created = QDateTime(QDate(2026, 3, 4), QTime(8, 0), Qt::UTC);
    note.audioPath = InboxWriter::audioRelativePath(id);
    note.mirelonJobStatus = std::move(status);
    note.externalId = std::move(key);
    return note;
}

void PipelineFixture::placeNote(const InboxFrontmatter& note, const QByteArray& audio) const
{
    const InboxWriter writer = inbox();
    (void)writer.ensureDirectories();
    (void)writer.writeMarkdown(note, QString());
    // The audio is written at the copy path the writer gives for the id, after ensureDirectories
    // has made its folders.
    QFile file(*writer.audioCopyPath(note.id));
    if (file.open(QIODevice::WriteOnly))
        file.write(audio);
}

std::optional<InboxFrontmatter> PipelineFixture::note(const QString& id) const
{
    auto read = InboxWriter::readFrontmatter(*inbox().notePath(id));
    // Turns the read result into a plain optional, dropping whatever the read reported.
    return read ? std::optional(*read) : std::nullopt;
}

QString PipelineFixture::body(const QString& id) const
{
    // A note that cannot be read gives an empty body.
    return InboxWriter::readBody(*inbox().notePath(id)).value_or(QString());
}

QStringList PipelineFixture::eventNames() const
{
    QStringList names;
    for (const CaptureEvent& event : events) {
        // A Failed event carries its status, so a status "x" gives "failed:x".
        switch (event.kind) {
        case CaptureEvent::Kind::Sent:
            names << QStringLiteral("sent");
            break;
        case CaptureEvent::Kind::TranscriptReady:
            names << QStringLiteral("transcriptReady");
            break;
        case CaptureEvent::Kind::Failed:
            names << QStringLiteral("failed:") + event.status;
            break;
        }
    }
    return names;
}

QString PipelineFixture::logText()
{
    // Waits for the log writer, so that the file holds every line logged so far.
    HarkwellLog::waitUntilWritten();
    QFile file(Paths::logFile());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList inboxNotes(const PipelineFixture& f)
{
    // Only .md files, sorted by name.
    return QDir(f.inbox().inboxFolder()).entryList({QStringLiteral("*.md")}, QDir::Files, QDir::Name);
}

QString writeAt(const QString& path, const QByteArray& bytes, const QDateTime& modified)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(bytes);
        file.flush();
        // The time is set after flush, so the buffered bytes are written before it and do not
        // change the modification time afterwards.
        file.setFileTime(modified, QFileDevice::FileModificationTime);
    }
    return path;
}

WatchedFolder watchAlso(PipelineFixture& f, const QString& path, const QString& name)
{
    const WatchedFolder folder = WatchedFolder::generic(path, name);
    f.settings->update([&](AppSettings& s) {
        // Appends to the stored raw list; when no list is stored, the new folder becomes the only
        // entry.
        QList<WatchedFolder> folders = s.watchedFoldersRaw.value_or(QList<WatchedFolder>());
        folders.append(folder);
        s.watchedFoldersRaw = folders;
    });
    return folder;
}

}  // namespace harkwell::test
