#pragma once
// Access keys (Alt and a letter) of a window as a user meets them: the letter a button, a check
// box or a label standing for a field marks with "&", and which of them share one.

#include <QAbstractButton>
#include <QLabel>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace harkwell::test {

// A label's text as it shows: "&&" is a literal "&", a single "&" marks the key.
inline QString shownText(const QString& text)
{
    QString plain;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&') && i + 1 < text.size())
            ++i;
        plain += text[i];
    }
    return plain;
}

// The key a text marks, lower case; null when none.
inline QChar accessKey(const QString& text)
{
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != QLatin1Char('&'))
            continue;
        if (text[i + 1] != QLatin1Char('&'))
            return text[i + 1].toLower();
        ++i;
    }
    return {};
}

// The shown text of every control of `window` that a user can reach now, by its key.
inline QMap<QChar, QStringList> accessKeys(QWidget* window)
{
    QMap<QChar, QStringList> keys;
    for (const QAbstractButton* button : window->findChildren<QAbstractButton*>())
        if (button->isVisibleTo(window) && !accessKey(button->text()).isNull())
            keys[accessKey(button->text())] << shownText(button->text());
    for (const QLabel* label : window->findChildren<QLabel*>())
        if (label->isVisibleTo(window) && label->buddy() && !accessKey(label->text()).isNull())
            keys[accessKey(label->text())] << shownText(label->text());
    return keys;
}

// "s: Save, Sync" for every key two controls share; empty when none do.
inline QStringList sharedAccessKeys(QWidget* window)
{
    QStringList shared;
    const QMap<QChar, QStringList> keys = accessKeys(window);
    for (auto it = keys.begin(); it != keys.end(); ++it)
        if (it.value().size() > 1)
            shared << QString(it.key()) + QStringLiteral(": ") + it.value().join(QStringLiteral(", "));
    return shared;
}

// Which of `texts` (as shown) no reachable control of `window` carries with a key.
inline QStringList withoutAccessKey(QWidget* window, const QStringList& texts)
{
    QStringList keyed;
    for (const QStringList& owners : accessKeys(window))
        keyed << owners;
    QStringList missing;
    for (const QString& text : texts)
        if (!keyed.contains(text))
            missing << text;
    return missing;
}

}  // namespace harkwell::test
