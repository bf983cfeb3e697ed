// The settings window on a screen: every control of every tab is drawn at least as high as it
// asks to be and lies where the user can see it or scroll to it, at the size the window opens
// with and at its smallest; and pictures of every tab for people to look at.

#include "SettingsFixture.h"

#include "foundation/Contrast.h"
#include "settings/FormSection.h"
#include "settings/ImportExistingSheet.h"
#include "settings/SettingsWindowController.h"
#include "support/WidgetShot.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

Q_DECLARE_METATYPE(harkwell::test::Shade)
Q_DECLARE_METATYPE(harkwell::FormSection::Tone)

using namespace harkwell;
using namespace harkwell::test;

namespace {

bool isControl(QWidget* widget)
{
    // The parts of a compound control (a date field's text) are laid out by the control itself.
    QWidget* parent = widget->parentWidget();
    if (qobject_cast<QAbstractSpinBox*>(parent) || qobject_cast<QComboBox*>(parent))
        return false;
    if (auto* label = qobject_cast<QLabel*>(widget))
        return !label->text().isEmpty();
    return qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLineEdit*>(widget) || qobject_cast<QComboBox*>(widget)
           || qobject_cast<QPlainTextEdit*>(widget) || qobject_cast<QAbstractSpinBox*>(widget);
}

// The height the widget needs at its width: what it asks for, within its own limits. A text
// area asks for more than it needs and scrolls itself, so its minimum counts.
int neededHeight(QWidget* widget)
{
    int needed = 0;
    if (qobject_cast<QPlainTextEdit*>(widget))
        needed = widget->minimumSizeHint().height();
    else if (widget->hasHeightForWidth())
        needed = widget->heightForWidth(widget->width());
    else
        needed = widget->sizeHint().height();
    return std::clamp(needed, widget->minimumHeight(), widget->maximumHeight());
}

QString describe(QWidget* widget)
{
    QString text;
    if (auto* label = qobject_cast<QLabel*>(widget))
        text = label->text();
    else if (auto* button = qobject_cast<QAbstractButton*>(widget))
        text = button->text();
    return QStringLiteral("%1 %2 \"%3\"")
        .arg(QString::fromLatin1(widget->metaObject()->className()), widget->objectName(), text.left(40));
}

// What is wrong on the page now showing: controls squeezed, or out of the user's reach.
QStringList problemsOfPage(QWidget* page)
{
    // A page that scrolls reaches all of its content; one that does not reaches only its own rect.
    auto* scroll = qobject_cast<QScrollArea*>(page);
    QWidget* content = scroll ? scroll->widget() : page;
    QStringList problems;
    // Down is the one way a page scrolls: a row wider than the window hides its end.
    if (scroll && scroll->horizontalScrollBar()->maximum() > 0)
        problems << QStringLiteral("the page is %1 px wide in a view of %2")
                        .arg(content->minimumSizeHint().width())
                        .arg(scroll->viewport()->width());
    for (QWidget* widget : content->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(content) || !isControl(widget))
            continue;
        const QRect area(widget->mapTo(content, QPoint(0, 0)), widget->size());
        if (widget->height() < neededHeight(widget))
            problems << QStringLiteral("%1 is %2 px high, needs %3")
                            .arg(describe(widget))
                            .arg(widget->height())
                            .arg(neededHeight(widget));
        if (widget->width() <= 0 || !content->rect().contains(area))
            problems << QStringLiteral("%1 at %2,%3 %4x%5 lies outside the page's %6x%7")
                            .arg(describe(widget))
                            .arg(area.x())
                            .arg(area.y())
                            .arg(area.width())
                            .arg(area.height())
                            .arg(content->width())
                            .arg(content->height());
    }
    return problems;
}

// The Captures tab asks about its folders on the fixture's pool each time it shows, and each answer
// builds the folder rows anew: an answer landing after the layout ran leaves rows that are not laid
// out yet, which a busy machine makes likely. So every answer lands first, then the layout runs.
void settle(SettingsFixture& f, QWidget* window)
{
    QTRY_VERIFY_WITH_TIMEOUT(f.folderStates.waitForDone(0), 60000);
    QCoreApplication::processEvents();
    window->layout()->activate();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

}  // namespace

class SettingsLayoutTest : public QObject {
    Q_OBJECT

    std::unique_ptr<SettingsFixture> f;

private slots:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void init()
    {
        f = std::make_unique<SettingsFixture>();
        f->pair(true);
        f->store([](AppSettings& s) {
            s.captureMirelonEnabled = true;
            s.afterTranscriptCommand = QStringLiteral("claude -p \"/inbox\"");
            // A folder deep enough that its path is wider than the window at any size.
            s.watchedFoldersRaw = QList<WatchedFolder>{WatchedFolder::generic(
                QStringLiteral("~/Recordings/Meetings with a rather long name/2026/December/Calls to keep"))};
        });
    }
    void cleanup() { f.reset(); }

    void everyControlIsUsableOnEveryTab_data()
    {
        QTest::addColumn<bool>("smallest");
        QTest::newRow("as opened") << false;
        QTest::newRow("at its smallest") << true;
    }
    void everyControlIsUsableOnEveryTab()
    {
        QFETCH(bool, smallest);
        SettingsWindowController controller(f->services());
        controller.show();
        QDialog* window = controller.window();
        if (smallest)
            window->resize(window->minimumSize());
        QVERIFY(window->minimumWidth() >= 400 && window->minimumHeight() >= 300);
        QTabWidget* tabs = controller.view()->tabs();
        for (int i = 0; i < tabs->count(); ++i) {
            tabs->setCurrentIndex(i);
            settle(*f, window);
            const QStringList problems = problemsOfPage(tabs->currentWidget());
            QVERIFY2(
                problems.isEmpty(), qPrintable(tabs->tabText(i) + QStringLiteral(": ") + problems.join(QStringLiteral("; "))));
        }
    }

    // No section hides behind scroll arrows, under the default style's metrics or another's.
    void everyTabIsInSightAtTheSmallestSize_data()
    {
        QTest::addColumn<QString>("style");
        QTest::newRow("Fusion") << "Fusion";
        QTest::newRow("Windows") << "Windows";
    }
    void everyTabIsInSightAtTheSmallestSize()
    {
        QFETCH(QString, style);
        const QString before = QApplication::style()->name();
        QApplication::setStyle(style);
        const auto restore = qScopeGuard([&] { QApplication::setStyle(before); });
        QFont larger = QApplication::font();
        larger.setPointSizeF(larger.pointSizeF() * 1.15);
        const QFont kept = QApplication::font();
        QApplication::setFont(larger);
        const auto restoreFont = qScopeGuard([&] { QApplication::setFont(kept); });

        SettingsWindowController controller(f->services());
        controller.show();
        QDialog* window = controller.window();
        window->resize(window->minimumSize());
        settle(*f, window);
        QTabBar* bar = controller.view()->tabs()->tabBar();
        for (int i = 0; i < bar->count(); ++i)
            QVERIFY2(bar->rect().contains(bar->tabRect(i)), qPrintable(bar->tabText(i)));
        // Nor does a page scroll sideways under these metrics.
        QTabWidget* tabs = controller.view()->tabs();
        for (int i = 0; i < tabs->count(); ++i) {
            tabs->setCurrentIndex(i);
            settle(*f, window);
            auto* scroll = qobject_cast<QScrollArea*>(tabs->currentWidget());
            QVERIFY2(scroll && scroll->horizontalScrollBar()->maximum() == 0, qPrintable(tabs->tabText(i)));
        }
    }

    // Tab goes from control to control; a page that only holds them is never a stop of its own.
    void tabNeverStopsOnAPage()
    {
        SettingsWindowController controller(f->services());
        controller.show();
        QDialog* window = controller.window();
        QTabWidget* tabs = controller.view()->tabs();
        window->activateWindow();
        QTRY_VERIFY(window->isActiveWindow());
        for (int i = 0; i < tabs->count(); ++i) {
            tabs->setCurrentIndex(i);
            tabs->tabBar()->setFocus(Qt::TabFocusReason);
            for (int step = 0; step < 12; ++step) {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                QVERIFY2(!qobject_cast<QScrollArea*>(QApplication::focusWidget()), qPrintable(tabs->tabText(i)));
            }
        }
    }

    // Tab goes through each page's controls as they stand on screen, rows from the top and each row
    // from the left: a watched folder's row, made after the rest of its section, too.
    void tabFollowsTheScreenOnEveryTab()
    {
        SettingsWindowController controller(f->services());
        controller.show();
        QDialog* window = controller.window();
        QTabWidget* tabs = controller.view()->tabs();
        window->activateWindow();
        QTRY_VERIFY(window->isActiveWindow());
        for (int i = 0; i < tabs->count(); ++i) {
            tabs->setCurrentIndex(i);
            settle(*f, window);
            auto* scroll = qobject_cast<QScrollArea*>(tabs->currentWidget());
            QVERIFY(scroll && scroll->widget());
            QWidget* page = scroll->widget();
            tabs->tabBar()->setFocus(Qt::TabFocusReason);
            QList<QWidget*> visited;
            for (int step = 0; step < 120; ++step) {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                QWidget* now = QApplication::focusWidget();
                if (!now || !page->isAncestorOf(now) || visited.contains(now)) {
                    if (!visited.isEmpty())
                        break;
                    continue;
                }
                visited.append(now);
            }
            QVERIFY2(!visited.isEmpty(), qPrintable(tabs->tabText(i)));
            const auto named = [](const QWidget* w) {
                const auto* button = qobject_cast<const QAbstractButton*>(w);
                return QString::fromLatin1(w->metaObject()->className()) + QLatin1Char(' ')
                       + (button ? button->text() : w->objectName());
            };
            for (qsizetype k = 1; k < visited.size(); ++k) {
                const QRect a(visited.at(k - 1)->mapTo(page, QPoint(0, 0)), visited.at(k - 1)->size());
                const QRect b(visited.at(k)->mapTo(page, QPoint(0, 0)), visited.at(k)->size());
                const bool sameRow = b.center().y() >= a.top() && b.center().y() <= a.bottom();
                QVERIFY2(sameRow ? b.left() > a.left() : b.center().y() > a.center().y(),
                    qPrintable(tabs->tabText(i) + QStringLiteral(": ") + named(visited.at(k - 1)) + QStringLiteral(" → ")
                               + named(visited.at(k))));
            }
        }
    }

    // The Menu sections rows stand in columns: their numbers one above the other, and the buttons
    // that open the folders too.
    void menuSectionFieldsLineUp()
    {
        SettingsWindowController controller(f->services());
        controller.show();
        QDialog* window = controller.window();
        QTabWidget* tabs = controller.view()->tabs();
        for (int i = 0; i < tabs->count(); ++i)
            if (tabs->tabText(i) == QStringLiteral("Paths"))
                tabs->setCurrentIndex(i);
        settle(*f, window);
        QList<int> fields;
        for (const char* name :
            {"inboxGroupThreshold", "outboxGroupThreshold", "handoffGroupThreshold", "todayGroupThreshold", "menuDayLimit"}) {
            auto* field = window->findChild<QWidget*>(QString::fromLatin1(name));
            QVERIFY2(field && field->isVisibleTo(window), name);
            fields << field->mapTo(window, QPoint()).x();
        }
        QCOMPARE(fields, QList<int>(fields.size(), fields.first()));
        QList<int> buttons;
        for (const QAbstractButton* button : window->findChildren<QAbstractButton*>())
            if (button->isVisibleTo(window) && button->text().startsWith(QStringLiteral("Open ")))
                buttons << button->mapTo(window, QPoint()).x();
        QCOMPARE(buttons.size(), 3);
        QCOMPARE(buttons, QList<int>(3, buttons.first()));
    }

    void theWindowCanBeResized()
    {
        SettingsWindowController controller(f->services());
        controller.show();
        QDialog* window = controller.window();
        QVERIFY(window->minimumSize() != window->maximumSize());
        const QSize opened = window->size();
        window->resize(opened + QSize(200, 150));
        QCOMPARE(window->size(), opened + QSize(200, 150));
    }

    void theRecordingTabIsLeftOutWithoutSystemSound()
    {
        SettingsServices services = f->services();
        services.app.recordingSupported = [] { return false; };
        SettingsView view(services);
        QStringList labels;
        for (int i = 0; i < view.tabs()->count(); ++i)
            labels << view.tabs()->tabText(i);
        QCOMPARE(labels, (QStringList{"General", "Paths", "Scanning", "Files", "Captures", "Notify"}));
        // Its keys are still saved, with the values loaded.
        view.save();
        QCOMPARE(f->settingsFile().value("recordingShowWindow"), QJsonValue(true));
    }

    void theSendExistingSheetShowsItsWholeExplanation()
    {
        ImportExistingSheet sheet(f->clock.now(), f->files, nullptr);
        sheet.show();
        settle(*f, &sheet);
        const QStringList problems = problemsOfPage(&sheet);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("; "))));
    }

    // Status lines read as text on the window they sit on, whichever way the desktop is shaded:
    // the system's orange and red as they stand do not on a light one.
    void everyStatusToneReadsOnItsWindow_data()
    {
        QTest::addColumn<Shade>("shade");
        QTest::addColumn<FormSection::Tone>("tone");
        for (const Shade shade : {Shade::Light, Shade::Dark}) {
            const char* name = shade == Shade::Light ? "light" : "dark";
            QTest::addRow("%s, secondary", name) << shade << FormSection::Tone::Secondary;
            QTest::addRow("%s, warning", name) << shade << FormSection::Tone::Warning;
            QTest::addRow("%s, error", name) << shade << FormSection::Tone::Error;
        }
    }
    void everyStatusToneReadsOnItsWindow()
    {
        QFETCH(Shade, shade);
        QFETCH(FormSection::Tone, tone);
        const QPalette palette = ShadeScope::palette(shade);
        const double ratio = Contrast::ratio(FormSection::colour(tone, palette), palette.color(QPalette::Window));
        QVERIFY2(ratio >= Contrast::kText, qPrintable(QString::number(ratio)));
    }

    // "Saved." as drawn: its darkest (lightest on dark) pixel against the footer around it.
    void theSavedNoteReadsAsDrawn_data()
    {
        QTest::addColumn<Shade>("shade");
        QTest::newRow("light") << Shade::Light;
        QTest::newRow("dark") << Shade::Dark;
    }
    void theSavedNoteReadsAsDrawn()
    {
        QFETCH(Shade, shade);
        const ShadeScope palette(shade);
        SettingsWindowController controller(f->services());
        controller.show();
        controller.view()->save();
        settle(*f, controller.window());
        auto* saved = controller.window()->findChild<QLabel*>(QStringLiteral("saved"));
        QVERIFY(saved && saved->isVisible());
        QCOMPARE(saved->text(), QStringLiteral("Saved."));
        const QImage drawn
            = controller.window()->grab(QRect(saved->mapTo(controller.window(), QPoint()), saved->size())).toImage();
        const QColor background = drawn.pixelColor(0, 0);
        double best = 1;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x)
                best = std::max(best, Contrast::ratio(drawn.pixelColor(x, y), background));
        QVERIFY2(best >= Contrast::kText, qPrintable(QString::number(best, 'f', 2) + " on " + background.name()));
    }

    void picturesOfEveryTab_data()
    {
        QTest::addColumn<Shade>("shade");
        QTest::addColumn<int>("scale");
        QTest::newRow("light") << Shade::Light << 1;
        QTest::newRow("light, scale 2") << Shade::Light << 2;
        QTest::newRow("dark") << Shade::Dark << 1;
        QTest::newRow("dark, scale 2") << Shade::Dark << 2;
    }
    void picturesOfEveryTab()
    {
        QFETCH(Shade, shade);
        QFETCH(int, scale);
        const ShadeScope palette(shade);
        SettingsWindowController controller(f->services());
        controller.show();
        QDialog* window = controller.window();
        QTabWidget* tabs = controller.view()->tabs();
        for (int i = 0; i < tabs->count(); ++i) {
            tabs->setCurrentIndex(i);
            settle(*f, window);
            const QString name = QStringLiteral("settings-") + tabs->tabText(i).toLower();
            const QString path = screenshotFolder() + u'/' + screenshotName(name, shade, scale);
            QVERIFY2(writePng(window, path, scale), qPrintable(path));
            // The whole page as it scrolls, for a look at what lies below the window's edge.
            if (auto* scroll = qobject_cast<QScrollArea*>(tabs->currentWidget()); scroll && scale == 1) {
                const QString full = screenshotFolder() + u'/' + screenshotName(name + QStringLiteral("-page"), shade, scale);
                QVERIFY2(writePng(scroll->widget(), full, scale), qPrintable(full));
            }
        }
    }
};

QTEST_MAIN(SettingsLayoutTest)
#include "tst_settings_layout.moc"
