// The tray menu as a panel receives it, for a vault of 100,000 files (or any number): the files'
// times spread evenly over four years, the menu built from them as the application builds it (the
// vault's whole listing in its day lists, today's files and the last seven days in submenus),
// exported over StatusNotifierItem and dbusmenu on a bus of its own, with a stand-in panel
// (tests/support/tray_host.py) holding it. A second client, as a panel (menu_observer.py), then
//   - reads the whole layout once: its rows and its size on the wire;
//   - opens the menu (AboutToShow on the root) five times with nothing changed: the time each
//     opening takes to answer, and the signals and bytes each one sends.
// Usage: xvfb-run -a menu_bench [--files N] (N defaults to 100,000).

#include "app/ContentView.h"
#include "app/MenuRenderer.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace harkwell;

namespace {

constexpr int kOpenings = 5;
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

// The first line of `process` that holds `key`, read while the event loop runs.
QJsonObject lineWith(QProcess& process, const QString& key, int timeoutMs)
{
    QJsonObject found;
    // An empty object tells the caller nothing came in time.
    (void)QTest::qWaitFor(
        [&] {
            while (process.canReadLine()) {
                const QJsonObject line = QJsonDocument::fromJson(process.readLine()).object();
                if (line.contains(key)) {
                    found = line;
                    return true;
                }
            }
            return process.state() == QProcess::NotRunning;
        },
        timeoutMs);
    return found;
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
    inputs.vault.lists = lists;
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
    clock.restart();
    renderer.render(rows());
    const qint64 firstRenderMs = clock.elapsed();
    tray.show();
    const QString item = lineWith(panel, QStringLiteral("rows"), 600000).value(QStringLiteral("item")).toString();
    if (item.isEmpty()) {
        std::fprintf(stderr, "the stand-in panel never read the menu (is there a display? run under xvfb-run)\n");
        return 1;
    }
    renderMs.clear();

    QProcess observer;
    observer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    observer.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(HARKWELL_MENU_OBSERVER), QString::fromUtf8(address), item,
                                                           QStringLiteral("/StatusNotifierItem"), QString::number(kOpenings)});
    const QJsonObject figures = lineWith(observer, QStringLiteral("openings"), 1200000);
    if (figures.isEmpty()) {
        std::fprintf(stderr, "the observer gave no figures\n");
        return 1;
    }
    std::printf("files %lld (made in %lld ms), today %lld, menu rows exported %d, first build of the rows %lld ms\n",
        static_cast<long long>(count), static_cast<long long>(madeMs), static_cast<long long>(today.size()),
        figures.value(QStringLiteral("rows")).toInt(), static_cast<long long>(firstRenderMs));
    std::printf("whole layout: %d bytes, read in %.1f ms\n", figures.value(QStringLiteral("layoutBytes")).toInt(),
        figures.value(QStringLiteral("layoutMs")).toDouble());
    std::printf("unchanged openings of the root (as the panel waits for them; the rows' build and render inside):\n");
    const auto openings = figures.value(QStringLiteral("openings")).toArray();
    for (qsizetype i = 0; i < openings.size(); ++i) {
        const QJsonObject opening = openings[i].toObject();
        std::printf("  %lld: %.1f ms (render %.1f ms), %d signals, %d bytes\n", static_cast<long long>(i + 1),
            opening.value(QStringLiteral("ms")).toDouble(), i < renderMs.size() ? renderMs[i] : -1.0,
            opening.value(QStringLiteral("signals")).toInt(), opening.value(QStringLiteral("bytes")).toInt());
    }
    tray.hide();
    observer.waitForFinished(10000);
    panel.closeWriteChannel();
    panel.waitForFinished(5000);
    bus.terminate();
    bus.waitForFinished(5000);
    return 0;
}
