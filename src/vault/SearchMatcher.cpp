#include "vault/SearchMatcher.h"

#include "vault/FileDates.h"

#include <algorithm>
#include <bit>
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

enum Flag : quint8 { Hidden = 1 };

// Which bytes and which pairs of neighbouring bytes a text holds, folded into a few bits each: a
// word whose bits are not all in a file's masks cannot be in its text, so most files are passed
// over without looking at their text at all. A word inside a text has its bits in the text's.
struct Masks {
    static constexpr int kBits = 64 + 256;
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
    // The bits set, as numbers below kBits, in order: the bytes' first, then the pairs'.
    template <typename Visit> void forEachBit(Visit visit) const
    {
        const quint64 words[5] = {bytes, pairs[0], pairs[1], pairs[2], pairs[3]};
        for (int w = 0; w < 5; ++w)
            for (quint64 left = words[w]; left != 0; left &= left - 1)
                visit(w * 64 + std::countr_zero(left));
    }
    // The bits set here and not in `other`.
    std::vector<int> bitsBeyond(const Masks& other) const
    {
        Masks beyond;
        beyond.bytes = bytes & ~other.bytes;
        for (int w = 0; w < 4; ++w)
            beyond.pairs[w] = pairs[w] & ~other.pairs[w];
        std::vector<int> bits;
        beyond.forEachBit([&](int bit) { bits.push_back(bit); });
        return bits;
    }
};

// Turns 64 rows of 64 bits around: bit c of row r becomes bit r of row c (the off-diagonal halves
// swapped, then their halves, down to single bits).
void transpose(quint64 (&rows)[64])
{
    quint64 mask = 0x00000000FFFFFFFFull;
    for (int j = 32; j != 0; j >>= 1, mask ^= mask << j)
        for (int k = 0; k < 64; k = ((k | j) + 1) & ~j) {
            const quint64 swapped = ((rows[k] >> j) ^ rows[k | j]) & mask;
            rows[k] ^= swapped << j;
            rows[k | j] ^= swapped;
        }
}

// The scans of match(), inlined into it: the last search's matches that still match, until
// `limit` (true when it was reached, `scannedTo` then past the last one looked at); and every
// position from `from` on that passes, while under `limit`. Each returns where it stopped.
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

}  // namespace

// The base list in the form a keystroke scans: the entries' positions newest first (a stable
// order, as the sort of the whole list would give), and each entry's folded text in that order in
// one buffer, each followed by a NUL. A file's text is its path, then those of its name, folder,
// domain and type that the path does not already hold: a word found in one of those is found in
// the text either way. The files' masks are kept bit by bit, each bit's column holding it for
// every position in turn: a query that must look at every file reads the few columns of its own
// bits, 64 files a word, rather than every file's masks (40 MB at a million files), and opens the
// text of the few files whose masks hold its bits. The columns are cut into chunks of up to 64
// words (4,096 files), all of one chunk's columns side by side: a scan reads a column's part of a
// chunk in one run. The build gathers 64 files' masks as rows and turns them into columns at
// once: setting each file's bits in turn (some 85 a file) took over a tenth of a second more at
// a million files.
struct SearchMatcher::Prepared {
    static constexpr qsizetype kChunkWords = 64;

    const QList<FileEntry>* base = nullptr;
    QList<FileEntry> entries;  // a copy sharing the base's data, to notice when it changes
    TimeBasis basis = TimeBasis::Modification;
    QString rules;                           // the hidden-file patterns it was built with
    std::vector<qsizetype> order;            // entry index by date position
    std::vector<qsizetype> starts;           // text offset by date position, and the end
    std::vector<quint8> flags;               // by date position
    std::vector<FileEntry::Source> sources;  // by date position
    qsizetype words = 0;                     // of 64 date positions each
    qsizetype chunkWords = 0;                // words a chunk, kChunkWords unless there are fewer
    std::vector<quint64> columns;            // bit b of the 64 positions from 64 w: word(b, w)
    QByteArray text;

    qsizetype size() const { return qsizetype(order.size()); }
    const char* begin(qsizetype position) const { return text.constData() + starts[position]; }
    const char* end(qsizetype position) const { return text.constData() + starts[position + 1] - 1; }
    void sizeColumns(qsizetype count)
    {
        words = (count + 63) / 64;
        chunkWords = std::min(words, kChunkWords);
        const qsizetype chunks = chunkWords == 0 ? 0 : (words + chunkWords - 1) / chunkWords;
        columns.assign(size_t(chunks * Masks::kBits * chunkWords), 0);
    }
    const quint64* chunkColumn(qsizetype chunk, int bit) const
    {
        return columns.data() + (chunk * Masks::kBits + bit) * chunkWords;
    }
    quint64 word(int bit, qsizetype word) const { return chunkColumn(word / chunkWords, bit)[word % chunkWords]; }
    // The masks of the 64 positions from 64 `word` on, one row of each of the masks' five words a
    // position: turned into the columns' words of those positions, one a bit, and stored.
    void storeWord(qsizetype word, quint64 (&rows)[5][64])
    {
        quint64* chunk = columns.data() + word / chunkWords * Masks::kBits * chunkWords;
        for (int part = 0; part < 5; ++part) {
            transpose(rows[part]);
            for (int bit = 0; bit < 64; ++bit)
                chunk[(part * 64 + bit) * chunkWords + word % chunkWords] = rows[part][bit];
        }
    }
    bool hasBits(qsizetype position, const std::vector<int>& bits) const
    {
        return std::all_of(
            bits.cbegin(), bits.cend(), [&](int bit) { return (word(bit, position / 64) >> (position % 64)) & 1; });
    }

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

    // Every position from `from` on whose masks hold `bits` and that `matches`, in order, up to the
    // one that reaches `limit`; returns where it stopped.
    template <typename Matches>
    qsizetype searchFrom(
        const std::vector<int>& bits, qsizetype from, qsizetype limit, std::vector<qsizetype>& matched, Matches matches) const
    {
        quint64 candidates[kChunkWords];
        const qsizetype count = size();
        for (qsizetype chunk = from / 64 / std::max<qsizetype>(chunkWords, 1); chunk * chunkWords < words; ++chunk) {
            std::fill_n(candidates, chunkWords, ~quint64(0));
            for (const int bit : bits) {
                const quint64* column = chunkColumn(chunk, bit);
                for (qsizetype i = 0; i < chunkWords; ++i)
                    candidates[i] &= column[i];
            }
            for (qsizetype i = 0; i < chunkWords; ++i) {
                const qsizetype base = (chunk * chunkWords + i) * 64;
                if (base >= count)
                    return count;
                if (base + 64 <= from)
                    continue;
                quint64 left = candidates[i];
                if (base < from)
                    left &= ~quint64(0) << (from - base);
                if (count - base < 64)
                    left &= (quint64(1) << (count - base)) - 1;
                for (; left != 0; left &= left - 1) {
                    const qsizetype position = base + std::countr_zero(left);
                    if (!matches(position))
                        continue;
                    matched.push_back(position);
                    if (qsizetype(matched.size()) == limit)
                        return position + 1;
                }
            }
        }
        return count;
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
    prepared->sizeColumns(count);
    prepared->text.reserve(count * 64);
    QByteArray folded;
    quint64 gathered[5][64] = {};  // the masks of the 64 positions being built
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
        const qsizetype position = prepared->size() - 1;
        const quint64 row[5] = {masks.bytes, masks.pairs[0], masks.pairs[1], masks.pairs[2], masks.pairs[3]};
        for (int part = 0; part < 5; ++part)
            gathered[part][position % 64] = row[part];
        if (position % 64 == 63 || position == count - 1) {
            prepared->storeWord(position / 64, gathered);
            std::fill(&gathered[0][0], &gathered[0][0] + 5 * 64, 0);
        }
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
        // Each of the last matches holds the earlier words, and so their bits: only the new bits can be missing.
        Masks earlier;
        for (const QByteArray& word : std::as_const(m_last->words))
            earlier.add(word.constData(), word.size());
        const std::vector<int> added = need.bitsBeyond(earlier);
        full = rescan(m_last->matched, limit, matched, last->scannedTo,
            [&](qsizetype position) { return !impossible && index.hasBits(position, added) && matchesAll(position); });
        from = m_last->scannedTo;
    }
    if (!full && !impossible) {
        if (words.isEmpty())
            last->scannedTo = listFrom(from, index.size(), limit, matched, passes);
        else
            last->scannedTo = index.searchFrom(need.bitsBeyond(Masks()), from, limit, matched,
                [&](qsizetype position) { return passes(position) && matchesAll(position); });
    } else if (impossible) {
        last->scannedTo = index.size();
    }

    QList<FileEntry> kept = index.entriesAt(matched);
    m_last = std::move(last);
    return kept;
}

}  // namespace harkwell
