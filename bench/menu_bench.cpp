// The tray menu as a panel receives it, for a vault of 100,000 files (or any number): the files'
// times spread evenly over four years, the menu built from them as the application builds it (the
// vault's whole listing in its day lists, today's files and the last seven days in submenus),
// exported over StatusNotifierItem and dbusmenu on a bus of its own, with a stand-in panel
// (tests/support/tray_host.py) holding it from before the first listing, as at a start. A second
// client, as a panel (menu_observer.py), counts the signals and bytes the menu sends
//   - at the first listing, which the menu shown before it had not;
//   - while it reads the whole layout once: its rows and its size on the wire;
//   - at five openings of the menu (AboutToShow on the root) with nothing changed, each timed;
//   - at a recording's start (starting, then recording with its reminder), at ten seconds of its
//     clock, each one's work on the main thread timed (the rows built, the menu and the tray's
//     label brought up to date), and at its stop (finishing, then idle with its result).
// Each figure is printed with its goal and the ratio to it.
// Usage: xvfb-run -a menu_bench [--files N] (N defaults to 100,000).

#include "app/ContentView.h"
#include "app/MenuBarLabel.h"
#include "app/MenuRenderer.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace harkwell;

namespace {

constexpr int kOpenings = 5;
constexpr int kClockSeconds = 10;
// The goals: the root's opening, the signals of the first listing and of a recording's start or
// stop, and a second of recording on the main thread.
constexpr double kOpeningGoalMs = 5;
constexpr int kStartUpGoalSignals = 10;
constexpr int kRecorderGoalSignals = 5;
constexpr double kSecondGoalMs = 2;
constexpr qint64 kSpanSeconds = 4LL * 365 * 24 * 3600;

// Newest first, as the scanner hands its lists.
QList<FileEntry> syntheticVault(qsizetype count, const QDateTime& now)
{
    QList<FileEntry> files;
    files.reserve(count);
    for (qsizetype i = 0; i < count; ++i) {
        FileEntry file;
        const QString folder = QStringLiteral("area-%1").arg(i % 40);
        const QString name = QStringLiteral("note-%1.md").arg(i);
        file.setFilename(name);
        file.setRelativePath(folder + QLatin1Char('/') + name);
        file.setParentFolder(folder);
        file.setFullPath(QUrl::fromLocalFile(QStringLiteral("/vault/") + folder + QLatin1Char('/') + name));
        // In UTC, as the listing gives them.
        file.creationDate = file.modificationDate = now.toUTC().addSecs(-(i * kSpanSeconds / std::max<qsizetype>(count, 1)) - 60);
        files << file;
    }
    return files;
}

// The first line of `process` that holds `key`, read while the event loop runs: a loop that waits
// for the process rather than one that polls, so a call to the menu is answered as soon as the
// application would answer it.
QJsonObject lineWith(QProcess& process, const QString& key, int timeoutMs)
{
    QJsonObject found;
    QEventLoop loop;
    const auto take = [&] {
        while (process.canReadLine()) {
            const QJsonObject line = QJsonDocument::fromJson(process.readLine()).object();
            if (line.contains(key)) {
                found = line;
                return true;
            }
        }
        return process.state() == QProcess::NotRunning;
    };
    if (take())
        return found;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &loop, [&] {
        if (take())
            loop.quit();
    });
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    // An empty object tells the caller nothing came in time.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return found;
}

double median(QList<double> values)
{
    if (values.isEmpty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void printGoal(const char* what, double figure, const char* unit, double goal)
{
    std::printf("%-44s %10.2f %-8s goal <= %g: ratio %.2f\n", what, figure, unit, goal, figure / goal);
}

}  // namespace

int main(int argc, char** argv)
{
    qsizetype count = 100000;
    for (int i = 1; i + 1 < argc; ++i)
        if (qstrcmp(argv[i], "--files") == 0)
            count = std::atoll(argv[i + 1]);

    QProcess bus;
    bus.start(QStringLiteral("dbus-daemon"),
        {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    if (!bus.waitForStarted() || !bus.waitForReadyRead(10000)) {
        std::fprintf(stderr, "no dbus-daemon\n");
        return 1;
    }
    const QByteArray address = bus.readLine().trimmed();
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    QApplication app(argc, argv);

    QProcess panel;
    panel.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    panel.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(HARKWELL_TRAY_HOST)});
    if (lineWith(panel, QStringLiteral("ready"), 20000).isEmpty()) {
        std::fprintf(stderr, "the stand-in panel did not start\n");
        return 1;
    }

    const QDateTime now = QDateTime::currentDateTime();
    QElapsedTimer clock;
    clock.start();
    const QList<FileEntry> vault = syntheticVault(count, now);
    const qint64 madeMs = clock.elapsed();
    VaultMenu::Lists lists;
    QList<FileEntry> today;
    QList<FileEntry> recent;
    for (const FileEntry& file : vault)
        (file.modificationDate.toLocalTime().date() == now.date() ? today : recent) << file;
    lists.today = today;
    lists.recent = recent;

    ContentView::Inputs inputs;
    inputs.captures.isPaired = [] { return false; };
    ContentView::Actions actions;
    const auto rows = [&] {
        inputs.vault.now = inputs.captures.now = QDateTime::currentDateTime();
        return ContentView::build(inputs, actions);
    };

    QMenu menu;
    MenuRenderer renderer(&menu);
    QList<double> renderMs;
    // As the application does each time the menu opens.
    QObject::connect(&menu, &QMenu::aboutToShow, &renderer, [&] {
        QElapsedTimer took;
        took.start();
        renderer.render(rows());
        renderMs << took.nsecsElapsed() / 1e6;
    });
    QSystemTrayIcon tray;
    QPixmap icon(22, 22);
    icon.fill(Qt::gray);
    tray.setIcon(QIcon(icon));
    tray.setContextMenu(&menu);
    // The menu the panel gets as the icon goes up, before the first listing is in.
    renderer.render(rows());
    tray.show();
    const QString item = lineWith(panel, QStringLiteral("rows"), 600000).value(QStringLiteral("item")).toString();
    if (item.isEmpty()) {
        std::fprintf(stderr, "the stand-in panel never read the menu (is there a display? run under xvfb-run)\n");
        return 1;
    }

    QProcess observer;
    observer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    observer.start(QStringLiteral("/usr/bin/python3"),
        {QStringLiteral(HARKWELL_MENU_OBSERVER), QString::fromUtf8(address), item, QStringLiteral("/StatusNotifierItem")});
    if (lineWith(observer, QStringLiteral("ready"), 60000).isEmpty()) {
        std::fprintf(stderr, "the observer did not start\n");
        return 1;
    }
    const auto ask = [&](const QByteArray& command, const QString& key) {
        observer.write(command + '\n');
        const QJsonObject answer = lineWith(observer, key, 1200000);
        if (answer.isEmpty()) {
            std::fprintf(stderr, "the observer did not answer %s\n", command.constData());
            std::exit(1);
        }
        return answer;
    };
    // The signals and bytes `change` makes the menu send.
    const auto counted = [&](const std::function<void()>& change) {
        ask("mark", QStringLiteral("marked"));
        change();
        return ask("count", QStringLiteral("count"));
    };

    inputs.vault.lists = lists;
    qint64 firstListingMs = 0;
    const QJsonObject startUp = counted([&] {
        clock.restart();
        renderer.render(rows());
        firstListingMs = clock.elapsed();
    });
    const QJsonObject layout = ask("layout", QStringLiteral("rows"));
    std::printf("files %lld (made in %lld ms), today %lld, menu rows exported %d\n", static_cast<long long>(count),
        static_cast<long long>(madeMs), static_cast<long long>(today.size()), layout.value(QStringLiteral("rows")).toInt());
    std::printf("whole layout: %d bytes, read in %.1f ms\n", layout.value(QStringLiteral("layoutBytes")).toInt(),
        layout.value(QStringLiteral("layoutMs")).toDouble());
    std::printf("the first listing: rows built and rendered in %lld ms, %d signals, %d bytes\n",
        static_cast<long long>(firstListingMs), startUp.value(QStringLiteral("signals")).toInt(),
        startUp.value(QStringLiteral("bytes")).toInt());

    renderMs.clear();
    const QJsonArray openings
        = ask("open " + QByteArray::number(kOpenings), QStringLiteral("openings")).value(QStringLiteral("openings")).toArray();
    std::printf("unchanged openings of the root (as the panel waits for them; the rows' build and render inside):\n");
    QList<double> openingMs;
    for (qsizetype i = 0; i < openings.size(); ++i) {
        const QJsonObject opening = openings[i].toObject();
        openingMs << opening.value(QStringLiteral("ms")).toDouble();
        std::printf("  %lld: %.1f ms (render %.1f ms), %d signals, %d bytes\n", static_cast<long long>(i + 1),
            opening.value(QStringLiteral("ms")).toDouble(), i < renderMs.size() ? renderMs[i] : -1.0,
            opening.value(QStringLiteral("signals")).toInt(), opening.value(QStringLiteral("bytes")).toInt());
    }

    using Kind = RecordingState::Kind;
    const auto recorder = [&](Kind kind, std::optional<QString> reminder = {}) {
        inputs.recording.state = {kind, {}};
        inputs.recording.visibleConsentReminder = std::move(reminder);
        renderer.render(rows());
    };
    const QString reminder = QStringLiteral("Recording. Remember to tell the others you are recording.");
    const QJsonObject started = counted([&] {
        recorder(Kind::Starting);
        recorder(Kind::Recording, reminder);
    });
    // As the application does at each tick of the recording's clock.
    QList<double> secondMs;
    const QJsonObject seconds = counted([&] {
        for (int second = 1; second <= kClockSeconds; ++second) {
            QElapsedTimer took;
            took.start();
            inputs.recording.elapsed = second;
            const MenuBarLabel::Content label = MenuBarLabel::content(true, second, today.size());
            tray.setIcon(MenuBarLabel::icon(label));
            tray.setToolTip(MenuBarLabel::toolTip(label));
            renderer.render(rows());
            secondMs << took.nsecsElapsed() / 1e6;
        }
    });
    const QJsonObject stopped = counted([&] {
        recorder(Kind::Finishing);
        inputs.recording.lastResult = QStringLiteral("Sent recording 20260304-1800.");
        recorder(Kind::Idle);
    });
    std::printf("a recording's start: %d signals, %d bytes; its stop: %d signals, %d bytes\n",
        started.value(QStringLiteral("signals")).toInt(), started.value(QStringLiteral("bytes")).toInt(),
        stopped.value(QStringLiteral("signals")).toInt(), stopped.value(QStringLiteral("bytes")).toInt());
    std::printf("%d seconds of recording: %d signals, %d bytes; each second's work %.2f–%.2f ms\n", kClockSeconds,
        seconds.value(QStringLiteral("signals")).toInt(), seconds.value(QStringLiteral("bytes")).toInt(),
        *std::min_element(secondMs.begin(), secondMs.end()), *std::max_element(secondMs.begin(), secondMs.end()));

    std::printf("\nagainst the goals:\n");
    printGoal("root opening (median)", median(openingMs), "ms", kOpeningGoalMs);
    printGoal("start-up (the first listing)", startUp.value(QStringLiteral("signals")).toInt(), "signals", kStartUpGoalSignals);
    printGoal("a recording's start", started.value(QStringLiteral("signals")).toInt(), "signals", kRecorderGoalSignals);
    printGoal("a recording's stop", stopped.value(QStringLiteral("signals")).toInt(), "signals", kRecorderGoalSignals);
    printGoal("a second of recording (median)", median(secondMs), "ms", kSecondGoalMs);

    tray.hide();
    observer.closeWriteChannel();
    observer.waitForFinished(10000);
    panel.closeWriteChannel();
    panel.waitForFinished(5000);
    bus.terminate();
    bus.waitForFinished(5000);
    return 0;
}
