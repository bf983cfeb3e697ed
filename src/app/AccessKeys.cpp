/*
 * Chooses one access key per menu row and writes each row's text as a label in one of two
 * mark-ups: Qt's "&" or the exported menu's "_". marked reads a key back out of a Qt label. assign
 * walks the rows in order, so an earlier row wins a contested letter, and its indexes are meant
 * for label or exportedLabel on the same texts.
 */
#include "app/AccessKeys.h"

namespace harkwell {

namespace {

// A match at a word start (index 0, or after a character that is neither letter nor digit) wins at
// once. Otherwise the first match counts. For example, "Fileless" wanting 'l' gives 2.
qsizetype keyIndex(const QString& text, QChar wanted)
{
    const QChar key = wanted.toLower();
    qsizetype anywhere = -1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).toLower() != key)
            continue;
        if (i == 0 || !text.at(i - 1).isLetterOrNumber())
            return i;
        if (anywhere < 0)
            anywhere = i;
    }
    return anywhere;
}

}  // namespace

QList<qsizetype> AccessKeys::assign(const QStringList& texts, const QList<QChar>& wanted)
{
    QList<qsizetype> keys;
    QList<QChar> taken;
    for (qsizetype row = 0; row < texts.size(); ++row) {
        const QChar want = wanted.value(row);
        // Letters are compared in lower case, so 'C' and 'c' collide. A null or already taken
        // letter gives -1 without a search.
        const qsizetype index = want.isNull() || taken.contains(want.toLower()) ? -1 : keyIndex(texts[row], want);
        if (index >= 0)
            taken << want.toLower();
        keys << index;
    }
    return keys;
}

QString AccessKeys::label(const QString& text, qsizetype index)
{
    QString label;
    label.reserve(text.size() + 4);
    // Every literal "&" is doubled so that Qt shows it. For example, "A&B" with index 2 becomes
    // "A&&&B".
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (i == index)
            label += QLatin1Char('&');
        label += text.at(i);
        if (text.at(i) == QLatin1Char('&'))
            label += QLatin1Char('&');
    }
    return label;
}

QString AccessKeys::exportedLabel(const QString& text, qsizetype index)
{
    const qsizetype firstAmpersand = text.indexOf(QLatin1Char('&'));
    // For example, "R&D notes" with its key at 4 loses the key, because its first "&" stands at 1.
    const bool keyed = index >= 0 && (firstAmpersand < 0 || firstAmpersand > index);
    QString label;
    label.reserve(text.size() + 4);
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (keyed && i == index)
            label += QLatin1Char('&');
        label += text.at(i);
        // Only the label's first "&" becomes the "_"; every later one goes out as it is. Unkeyed,
        // the first literal "&" is doubled so that its "_&" marks that "&" itself and shows it.
        if (text.at(i) == QLatin1Char('_') || (!keyed && i == firstAmpersand))
            label += text.at(i);
    }
    return label;
}

QChar AccessKeys::marked(const QString& label)
{
    // A trailing "&" marks nothing. After "&&" the extra step skips the pair's second "&".
    for (qsizetype i = 0; i + 1 < label.size(); ++i) {
        if (label.at(i) != QLatin1Char('&'))
            continue;
        if (label.at(i + 1) != QLatin1Char('&'))
            return label.at(i + 1).toLower();
        ++i;
    }
    return {};
}

}  // namespace harkwell
