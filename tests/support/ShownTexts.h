#pragma once
// What a window says to its user: every text of its controls on screen now, and the words among
// them that speak of a Mac (its apps, panes, folders, audio interfaces, key signs and the command-line
// tool it came with) to a Linux user.

#include "support/AccessKeyCheck.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QStringList>
#include <QTabWidget>
#include <QWidget>

namespace harkwell::test {

// The window's title and the text of each label, button, tab, field and choice a user can see now.
inline QStringList shownTexts(QWidget* window)
{
    QStringList texts{window->windowTitle()};
    const auto shown = [window](const QWidget* widget) { return widget->isVisibleTo(window); };
    for (const QLabel* label : window->findChildren<QLabel*>())
        if (shown(label))
            texts << shownText(label->text());
    for (const QAbstractButton* button : window->findChildren<QAbstractButton*>())
        if (shown(button))
            texts << shownText(button->text()) << button->toolTip();
    for (const QGroupBox* box : window->findChildren<QGroupBox*>())
        if (shown(box))
            texts << box->title();
    for (const QLineEdit* edit : window->findChildren<QLineEdit*>())
        if (shown(edit))
            texts << edit->placeholderText();
    for (const QComboBox* combo : window->findChildren<QComboBox*>())
        if (shown(combo))
            for (int i = 0; i < combo->count(); ++i)
                texts << combo->itemText(i);
    for (const QTabWidget* tabs : window->findChildren<QTabWidget*>())
        if (shown(tabs))
            for (int i = 0; i < tabs->count(); ++i)
                texts << shownText(tabs->tabText(i));
    texts.removeAll(QString());
    return texts;
}

// Each text that names what a Linux user does not have, with the words it was caught by.
inline QStringList macWords(const QStringList& texts)
{
    static const QRegularExpression mac(
        QStringLiteral("Voice Memo|iCloud|Full Disk Access|menu bar|\\bbrew\\b|macOS|\\bMac\\b|Core Audio|AudioHardware|"
                       "AudioObject|\\bFinder\\b|System Settings|Privacy & Security|~/Library|Library/|⌘|⌥|harkwell-capture"));
    QStringList caught;
    for (const QString& text : texts)
        if (const QRegularExpressionMatch match = mac.match(text); match.hasMatch())
            caught << match.captured(0) + QStringLiteral(": ") + text;
    return caught;
}

}  // namespace harkwell::test
