#include "vault/SearchMatcher.h"

#include "vault/FileDates.h"

#include <algorithm>
#include <string.h>
#include <utility>
#include <vector>

namespace harkwell {

namespace {

// Blanks, tabs and the other space separators; line breaks stay.
bool isTrimmedSpace(QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; }

QString trimSpaces(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimmedSpace(text[begin]))
        ++begin;
    while (end > begin && isTrimmedSpace(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

// Canonically equivalent spellings (a precomposed "é" and "e" with a combining accent) match.
QString foldForMatching(const QString& text) { return text.toLower().normalized(QString::NormalizationForm_C); }

// The folded text as UTF-8 appended to `out`: a substring of valid UTF-8 in valid UTF-8 is a
// substring of the text, so matching can run on bytes. Plain ASCII is folded without the
// Unicode tables.
void appendFolded(QByteArray& out, const QString& text)
{
    bool ascii = true;
    for (const QChar c : text)
        if (c.unicode() >= 0x80) {
            ascii = false;
            break;
        }
    if (!ascii) {
        out += foldForMatching(text).toUtf8();
        return;
    }
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        out += char(u >= u'A' && u <= u'Z' ? u + 32 : u);
    }
}

bool containsBytes(const char* begin, const char* end, const QByteArray& word)
{
    return ::memmem(begin, size_t(end - begin), word.constData(), size_t(word.size())) != nullptr;
}

// Whether every earlier word is inside one of the new words.
bool onlyAddsTo(const QList<QByteArray>& words, const QList<QByteArray>& earlierWords)
{
    return std::all_of(earlierWords.cbegin(), earlierWords.cend(), [&](const QByteArray& earlier) {
        return std::any_of(words.cbegin(), words.cend(), [&](const QByteArray& w) { return w.contains(earlier); });
    });
}

// The scans of match(), inlined into it: the last search's matches that still match, until
// `limit` (true when it was reached, `scannedTo` then past the last one looked at); every position
// from `from` on that passes, while under `limit`; and every one that matches, up to the one that
// reaches `limit`. Each returns where it stopped.
template <typename Matches>
bool rescan(const std::vector<qsizetype>& earlier, qsizetype limit, std::vector<qsizetype>& matched, qsizetype& scannedTo,
    Matches matches)
{
    for (const qsizetype position : earlier) {
        if (matches(position))
            matched.push_back(position);
        if (qsizetype(matched.size()) == limit) {
            scannedTo = position + 1;
            return true;
        }
    }
    return false;
}

template <typename Passes>
qsizetype listFrom(qsizetype from, qsizetype count, qsizetype limit, std::vector<qsizetype>& matched, Passes passes)
{
    qsizetype position = from;
    for (; position < count && qsizetype(matched.size()) < limit; ++position)
        if (passes(position))
            matched.push_back(position);
    return position;
}

template <typename Matches>
qsizetype searchFrom(qsizetype from, qsizetype count, qsizetype limit, std::vector<qsizetype>& matched, Matches matches)
{
    qsizetype position = from;
    for (; position < count; ++position) {
        if (!matches(position))
            continue;
        matched.push_back(position);
        if (qsizetype(matched.size()) == limit) {
            ++position;
            break;
        }
    }
    return position;
}

enum Flag : quint8 { Hidden = 1 };

// Which bytes and which pairs of neighbouring bytes a text holds, folded into a few bits each: a
// word whose bits are not all in a file's masks cannot be in its text, so most files are passed
// over without looking at their text at all.
struct Masks {
    quint64 bytes = 0;
    quint64 pairs[4] = {0, 0, 0, 0};

    static int byteBit(unsigned char c)
    {
        if (c >= 'a' && c <= 'z')
            return c - 'a';
        if (c >= '0' && c <= '9')
            return 26 + (c - '0');
        return 36 + int(c % 28);
    }
    static int pairBit(unsigned char a, unsigned char b) { return int((unsigned(a) * 131u + unsigned(b)) * 2654435761u >> 24); }

    void add(const char* text, qsizetype size)
    {
        for (qsizetype i = 0; i < size; ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            bytes |= quint64(1) << byteBit(c);
            if (i + 1 < size) {
                const int bit = pairBit(c, static_cast<unsigned char>(text[i + 1]));
                pairs[bit >> 6] |= quint64(1) << (bit & 63);
            }
        }
    }
    bool within(const Masks& text) const
    {
        return (bytes & ~text.bytes) == 0 && (pairs[0] & ~text.pairs[0]) == 0 && (pairs[1] & ~text.pairs[1]) == 0
               && (pairs[2] & ~text.pairs[2]) == 0 && (pairs[3] & ~text.pairs[3]) == 0;
    }
};

}  // namespace

// The base list in the form a keystroke scans: the entries' positions newest first (a stable
// order, as the sort of the whole list would give), and each entry's folded text in that order in
// one buffer, each followed by a NUL. A file's text is its path, then those of its name, folder,
// domain and type that the path does not already hold: a word found in one of those is found in
// the text either way.
struct SearchMatcher::Prepared {
    const QList<FileEntry>* base = nullptr;
    QList<FileEntry> entries;  // a copy sharing the base's data, to notice when it changes
    TimeBasis basis = TimeBasis::Modification;
    QString rules;                           // the hidden-file patterns it was built with
    std::vector<qsizetype> order;            // entry index by date position
    std::vector<qsizetype> starts;           // text offset by date position, and the end
    std::vector<quint8> flags;               // by date position
    std::vector<FileEntry::Source> sources;  // by date position
    std::vector<Masks> masks;                // by date position
    QByteArray text;

    qsizetype size() const { return qsizetype(order.size()); }
    const char* begin(qsizetype position) const { return text.constData() + starts[position]; }
    const char* end(qsizetype position) const { return text.constData() + starts[position + 1] - 1; }

    bool passes(qsizetype position, const Filter& filter) const
    {
        if (filter.source && sources[position] != *filter.source)
            return false;
        if (filter.hideSystemFiles && (flags[position] & Hidden))
            return false;
        if (!filter.extensions.isEmpty() && !filter.extensions.contains(extensionOf(entries.at(order[position]).filename())))
            return false;
        return true;
    }

    QList<FileEntry> entriesAt(const std::vector<qsizetype>& positions) const
    {
        QList<FileEntry> kept;
        kept.reserve(qsizetype(positions.size()));
        for (const qsizetype position : positions)
            kept.append(entries.at(order[position]));
        return kept;
    }
};

// What the last search matched, so that a longer query looks only at those.
struct SearchMatcher::LastSearch {
    int build = 0;
    QList<QByteArray> words;
    Filter filter;
    std::vector<qsizetype> matched;  // date positions, in order
    qsizetype scannedTo = 0;         // every position before this was looked at
};

SearchMatcher::SearchMatcher() = default;
SearchMatcher::~SearchMatcher() = default;

QList<QByteArray> SearchMatcher::wordsOf(const QString& query)
{
    QList<QByteArray> words;
    for (const QString& word : foldForMatching(trimSpaces(query)).split(QLatin1Char(' '), Qt::SkipEmptyParts))
        words.append(word.toUtf8());
    return words;
}

QString SearchMatcher::extensionOf(const QString& filename)
{
    const qsizetype dot = filename.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : filename.mid(dot + 1).toLower();
}

bool SearchMatcher::hasSystemExtension(const QString& filename)
{
    static const QSet<QString> extensions{QStringLiteral("yaml"), QStringLiteral("yml"), QStringLiteral("json"),
        QStringLiteral("plist"), QStringLiteral("lock"), QStringLiteral("log")};
    return extensions.contains(extensionOf(filename));
}

void SearchMatcher::forget()
{
    m_prepared.reset();
    m_last.reset();
}

void SearchMatcher::prepare(
    const QList<FileEntry>& base, TimeBasis basis, const QString& rules, const std::function<bool(const QString&)>& isHidden)
{
    if (m_prepared && m_prepared->base == &base && m_prepared->entries.isSharedWith(base)
        && m_prepared->entries.size() == base.size() && m_prepared->basis == basis && m_prepared->rules == rules)
        return;

    auto prepared = std::make_unique<Prepared>();
    prepared->base = &base;
    prepared->entries = base;
    prepared->basis = basis;
    prepared->rules = rules;
    const qsizetype count = base.size();
    std::vector<std::pair<qint64, qsizetype>> keys;
    keys.reserve(count);
    for (qsizetype i = 0; i < count; ++i)
        keys.emplace_back(FileDates::effectiveMs(base.at(i), basis), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

    prepared->order.reserve(count);
    prepared->starts.reserve(count + 1);
    prepared->flags.reserve(count);
    prepared->sources.reserve(count);
    prepared->masks.reserve(count);
    prepared->text.reserve(count * 64);
    QByteArray folded;
    for (const auto& [ms, index] : keys) {
        const FileEntry& entry = base.at(index);
        prepared->order.push_back(index);
        prepared->starts.push_back(prepared->text.size());
        prepared->flags.push_back(isHidden(entry.filename()) ? Hidden : 0);
        prepared->sources.push_back(entry.source);
        QByteArray& text = prepared->text;
        const qsizetype start = text.size();
        appendFolded(text, entry.relativePath());
        const qsizetype pathEnd = text.size();
        const QString name = entry.filename();
        const QString parent = entry.parentFolder();
        for (const QString* field :
            {&name, &parent, entry.domain() ? &*entry.domain() : nullptr, entry.fileType() ? &*entry.fileType() : nullptr}) {
            if (!field || field->isEmpty())
                continue;
            folded.clear();
            appendFolded(folded, *field);
            if (QByteArrayView(text.constData() + start, pathEnd - start).contains(folded))
                continue;
            text += ' ';
            text += folded;
        }
        text += '\0';
        Masks masks;
        masks.add(text.constData() + start, text.size() - start - 1);
        prepared->masks.push_back(masks);
    }
    prepared->starts.push_back(prepared->text.size());
    m_prepared = std::move(prepared);
    m_last.reset();
    ++m_builds;
}

QList<FileEntry> SearchMatcher::match(const QList<QByteArray>& words, const Filter& filter, qsizetype limit)
{
    if (!m_prepared)
        return {};
    const Prepared& index = *m_prepared;

    // A NUL ends each file's text, so a word holding one can match nothing.
    const bool impossible = std::any_of(words.cbegin(), words.cend(), [](const QByteArray& w) { return w.contains('\0'); });
    const auto passes = [&](qsizetype position) { return index.passes(position, filter); };
    Masks need;
    for (const QByteArray& word : words)
        need.add(word.constData(), word.size());
    const auto matchesAll = [&](qsizetype position) {
        const char* begin = index.begin(position);
        const char* end = index.end(position);
        return std::all_of(words.cbegin(), words.cend(), [&](const QByteArray& word) { return containsBytes(begin, end, word); });
    };

    // A query that only adds to the last one (every earlier word inside one of the new words,
    // the same filters) can match only what the last one matched, plus what it did not look at.
    const bool narrows = m_last && m_last->build == m_builds && m_last->filter == filter && onlyAddsTo(words, m_last->words);

    auto last = std::make_unique<LastSearch>();
    last->build = m_builds;
    last->words = words;
    last->filter = filter;
    std::vector<qsizetype>& matched = last->matched;
    qsizetype from = 0;
    bool full = false;
    if (narrows) {
        full = rescan(m_last->matched, limit, matched, last->scannedTo,
            [&](qsizetype position) { return !impossible && need.within(index.masks[position]) && matchesAll(position); });
        from = m_last->scannedTo;
    }
    if (!full && !impossible) {
        const qsizetype count = index.size();
        if (words.isEmpty())
            last->scannedTo = listFrom(from, count, limit, matched, passes);
        else
            last->scannedTo = searchFrom(from, count, limit, matched, [&](qsizetype position) {
                return need.within(index.masks[position]) && passes(position) && matchesAll(position);
            });
    } else if (impossible) {
        last->scannedTo = index.size();
    }

    QList<FileEntry> kept = index.entriesAt(matched);
    m_last = std::move(last);
    return kept;
}

}  // namespace harkwell
