// The Captures tab: watched folders and what can be read of them, the switches that depend on
// them, pairing against the fake service, the sync sheet, the retry of pending captures, and
// sending recordings already in Voice Memos.

#include "SettingsFixture.h"

#include "capture/CaptureCoordinator.h"
#include "pipeline/CaptureStatus.h"
#include "platform/clock/FakeClock.h"
#include "platform/paths/Paths.h"
#include "service/Keychain.h"
#include "service/MirelonAuth.h"
#include "settings/CaptureJobs.h"
#include "settings/FormSection.h"
#include "settings/ImportExistingSheet.h"
#include "settings/ServiceAddress.h"
#include "settings/SettingsWindowController.h"
#include "settings/SyncSheet.h"
#include "settings/WatchedFoldersSection.h"
#include "support/SlowMount.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDateEdit>
#include <QDir>
#include <QGuiApplication>
#include <QJsonArray>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTcpServer>
#include <QTest>

#include <QScopeGuard>

#include <atomic>
#include <cerrno>
#include <thread>

#include <unistd.h>

using namespace harkwell;
using namespace harkwell::test;

namespace {

void typeInto(QLineEdit* edit, const QString& text)
{
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, text);
}

QStringList rowIds(QWidget* root)
{
    QStringList ids;
    for (QWidget* row : root->findChildren<QWidget*>(QRegularExpression("^folder:"))) {
        if (row->parentWidget() && !row->isHidden())
            ids << row->objectName().mid(7);
    }
    return ids;
}

QWidget* row(QWidget* root, const QString& id) { return root->findChild<QWidget*>("folder:" + id); }

QString summary(QWidget* root, const QString& id)
{
    QLabel* label = row(root, id) ? row(root, id)->findChild<QLabel*>("summary") : nullptr;
    return label ? label->text() : QString();
}

// Every label text under `root`, for sheets whose lines are drawn afresh for each report.
QStringList texts(QWidget* root)
{
    QStringList found;
    for (QLabel* label : root->findChildren<QLabel*>()) {
        if (!label->isHidden() && !label->text().isEmpty())
            found << label->text();
    }
    return found;
}

}  // namespace

class SettingsCapturesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<SettingsFixture> f;

    SettingsView& showCaptures()
    {
        SettingsView& view = f->view();
        view.tabs()->setCurrentIndex(4);
        return view;
    }
    WatchedFoldersSection& folders(SettingsView& view) { return *view.findChild<WatchedFoldersSection*>(); }

private slots:
    void init() { f = std::make_unique<SettingsFixture>(); }
    void cleanup() { f.reset(); }

    // Voice Memos keeps no folder here: a fresh install's entry for it, or one switched on and
    // carried over from a Mac, is kept as it is but not shown, nor anything that speaks of it. The
    // recorder is a source of its own, so uploads can be switched on with no folder watched.
    void aFreshInstallShowsNoVoiceMemosRowAndCanUpload_data()
    {
        QTest::addColumn<std::optional<bool>>("carriedOver");
        QTest::newRow("fresh install") << std::optional<bool>();
        QTest::newRow("voice memos on, carried over") << std::optional(true);
    }
    void aFreshInstallShowsNoVoiceMemosRowAndCanUpload()
    {
        QFETCH(std::optional<bool>, carriedOver);
        f->store([&](AppSettings& s) {
            s.captureVoiceMemosEnabled = carriedOver;
            s.keepVoiceMemosRunning = carriedOver;
        });
        SettingsView& view = showCaptures();
        QVERIFY(rowIds(&view).isEmpty());
        QVERIFY(texts(&view).contains(QStringLiteral("No folders are being monitored.")));
        QVERIFY(!isShown(button(&view, "Detect Voice Memos folder")));
        QVERIFY(!isShown(button(&view, "Send recordings already in Voice Memos…")));
        QVERIFY(!button(&view, "Keep Voice Memos running in the background"));
        QCheckBox* upload = field<QCheckBox>(&view, "captureMirelon");
        QVERIFY(upload->isEnabled());
        upload->click();
        QVERIFY(upload->isChecked());
        button(&view, "Save")->click();
        QCOMPARE(f->settingsFile().value("captureMirelonEnabled"), QJsonValue(true));
        QCOMPARE(f->settings->watchedFolders(), QList<WatchedFolder>{WatchedFolder::defaultVoiceMemos(carriedOver.has_value())});
        QCOMPARE(f->settingsFile().value("captureVoiceMemosEnabled"), QJsonValue(carriedOver.has_value()));
        QCOMPARE(f->settingsFile().value("keepVoiceMemosRunning"), QJsonValue(carriedOver.has_value()));
        QVERIFY(f->settings->enabledWatchedFolders().isEmpty());
    }

    void theVoiceMemosRowShowsWhereItsFolderIs()
    {
        f->placeVoiceMemo("20260301 101010.m4a");
        SettingsView& view = showCaptures();
        QTRY_COMPARE(summary(&view, "voice-memos"), QStringLiteral("Voice Memos: 1 file visible"));
        QCOMPARE(rowIds(&view), QStringList{"voice-memos"});
        const QList<QAbstractButton*> rowButtons = row(&view, "voice-memos")->findChildren<QAbstractButton*>();
        QVERIFY(std::none_of(
            rowButtons.begin(), rowButtons.end(), [](QAbstractButton* b) { return b->text() == QStringLiteral("Remove"); }));
        row(&view, "voice-memos")->findChild<QCheckBox*>()->click();
        QVERIFY(field<QCheckBox>(&view, "captureMirelon")->isEnabled());
        QVERIFY(!isShown(button(&view, "Send recordings already in Voice Memos…")));
        button(&view, "Save")->click();
        QVERIFY(isShown(button(&view, "Send recordings already in Voice Memos…")));
        QCOMPARE(f->settingsFile().value("captureVoiceMemosEnabled"), QJsonValue(true));
    }

    void addingRemovingAndDetectingFolders()
    {
        f->home.writeFile("Calls/a.MP3", "x");
        f->home.writeFile("Calls/b.mp3", "x");
        f->home.writeFile("Calls/c.m4a", "x");
        SettingsView& view = showCaptures();
        WatchedFoldersSection& section = folders(view);

        button(&view, "Add folder…")->click();  // nothing queued: the user cancels
        QCOMPARE(f->chooser.panels().size(), 1);
        QCOMPARE(f->chooser.panels()[0].prompt, QStringLiteral("Watch this folder"));
        QCOMPARE(f->chooser.panels()[0].message, QStringLiteral("Choose a folder for harkwell to monitor for new audio files."));
        QCOMPARE(f->chooser.panels()[0].startFolder, f->home.path());
        QVERIFY(rowIds(&view).isEmpty());

        f->chooser.answer(f->home.path() + "/Calls");
        f->chooser.answer(f->home.path() + "/Calls");
        button(&view, "Add folder…")->click();
        button(&view, "Add folder…")->click();  // the same folder again: one row
        const QString id = WatchedFolder::generic(f->home.path() + "/Calls").id;
        QCOMPARE(rowIds(&view), QStringList{id});
        QTRY_COMPARE(summary(&view, id), QStringLiteral("Calls: 1 file visible"));

        // Stored extensions in capitals are probed in lower case; a "~" path at the expanded path.
        f->store([&](AppSettings& s) {
            WatchedFolder calls = WatchedFolder::generic(QStringLiteral("~/Calls"));
            calls.extensions = {QStringLiteral("MP3")};
            s.watchedFoldersRaw = QList<WatchedFolder>{calls};
        });
        SettingsView other(f->services());
        other.show();
        other.tabs()->setCurrentIndex(4);
        const QString tildeId = WatchedFolder::generic(QStringLiteral("~/Calls")).id;
        QTRY_COMPARE(summary(&other, tildeId), QStringLiteral("Calls: 2 files visible"));
        QVERIFY(texts(row(&other, tildeId)).contains(QStringLiteral("~/Calls")));

        // A folder on a mount that answers slowly says so on its row, with its last listing's time.
        SettingsServices slowServices = f->services();
        slowServices.slowListing = [&](const QString& folderId) {
            return folderId == tildeId ? std::optional(std::chrono::milliseconds(12345)) : std::nullopt;
        };
        SettingsView slow(slowServices);
        slow.show();
        slow.tabs()->setCurrentIndex(4);
        QTRY_COMPARE(summary(&slow, tildeId), QStringLiteral("Calls: 2 files visible \u00b7 slow: 12.3 s a listing"));

        button(row(&view, id), "Remove")->click();
        QVERIFY(rowIds(&view).isEmpty());
        QVERIFY(!section.folderStates().contains(id));

        // Without a Voice Memos entry, it is offered only once its folder is there.
        button(row(&other, tildeId), "Remove")->click();
        QVERIFY(rowIds(&other).isEmpty());
        QVERIFY(texts(&other).contains(QStringLiteral("No folders are being monitored.")));
        QVERIFY(!isShown(button(&other, "Detect Voice Memos folder")));
        f->placeVoiceMemo("20260301 101010.m4a");
        button(&folders(other), "Re-check")->click();
        QTRY_VERIFY(isShown(button(&other, "Detect Voice Memos folder")));
        button(&other, "Detect Voice Memos folder")->click();
        QCOMPARE(rowIds(&other), QStringList{"voice-memos"});
        QVERIFY(row(&other, "voice-memos")->findChild<QCheckBox*>()->isChecked());
        QTRY_COMPARE(summary(&other, "voice-memos"), QStringLiteral("Voice Memos: 1 file visible"));
        QVERIFY(!isShown(button(&other, "Detect Voice Memos folder")));
    }

    // A folder whose disk stopped answering says since when on its row, and why when the process
    // asking it failed, and is not checked: the check would hold the window for as long as the disk
    // does not answer (here, a listing held until the test lets it go).
    void aFolderThatDoesNotAnswerSaysSinceWhenAndIsNotChecked_data()
    {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("said");
        QTest::newRow("its disk") << QString() << QStringLiteral("Calls is not answering since 14:05");
        QTest::newRow("its helper cannot start")
            << QStringLiteral("the file helper did not start")
            << QStringLiteral("Calls is not answering since 14:05: the file helper did not start");
    }
    void aFolderThatDoesNotAnswerSaysSinceWhenAndIsNotChecked()
    {
        QFETCH(QString, reason);
        QFETCH(QString, said);
        const QString calls = f->home.make("Calls");
        const QString id = WatchedFolder::generic(calls).id;
        f->store([&](AppSettings& s) { s.watchedFoldersRaw = QList<WatchedFolder>{WatchedFolder::generic(calls)}; });
        f->files.holdListing(calls);
        SettingsServices services = f->services();
        services.notAnsweringSince = [&](const QString& folderId) -> std::optional<QDateTime> {
            if (folderId == id)
                return QDateTime(QDate(2026, 3, 4), QTime(14, 5), Qt::LocalTime);
            return std::nullopt;
        };
        services.notAnsweringReason = [&](const QString& folderId) { return folderId == id ? reason : QString(); };
        SettingsView view(services);
        view.show();
        view.tabs()->setCurrentIndex(4);
        QCOMPARE(summary(&view, id), said);
        f->files.releaseListing(calls);
    }

    // An open window follows what the coordinator finds after each poll, as the menu does: a folder
    // that stops answering says so on its row, and one that answers again is checked again.
    void anOpenWindowFollowsWhetherAFolderAnswers()
    {
        const QString calls = f->home.make("Calls");
        f->home.writeFile("Calls/a.m4a", "x");
        const QString id = WatchedFolder::generic(calls).id;
        f->store([&](AppSettings& s) { s.watchedFoldersRaw = QList<WatchedFolder>{WatchedFolder::generic(calls)}; });
        std::optional<QDateTime> since;
        SettingsServices services = f->services();
        services.notAnsweringSince = [&](const QString& folderId) { return folderId == id ? since : std::nullopt; };
        services.notAnsweringReason = [](const QString&) { return QString(); };
        SettingsView view(services);
        view.show();
        view.tabs()->setCurrentIndex(4);
        QTRY_COMPARE(summary(&view, id), QStringLiteral("Calls: 1 file visible"));

        since = QDateTime(QDate(2026, 3, 4), QTime(14, 5), Qt::LocalTime);
        f->status->recordPoll(0);
        QTRY_COMPARE(summary(&view, id), QStringLiteral("Calls is not answering since 14:05"));

        since.reset();
        f->home.writeFile("Calls/b.m4a", "x");
        f->status->recordPoll(0);
        QTRY_COMPARE(summary(&view, id), QStringLiteral("Calls: 2 files visible"));
    }

    // An open window counts what a folder holds after each poll, as the capture log counts what
    // the polls take: files that arrive while the window is open are counted without opening
    // Settings again, and the row keeps its count, never "checking…", while it is counted anew.
    void anOpenWindowCountsAFoldersFilesAfterEachPoll()
    {
        const QString memos = f->home.make("Memos");
        for (const char* name : {"a.m4a", "b.m4a", "c.m4a"})
            f->home.writeFile(QStringLiteral("Memos/") + QLatin1String(name), "x");
        const QString id = WatchedFolder::generic(memos).id;
        f->store([&](AppSettings& s) { s.watchedFoldersRaw = QList<WatchedFolder>{WatchedFolder::generic(memos)}; });
        SettingsView& view = showCaptures();
        QTRY_COMPARE(summary(&view, id), QStringLiteral("Memos: 3 files visible"));
        for (const int files : {4, 5}) {
            f->home.writeFile(QStringLiteral("Memos/%1.m4a").arg(files), "x");
            f->clock.advance(CaptureCoordinator::kPollInterval);
            f->status->recordPoll(1);
            const QString counted = QStringLiteral("Memos: %1 files visible").arg(files);
            QTRY_VERIFY2(summary(&view, id) == counted || summary(&view, id).endsWith(u'\u2026'), qPrintable(summary(&view, id)));
            QCOMPARE(summary(&view, id), counted);
        }
    }

    // While the window is open, the pending captures are counted again whenever the inbox's counts
    // change: captures whose upload failed meanwhile are counted on "Upload pending captures", which
    // takes a click, without opening Settings again.
    void thePendingCountFollowsTheInboxWhileOpen()
    {
        f->pair(true);
        f->store([](AppSettings& s) { s.captureMirelonEnabled = true; });
        // The inbox's counts as the menu has them, counted on a clock of their own.
        FakeClock counting;
        CaptureStatus status(*f->settings, counting, f->localFiles, f->stuckMounts, f->processes);
        status.start();
        QTRY_VERIFY(counting.pendingSleepers() > 0);
        SettingsServices services = f->services();
        services.captureStatus = &status;
        SettingsView view(services);
        view.show();
        view.tabs()->setCurrentIndex(4);
        QAbstractButton* retry = field<QAbstractButton>(&view, "retry");
        QVERIFY(isShown(retry));
        QSignalSpy counted(&status, &CaptureStatus::changed);
        counting.advance(CaptureStatus::kFirstCount);
        QTRY_COMPARE(counted.size(), 1);
        QCOMPARE(retry->text(), QStringLiteral("Upload pending captures…"));
        QVERIFY(!retry->isEnabled());

        for (const char* id : {"260304-080001", "260304-080002", "260304-080003"})
            f->placePendingCapture(QString::fromLatin1(id));
        QTRY_VERIFY(counting.pendingSleepers() > 0);
        counting.advance(CaptureStatus::kInterval);
        QTRY_COMPARE(retry->text(), QStringLiteral("Upload pending captures (3)…"));
        QVERIFY(retry->isEnabled());
    }

    // A count asked before another may answer after it: the older count never lands over the newer
    // one, here the vault's one pending capture over the none of a vault cleared meanwhile.
    void anOlderPendingCountNeverLandsOverANewerOne()
    {
        f->placePendingCapture(QStringLiteral("260304-080001"));
        const SettingsServices services = f->services();
        CaptureJobs jobs(services);
        jobs.countPending();
        QTRY_COMPARE(jobs.retryPending(), 1);

        jobs.countPending();
        f->store([](AppSettings& s) { s.vaultPath.clear(); });
        jobs.countPending();
        QCOMPARE(jobs.retryPending(), 0);
        QVERIFY(ThreadPool::shared().waitForDone(30'000));
        QCoreApplication::processEvents();
        QCOMPARE(jobs.retryPending(), 0);
    }

    // A folder whose disk hangs before the coordinator has found it out holds only its own row: the
    // tab is built, and the window switched, edited and saved, while its check waits; the row says
    // "checking…" until the disk answers, and then what it found. An answer for a folder removed
    // meanwhile is dropped, and asking again while a check waits starts no second one.
    // A folder on a disk that still holds an earlier call (a read left behind in a child) is said to
    // be not answering, never missing: nothing it answers now says anything about it.
    void aFolderWhoseDiskHoldsACallIsNotAnswering()
    {
        const QString calls = f->home.make("Calls");
        f->home.writeFile("Calls/a.m4a", "x");
        const QString callsId = WatchedFolder::generic(calls).id;
        f->store([&](AppSettings& s) { s.watchedFoldersRaw = QList<WatchedFolder>{WatchedFolder::generic(calls)}; });
        f->files.holdDisk(calls);
        SettingsView& view = showCaptures();
        QTRY_COMPARE(summary(&view, callsId), QStringLiteral("Calls cannot be read: not answering"));
        f->files.releaseDisk(calls);
        button(&folders(view), "Re-check")->click();
        QTRY_COMPARE(summary(&view, callsId), QStringLiteral("Calls: 1 file visible"));
    }

    void aFolderThatHangsHoldsOnlyItsOwnRow()
    {
        const QString calls = f->home.make("Calls");
        f->home.writeFile("Calls/a.m4a", "x");
        f->home.writeFile("Local/b.m4a", "x");
        const QString local = f->home.path() + "/Local";
        const QString callsId = WatchedFolder::generic(calls).id;
        const QString localId = WatchedFolder::generic(local).id;
        f->store([&](AppSettings& s) {
            s.watchedFoldersRaw = QList<WatchedFolder>{WatchedFolder::generic(calls), WatchedFolder::generic(local)};
        });
        f->files.holdListing(calls);
        // Lets the disk answer should the window wait on it after all, so the test fails instead of hanging.
        std::atomic<bool> done = false;
        std::thread watchdog([&] {
            for (int waited = 0; waited < 600 && !done; ++waited)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            f->files.releaseListing(calls);
        });
        const auto release = qScopeGuard([&] {
            done = true;
            watchdog.join();
        });

        SettingsView& view = showCaptures();
        QCOMPARE(summary(&view, callsId), QStringLiteral("Calls: checking\u2026"));
        QTRY_COMPARE(summary(&view, localId), QStringLiteral("Local: 1 file visible"));
        view.tabs()->setCurrentIndex(0);
        view.tabs()->setCurrentIndex(4);
        button(&folders(view), "Re-check")->click();
        QTRY_COMPARE(summary(&view, localId), QStringLiteral("Local: 1 file visible"));
        QCOMPARE(summary(&view, callsId), QStringLiteral("Calls: checking\u2026"));
        // The hung folder, asked about three times, holds one thread.
        QTRY_COMPARE(f->folderStates.activeThreadCount(), 1);
        row(&view, localId)->findChild<QCheckBox*>()->click();
        button(&view, "Save")->click();
        QVERIFY(f->appCalls.contains("capture"));
        QVERIFY(!f->settings->watchedFolders().at(1).enabled);
        QCOMPARE(summary(&view, callsId), QStringLiteral("Calls: checking\u2026"));

        f->files.releaseListing(calls);
        QTRY_COMPARE(summary(&view, callsId), QStringLiteral("Calls: 1 file visible"));

        f->files.holdListing(calls);
        button(&folders(view), "Re-check")->click();
        QCOMPARE(summary(&view, callsId), QStringLiteral("Calls: checking\u2026"));
        button(row(&view, callsId), "Remove")->click();
        f->files.releaseListing(calls);
        QTRY_COMPARE(f->folderStates.activeThreadCount(), 0);
        QCoreApplication::processEvents();
        QCOMPARE(rowIds(&view), QStringList{localId});
        QVERIFY(!folders(view).folderStates().contains(callsId));
    }

    // The same on the machine's own file system, over a mount whose listing hangs (a dead network
    // share): the window is used while the row says "checking…", which follows once it answers.
    void aHungMountHoldsOnlyItsOwnRow()
    {
        const QString dead = f->home.path() + "/Mounts/dead";
        SlowMount mount(dead, 20);
        QVERIFY2(mount.start(), qPrintable(mount.error()));
        const QString id = WatchedFolder::generic(dead).id;
        f->store([&](AppSettings& s) { s.watchedFoldersRaw = QList<WatchedFolder>{WatchedFolder::generic(dead)}; });
        SettingsServices services = f->services();
        services.files = &f->localFiles;
        SettingsView view(services);
        view.show();
        view.tabs()->setCurrentIndex(4);
        QCOMPARE(summary(&view, id), QStringLiteral("dead: checking\u2026"));
        view.tabs()->setCurrentIndex(0);
        view.tabs()->setCurrentIndex(4);
        row(&view, id)->findChild<QCheckBox*>()->click();
        button(&view, "Save")->click();
        QVERIFY(!f->settings->watchedFolders().at(0).enabled);
        QCOMPARE(summary(&view, id), QStringLiteral("dead: checking\u2026"));
        QTRY_COMPARE_WITH_TIMEOUT(summary(&view, id), QStringLiteral("dead: readable but no audio files"), 60000);
    }

    // A folder the user may not read says so in the folder's own name, and what to do here: no
    // privacy pane to open, no restart to wait for.
    void aBlockedFolderSaysWhatToDoEvenWhenOff()
    {
        const QString calls = f->home.make("Calls");
        f->store([&](AppSettings& s) { s.watchedFoldersRaw = QList<WatchedFolder>{WatchedFolder::generic(calls)}; });
        f->files.denyListing(calls, EACCES);
        SettingsView& view = showCaptures();
        const QString id = WatchedFolder::generic(calls).id;
        QTRY_COMPARE(summary(&view, id), QStringLiteral("Calls cannot be read: permission denied"));
        QLabel* summaryLabel = row(&view, id)->findChild<QLabel*>("summary");
        QCOMPARE(summaryLabel->palette().color(QPalette::WindowText),
            FormSection::colour(FormSection::Tone::Warning, summaryLabel->palette()));
        QCOMPARE(row(&view, id)->findChild<QLabel*>("explanation")->text(), CaptureAccess::State::denied().explanation());
        QStringList buttons;
        for (QAbstractButton* b : row(&view, id)->findChildren<QAbstractButton*>())
            buttons << b->text();
        QCOMPARE(buttons, (QStringList{"Calls", "Remove"}));
    }

    // A new folder with nothing in it yet is news, not a problem: grey, with what happens next.
    // A vault that refuses the new captures' copies or notes is said at the top of the folders, as
    // long as it does, whether the window was open before or not.
    void aVaultThatRefusesNewNotesIsSaid()
    {
        f->status->recordVaultWrite(QString("Read-only file system"));
        const QString said = "The vault cannot take new notes since " + f->clock.now().toLocalTime().toString("HH:mm")
                             + ": Read-only file system. New files wait in their folders and are copied once it can.";
        SettingsView& view = showCaptures();
        QLabel* line = field<QLabel>(&view, "vaultRefusal");
        QVERIFY(line);
        QTRY_VERIFY(isShown(line));
        QCOMPARE(line->text(), said);

        f->status->recordVaultWrite(std::nullopt);
        QVERIFY(!isShown(line));
        const QString since = f->clock.now().toLocalTime().toString("HH:mm");
        f->status->recordVaultWrite(QString("No space left on device"));
        QVERIFY(isShown(line));
        QVERIFY2(line->text().contains(": No space left on device."), qPrintable(line->text()));
        // Every later refusal keeps the time of the first, with its own reason: the vault has taken
        // no note since then.
        f->clock.advance(std::chrono::minutes(70));
        f->status->recordVaultWrite(QString("No space left on device"));
        f->clock.advance(std::chrono::minutes(5));
        f->status->recordVaultWrite(QString("Read-only file system"));
        QCOMPARE(line->text(), "The vault cannot take new notes since " + since
                                   + ": Read-only file system. New files wait in their folders and are copied once it can.");

        // Captures a vault no longer set still holds are said there too, with the way to finish them.
        f->status->recordVaultWrite(std::nullopt);
        f->status->recordLeftBehind({{f->home.path() + "/Old Notes", 2}});
        QVERIFY(isShown(line));
        QCOMPARE(line->text(), "2 captures were left unfinished in ~/Old Notes; set it as the vault in Settings to finish them.");
        f->status->recordLeftBehind({});
        QVERIFY(!isShown(line));
    }

    void anEmptyFolderIsNoWarning()
    {
        const QString calls = f->home.make("Calls");
        f->store([&](AppSettings& s) { s.watchedFoldersRaw = QList<WatchedFolder>{WatchedFolder::generic(calls)}; });
        SettingsView& view = showCaptures();
        const QString id = WatchedFolder::generic(calls).id;
        QTRY_COMPARE(summary(&view, id), QStringLiteral("Calls: readable but no audio files"));
        QLabel* summaryLabel = row(&view, id)->findChild<QLabel*>("summary");
        QCOMPARE(summaryLabel->palette().color(QPalette::WindowText),
            FormSection::colour(FormSection::Tone::Secondary, summaryLabel->parentWidget()->palette()));
        QCOMPARE(row(&view, id)->findChild<QLabel*>("explanation")->text(), CaptureAccess::State::empty().explanation());
    }

    // The caption under the command names the shell it will run through: the login shell, or
    // /bin/sh where that is unset or cannot run.
    void theCommandCaptionNamesItsShell_data()
    {
        QTest::addColumn<QString>("shell");  // "-" for none set
        QTest::addColumn<QString>("says");
        QTest::newRow("login shell") << "/bin/bash"
                                     << "with /bin/bash -lc (your login shell), in the vault folder";
        QTest::newRow("login shell missing")
            << "/nonexistent/zsh"
            << "with /bin/sh -c (your login shell, /nonexistent/zsh, cannot run), in the vault folder";
        QTest::newRow("no SHELL") << "-"
                                  << "with /bin/sh -c (no login shell is set), in the vault folder";
    }

    void theCommandCaptionNamesItsShell()
    {
        QFETCH(QString, shell);
        QFETCH(QString, says);
        const QByteArray was = qgetenv("SHELL");
        const bool wasSet = qEnvironmentVariableIsSet("SHELL");
        const auto restore = qScopeGuard([&] {
            if (wasSet)
                qputenv("SHELL", was);
            else
                qunsetenv("SHELL");
        });
        if (shell == "-")
            qunsetenv("SHELL");
        else
            qputenv("SHELL", shell.toUtf8());

        SettingsView& view = showCaptures();
        const auto caption = [&] { return texts(&view).filter("Runs each time a transcript is written").value(0); };
        QTRY_VERIFY2_WITH_TIMEOUT(caption().contains(says), qPrintable(caption()), 10000);
        QVERIFY(!caption().contains("zsh") || shell.contains("zsh"));
    }

    void pairingFromTheTab()
    {
        SettingsView& view = showCaptures();
        typeInto(field<QLineEdit>(&view, "mirelonBaseURL"), f->service.baseUrl().toString());
        f->service.setPairingPendingPolls(1000);
        button(&view, "Connect to Mirelon…")->click();
        QTRY_VERIFY_WITH_TIMEOUT(view.findChild<QLabel*>("userCode"), 5000);
        const QString code = view.findChild<QLabel*>("userCode")->text();
        QVERIFY(!code.isEmpty());
        button(&view, "Copy")->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), code);
        button(&view, "Cancel")->click();
        QTRY_VERIFY(button(&view, "Connect to Mirelon…"));
        QVERIFY(!view.mirelonAuth().hasPollTask());

        f->service.setPairingPendingPolls(1);
        button(&view, "Connect to Mirelon…")->click();
        QTRY_VERIFY_WITH_TIMEOUT(view.findChild<QLabel*>("tokenPrefix"), 5000);
        QCOMPARE(view.findChild<QLabel*>("tokenPrefix")->text(), QStringLiteral("hwdt_0123456…"));
        QCOMPARE(view.findChild<QLabel*>("scopes")->text(), QStringLiteral("kb:read, kb:write"));
        QTRY_VERIFY_WITH_TIMEOUT(view.findChild<QLabel*>("tokenPlace"), 5000);
        QCOMPARE(view.findChild<QLabel*>("tokenPlace")->text(), QStringLiteral("your keyring"));
        QVERIFY(f->keychain->hasDeviceToken());
        QCOMPARE(f->resumes, 1);
        QCOMPARE(f->service.pairingsStarted(), 2);
        // Nothing of pairing waits for Save.
        QVERIFY(!QFile::exists(Paths::settingsFile()));
        {
            // A later start still says what the token may do.
            SettingsView restarted(f->services());
            QTRY_VERIFY_WITH_TIMEOUT(restarted.findChild<QLabel*>("scopes"), 5000);
            QCOMPARE(restarted.findChild<QLabel*>("scopes")->text(), QStringLiteral("kb:read, kb:write"));
        }

        button(&view, "Disconnect")->click();
        QTRY_VERIFY(button(&view, "Connect to Mirelon…"));
        QTRY_VERIFY(!f->keychain->hasDeviceToken());  // the keyring is told on a worker
        QTRY_VERIFY(!f->keychain->read(QString::fromLatin1(Keychain::kDeviceScopesAccount), Keychain::deviceTokenService()));
    }

    // A base URL that is no address is refused beside the field, and Connect pairs with nothing in
    // its place: not with the default service, which uploads would never use.
    void connectWithAnAddressThatIsNoneStartsNoPairing()
    {
        SettingsView& view = showCaptures();
        typeInto(field<QLineEdit>(&view, "mirelonBaseURL"), "not a url");
        auto* reason = field<QLabel>(&view, "mirelonBaseURLReason");
        QVERIFY(isShown(reason));
        QVERIFY(reason->text().startsWith("Not a web address"));
        button(&view, "Connect to Mirelon…")->click();
        QVERIFY(!view.mirelonAuth().hasPollTask());
        QCOMPARE(view.mirelonAuth().state().kind, MirelonAuth::State::Kind::Idle);
        QVERIFY(field<QLineEdit>(&view, "mirelonBaseURL")->hasFocus() || !view.isActiveWindow());
        QCOMPARE(f->service.pairingsStarted(), 0);

        // Mended, the same button pairs with the address in the field.
        typeInto(field<QLineEdit>(&view, "mirelonBaseURL"), f->service.baseUrl().toString());
        QVERIFY(!isShown(reason));
        f->service.setPairingPendingPolls(1000);
        button(&view, "Connect to Mirelon…")->click();
        QTRY_VERIFY_WITH_TIMEOUT(view.findChild<QLabel*>("userCode"), 5000);
        QCOMPARE(f->service.pairingsStarted(), 1);
        button(&view, "Cancel")->click();
    }

    void aFailedPairingShowsItsMessageAndTryAgain_data()
    {
        QTest::addColumn<bool>("refused");  // else denied in the browser
        QTest::newRow("denied in the browser") << false;
        QTest::newRow("the connection refused") << true;
    }
    void aFailedPairingShowsItsMessageAndTryAgain()
    {
        QFETCH(bool, refused);
        SettingsView& view = showCaptures();
        QString address = " " + f->service.baseUrl().toString() + " ";
        QString message = QStringLiteral("Pairing was denied in the browser.");
        if (refused) {
            QTcpServer gone;
            QVERIFY(gone.listen(QHostAddress::LocalHost));
            address = QStringLiteral("http://127.0.0.1:%1/api/v1").arg(gone.serverPort());
            message = QStringLiteral("Connection refused");
        }
        typeInto(field<QLineEdit>(&view, "mirelonBaseURL"), address);
        f->service.setPairingOutcome("denied");
        button(&view, "Connect to Mirelon…")->click();
        QTRY_VERIFY_WITH_TIMEOUT(view.findChild<QLabel*>("pairingMessage"), 5000);
        QVERIFY2(view.findChild<QLabel*>("pairingMessage")->text().contains(message),
            qPrintable(view.findChild<QLabel*>("pairingMessage")->text()));
        QVERIFY(button(&view, "Try again"));
        // The failure spoke of the address tried: another one typed leaves it behind.
        typeInto(field<QLineEdit>(&view, "mirelonBaseURL"), "https://elsewhere.example");
        QTRY_VERIFY(!view.findChild<QLabel*>("pairingMessage"));
        QVERIFY(button(&view, "Connect to Mirelon…"));
    }

    // Which store took the token is decided at each write: the Connected block says which did.
    void theConnectedBlockSaysWhereTheTokenIs_data()
    {
        QTest::addColumn<bool>("inFile");
        QTest::newRow("the keyring") << false;
        QTest::newRow("the file, no keyring taking it") << true;
    }
    void theConnectedBlockSaysWhereTheTokenIs()
    {
        QFETCH(bool, inFile);
        f->secrets.setPlace(inFile ? SecretStore::Place::File : SecretStore::Place::Keyring);
        f->pair(true);
        SettingsView& view = showCaptures();
        QTRY_VERIFY_WITH_TIMEOUT(view.findChild<QLabel*>("tokenPlace"), 5000);
        QCOMPARE(view.findChild<QLabel*>("tokenPlace")->text(),
            inFile ? Paths::withTilde(Paths::secretsFile()) + QStringLiteral(", a file only you can read")
                   : QStringLiteral("your keyring"));
    }

    void aStoredTokenShowsConnectedWithoutScopes()
    {
        f->pair(true);
        SettingsView& view = showCaptures();
        // The store is read off the main thread; the flag in memory already shows the row.
        QVERIFY(view.findChild<QLabel*>("tokenPrefix"));
        QTRY_COMPARE_WITH_TIMEOUT(view.findChild<QLabel*>("tokenPrefix")->text(), QStringLiteral("hwdt_0123456…"), 5000);
        QVERIFY(!view.findChild<QLabel*>("scopes"));
    }

    void theBaseUrlFallsBack_data()
    {
        QTest::addColumn<QString>("edited");
        QTest::addColumn<QString>("saved");  // empty: none
        QTest::addColumn<QString>("pairing");
        QTest::addColumn<QString>("sync");
        const QString standard = ServiceAddress::defaultBaseUrl().toString();
        QTest::newRow("blank") << " \t"
                               << "" << standard << standard;
        QTest::newRow("blank, one saved") << ""
                                          << "https://saved.example/api/v1" << standard << "https://saved.example/api/v1";
        // Refused, not replaced: pairing with the default would pair with another service than the
        // field names (the window holds the text back from Save, with its reason).
        QTest::newRow("not a URL") << "not a url"
                                   << "https://saved.example/api/v1"
                                   << ""
                                   << "https://saved.example/api/v1";
        QTest::newRow("no web scheme") << "ftp://edit.example/api/v1"
                                       << ""
                                       << "" << standard;
        QTest::newRow("trimmed") << "  https://edit.example/api/v1 "
                                 << ""
                                 << "https://edit.example/api/v1"
                                 << "https://edit.example/api/v1";
        QTest::newRow("saved text is no URL") << ""
                                              << "::" << standard << standard;
    }
    void theBaseUrlFallsBack()
    {
        QFETCH(QString, edited);
        QFETCH(QString, saved);
        QFETCH(QString, pairing);
        QFETCH(QString, sync);
        QCOMPARE(ServiceAddress::resolvedBaseUrl(edited).value_or(QUrl()).toString(), pairing);
        QCOMPARE(CaptureJobs::syncBaseUrl(edited, saved.isEmpty() ? std::nullopt : std::optional(saved)).toString(), sync);
    }

    void syncNeedsUploadPairingAndAVault_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::addColumn<bool>("paired");
        QTest::addColumn<QString>("vaultText");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("all there") << true << true << "~/Vault" << true;
        QTest::newRow("upload off in the copy") << false << true << "~/Vault" << false;
        QTest::newRow("not paired") << true << false << "~/Vault" << false;
        QTest::newRow("vault of spaces") << true << true << "   " << false;
    }
    void syncNeedsUploadPairingAndAVault()
    {
        QFETCH(bool, upload);
        QFETCH(bool, paired);
        QFETCH(QString, vaultText);
        QFETCH(bool, enabled);
        f->pair(paired);
        // The saved setting says the opposite of the copy: the copy decides. No folder is watched:
        // the recorder's parts are captures too.
        f->store([&](AppSettings& s) { s.captureMirelonEnabled = !upload; });
        f->placePendingCapture("260304-080001");
        SettingsView& view = f->view();
        field<QLineEdit>(&view, "vaultPath")->setText(vaultText);
        emit field<QLineEdit>(&view, "vaultPath")->textEdited(vaultText);
        view.tabs()->setCurrentIndex(4);
        if (field<QCheckBox>(&view, "captureMirelon")->isChecked() != upload)
            field<QCheckBox>(&view, "captureMirelon")->click();
        QCOMPARE(button(&view, "Sync from Mirelon…")->isEnabled(), enabled);
        QAbstractButton* retry = field<QAbstractButton>(&view, "retry");
        // Counted away from the window's thread.
        QTRY_COMPARE(retry->text(), QStringLiteral("Upload pending captures (1)…"));
        QCOMPARE(retry->isEnabled(), enabled);
    }

    void aSyncIsFollowedInItsSheetUntilClosed()
    {
        f->pair(true);
        f->store([](AppSettings& s) {
            s.captureMirelonEnabled = true;
            s.mirelonBaseUrl = QStringLiteral("https://saved.example/api/v1");
        });
        for (const char* key : {"k1", "k2"}) {
            FakeSource source;
            source.cacheKey = QString::fromLatin1(key);
            source.title = QStringLiteral("Title ") + key;
            f->service.addSource(source);
        }
        f->service.script("GET", "sources/k2", {FakeReply{500, "broken"}}, true);
        SettingsView& view = showCaptures();
        // The edited address is used before it is saved.
        typeInto(field<QLineEdit>(&view, "mirelonBaseURL"), f->service.baseUrl().toString());
        button(&view, "Sync from Mirelon…")->click();

        QVERIFY(view.syncSheet());
        QCOMPARE(view.syncSheet()->windowModality(), Qt::WindowModal);
        QVERIFY(!button(&view, "Sync from Mirelon…")->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(view.syncSheet()->hasEnded(), 10000);
        const QStringList lines = texts(view.syncSheet());
        QVERIFY2(lines.contains("Done.") && lines.contains("Synced: 1") && lines.contains("Already in vault (skipped): 0")
                     && lines.contains("Failed: 1"),
            qPrintable(lines.join(" | ")));
        QVERIFY(!button(&view, "Sync from Mirelon…")->isEnabled());  // until the sheet is closed
        button(view.syncSheet(), "Close")->click();
        QTRY_VERIFY(!view.syncSheet());
        QVERIFY(button(&view, "Sync from Mirelon…")->isEnabled());
        QVERIFY(!view.captureJobs().syncProgress());
    }

    // The sheet is the settings window's: its bar in the window's accent, and no band wider than
    // its spacing between the last line and the button, in every state.
    void theSyncSheetTakesTheAccentAndFitsItsContent()
    {
        QWidget window;
        QPalette tinted = window.palette();
        const QColor accent(0xa0, 0x30, 0x80);
        tinted.setColor(QPalette::Highlight, accent);
        window.setPalette(tinted);
        window.show();
        SyncSheet sheet(&window);
        sheet.show();
        using Progress = BackfillSync::Progress;
        for (const Progress& progress :
            {Progress::gathering(), Progress::working(7, 12, QStringLiteral("Weekly planning")), Progress::finished(10, 1, 1),
                Progress::gatheringFailed(ClientError::requestFailed(503, QStringLiteral("down")))}) {
            sheet.setProgress(progress);
            sheet.layout()->activate();
            QCoreApplication::processEvents();
            for (const QProgressBar* bar : sheet.findChildren<QProgressBar*>())
                QCOMPARE(bar->palette().color(QPalette::Highlight), accent);
            int content = 0;
            for (const QLabel* label : sheet.findChildren<QLabel*>())
                if (label->isVisibleTo(&sheet))
                    content = std::max(content, label->mapTo(&sheet, QPoint(0, label->height())).y());
            const QPushButton* close = sheet.findChild<QPushButton*>();
            const int gap = close->mapTo(&sheet, QPoint()).y() - content;
            QVERIFY2(gap <= 24, qPrintable(QString::number(gap)));
        }
    }

    void aFailedListingShowsWhyAndCancelStillCloses()
    {
        f->pair(true);
        f->store([](AppSettings& s) { s.captureMirelonEnabled = true; });
        f->service.script("GET", "sources", {FakeReply{503, "down"}});
        SettingsView& view = showCaptures();
        typeInto(field<QLineEdit>(&view, "mirelonBaseURL"), f->service.baseUrl().toString());
        button(&view, "Sync from Mirelon…")->click();
        QTRY_VERIFY_WITH_TIMEOUT(view.syncSheet()->hasEnded(), 10000);
        QVERIFY(texts(view.syncSheet()).contains("Sync failed"));
        button(view.syncSheet(), "Close")->click();
        QTRY_VERIFY(!view.syncSheet());

        // Cancel before the listing has answered: the run ends with its counts at the next item.
        FakeSource source;
        source.cacheKey = QStringLiteral("k1");
        f->service.addSource(source);
        button(&view, "Sync from Mirelon…")->click();
        QVERIFY(button(view.syncSheet(), "Cancel"));
        button(view.syncSheet(), "Cancel")->click();
        QTRY_VERIFY_WITH_TIMEOUT(view.syncSheet()->hasEnded(), 10000);
        QVERIFY2(texts(view.syncSheet()).contains("Synced: 0"), qPrintable(texts(view.syncSheet()).join(" | ")));
        QVERIFY(button(view.syncSheet(), "Close"));
    }

    void returnSavesInEveryPairingState()
    {
        SettingsWindowController controller(f->services());
        controller.show();
        SettingsView& view = *controller.view();
        view.tabs()->setCurrentIndex(4);
        QLineEdit* address = field<QLineEdit>(&view, "mirelonBaseURL");
        typeInto(address, f->service.baseUrl().toString());
        // Each Return writes the settings file; only the first changed anything, so only it restarts the
        // capture pipeline.
        const auto returnSaves = [&](const char* state) {
            const int pairings = f->service.pairingsStarted();
            QVERIFY2(!QFile::exists(Paths::settingsFile()) || QFile::remove(Paths::settingsFile()), state);
            address->setFocus();
            QTest::keyClick(address, Qt::Key_Return);
            QVERIFY2(view.saveButton()->isDefault(), state);
            QVERIFY2(QFile::exists(Paths::settingsFile()), state);
            QVERIFY2(f->appCalls.count("capture") == 1, state);
            QVERIFY2(f->service.pairingsStarted() == pairings, state);
        };
        returnSaves("not connected");

        f->service.setPairingPendingPolls(1000);
        button(&view, "Connect to Mirelon…")->click();
        QTRY_VERIFY_WITH_TIMEOUT(view.findChild<QLabel*>("userCode"), 5000);
        returnSaves("pairing");
        button(&view, "Cancel")->click();
        QTRY_VERIFY(button(&view, "Connect to Mirelon…"));
        returnSaves("after Cancel");

        f->service.setPairingPendingPolls(1);
        f->service.setPairingOutcome("denied");
        button(&view, "Connect to Mirelon…")->click();
        QTRY_VERIFY_WITH_TIMEOUT(view.findChild<QLabel*>("pairingMessage"), 10000);
        returnSaves("failed");

        f->service.setPairingOutcome("approved");
        button(&view, "Try again")->click();
        QTRY_VERIFY_WITH_TIMEOUT(view.findChild<QLabel*>("tokenPrefix"), 10000);
        returnSaves("connected");
        button(&view, "Disconnect")->click();
        QTRY_VERIFY(button(&view, "Connect to Mirelon…"));
        returnSaves("after Disconnect");
    }

    void syncAndRetryFollowThePairingAtOnce()
    {
        f->pair(true);
        f->store([](AppSettings& s) { s.captureMirelonEnabled = true; });
        f->placePendingCapture("260304-080001");
        SettingsView& view = showCaptures();
        typeInto(field<QLineEdit>(&view, "mirelonBaseURL"), f->service.baseUrl().toString());
        QAbstractButton* sync = button(&view, "Sync from Mirelon…");
        QAbstractButton* retry = field<QAbstractButton>(&view, "retry");
        QTRY_VERIFY(sync->isEnabled() && retry->isEnabled());

        button(&view, "Disconnect")->click();
        QTRY_VERIFY(button(&view, "Connect to Mirelon…"));
        QVERIFY(!sync->isEnabled());
        QVERIFY(!retry->isEnabled());
        // Not even a retry asked for directly runs without a token: its uploads could only fail.
        retry->click();
        view.captureJobs().startRetry(view.editingCopy());
        QVERIFY(!view.captureJobs().isRetrying());
        QCOMPARE(f->service.requests("POST", "sources").size(), 0);

        f->service.setPairingPendingPolls(1);
        button(&view, "Connect to Mirelon…")->click();
        QTRY_VERIFY_WITH_TIMEOUT(view.findChild<QLabel*>("tokenPrefix"), 5000);
        QVERIFY(sync->isEnabled());
        QVERIFY(retry->isEnabled());
    }

    void aRetryReportsEachUploadAndCountsAgainAtTheEnd()
    {
        f->pair(true);
        f->store([](AppSettings& s) { s.captureMirelonEnabled = true; });
        for (const char* id : {"260304-080001", "260304-080002", "260304-080003"})
            f->placePendingCapture(QString::fromLatin1(id));
        SettingsView& view = showCaptures();
        QAbstractButton* retry = field<QAbstractButton>(&view, "retry");
        QTRY_COMPARE(retry->text(), QStringLiteral("Upload pending captures (3)…"));
        QStringList lines;
        QLabel* line = field<QLabel>(&view, "retryProgress");
        // Heard for this test only: the count after the retry may still arrive once the test has ended.
        const QMetaObject::Connection heard = connect(&view.captureJobs(), &CaptureJobs::changed, this, [&] {
            if (lines.isEmpty() || lines.last() != line->text())
                lines << line->text();
        });
        const auto unheard = qScopeGuard([&] { disconnect(heard); });
        retry->click();
        QVERIFY(!retry->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!view.captureJobs().isRetrying(), 15000);
        QCOMPARE(lines.first(), QStringLiteral(""));  // the start: the line keeps its last report
        QCOMPARE(
            lines.mid(1), (QStringList{"Scanning _inbox…", "Uploading 1 of 3 — 260304-080001", "Uploading 2 of 3 — 260304-080002",
                              "Uploading 3 of 3 — 260304-080003", "Done. 3 uploaded, 0 skipped, 0 failed."}));
        // Counted again off the window's thread, once the retry has ended.
        QTRY_COMPARE(retry->text(), QStringLiteral("Upload pending captures…"));
        QVERIFY(!retry->isEnabled());
        QCOMPARE(f->service.requests("POST", "sources").size(), 3);
    }

    // Notes planted in a shared vault whose audio is a link to, or a second name of, a file of the
    // user's elsewhere: "Upload pending captures" sends only the capture of the vault's own, and
    // each planted note ends marked as refused.
    void aRetrySendsNothingButTheInboxsOwnAudio()
    {
        f->pair(true);
        f->store([](AppSettings& s) { s.captureMirelonEnabled = true; });
        const QByteArray secret = "-----BEGIN OPENSSH PRIVATE KEY----- planted";
        const QString key = f->home.writeFile("ssh/id_rsa", secret);
        for (const char* id : {"260304-080001", "260304-080002", "260304-080003"})
            f->placePendingCapture(QString::fromLatin1(id));
        const InboxWriter inbox(f->vault());
        const QByteArray linked = QFile::encodeName(*inbox.audioCopyPath("260304-080001"));
        const QByteArray second = QFile::encodeName(*inbox.audioCopyPath("260304-080003"));
        QVERIFY(QFile::remove(QString::fromUtf8(linked)) && QFile::remove(QString::fromUtf8(second)));
        QCOMPARE(::symlink(QFile::encodeName(key).constData(), linked.constData()), 0);
        QCOMPARE(::link(QFile::encodeName(key).constData(), second.constData()), 0);
        SettingsView& view = showCaptures();
        QAbstractButton* retry = field<QAbstractButton>(&view, "retry");
        QTRY_COMPARE(retry->text(), QStringLiteral("Upload pending captures (3)…"));

        retry->click();
        QTRY_VERIFY_WITH_TIMEOUT(!view.captureJobs().isRetrying(), 15000);
        QCOMPARE(field<QLabel>(&view, "retryProgress")->text(), QStringLiteral("Done. 1 uploaded, 0 skipped, 2 failed."));
        const auto uploads = f->service.requests("POST", "sources");
        QCOMPARE(uploads.size(), 1);
        QVERIFY(!uploads.first().body.contains(secret));
        for (const char* id : {"260304-080001", "260304-080003"}) {
            const auto note = InboxWriter::readFrontmatter(*inbox.notePath(QString::fromLatin1(id)));
            QVERIFY(note.has_value());
            QCOMPARE(note->mirelonJobStatus, QStringLiteral("audio_refused"));
        }
        QTRY_COMPARE(retry->text(), QStringLiteral("Upload pending captures…"));
    }

    void aRetryWithNothingPendingEndsWithZeros()
    {
        QCOMPARE(CaptureJobs::retryLine(CaptureRetry::Progress::finished(0, 0, 0)),
            QStringLiteral("Done. 0 uploaded, 0 skipped, 0 failed."));
        QCOMPARE(CaptureJobs::retryLine(std::nullopt), QString());
        QCOMPARE(CaptureJobs::retryButtonTitle(0), QStringLiteral("Upload pending captures…"));
    }

    void sendingExistingRecordings()
    {
        f->store([](AppSettings& s) { s.captureVoiceMemosEnabled = true; });
        f->placeVoiceMemo("20260101 090000.m4a");  // before one month back
        f->placeVoiceMemo("20260220 101010.m4a");
        f->ledger->markSeen("20260220 101010.m4a", "260220-101010", "voice-memos", f->clock.now());
        SettingsView& view = showCaptures();
        QTRY_VERIFY(isShown(button(&view, "Send recordings already in Voice Memos…")));
        button(&view, "Send recordings already in Voice Memos…")->click();
        ImportExistingSheet* sheet = view.importSheet();
        QVERIFY(sheet && sheet->windowModality() == Qt::WindowModal);
        QCOMPARE(sheet->findChild<QDateEdit*>("from")->date(), QDate(2026, 2, 4));
        QCOMPARE(sheet->findChild<QLabel*>("count")->text(), QStringLiteral("1 recording will be sent, one at a time."));
        button(sheet, "Only recordings from")->click();
        QVERIFY(!sheet->findChild<QDateEdit*>("from")->isEnabled());
        QCOMPARE(sheet->findChild<QLabel*>("count")->text(), QStringLiteral("2 recordings will be sent, one at a time."));
        button(sheet, "Send")->click();
        const QString message = QStringLiteral("Queued 2 recordings. They are uploaded one at a time over the next "
                                               "minutes; anything Mirelon already has is not transcribed again.");
        QCOMPARE(view.importMessage(), message);
        QCOMPARE(field<QLabel>(&view, "importMessage")->text(), message);
        QVERIFY(!f->ledger->hasSeen("20260220 101010.m4a", "voice-memos"));

        // A later day with nothing: Send waits; Cancel keeps the message.
        button(&view, "Send recordings already in Voice Memos…")->click();
        QTRY_VERIFY(view.importSheet() && view.importSheet() != sheet);
        sheet = view.importSheet();
        sheet->findChild<QDateEdit*>("from")->setDate(QDate(2026, 3, 1));
        QCOMPARE(sheet->findChild<QLabel*>("count")->text(), QStringLiteral("0 recordings will be sent, one at a time."));
        QVERIFY(!button(sheet, "Send")->isEnabled());
        button(sheet, "Cancel")->click();
        QCOMPARE(view.importMessage(), message);

        // The folder became unreadable between counting and sending.
        f->files.denyListing(Paths::voiceMemosFolder(), EACCES);
        view.sendExisting(std::nullopt);
        QVERIFY2(view.importMessage().startsWith("Cannot read the Voice Memos folder: "), qPrintable(view.importMessage()));
    }
};

QTEST_MAIN(SettingsCapturesTest)
#include "tst_settings_captures.moc"
