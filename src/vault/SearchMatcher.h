#pragma once
// Finds the files a query names in one list of entries: every word of the query inside a file's
// folded text (its path, name, folder, domain and type), the filters met, newest first, up to a
// limit. Each file's folded text, hidden flag and byte masks are worked out once per list, in date
// order, so a keystroke only scans text, and a query that only grows looks again only at what the
// shorter one matched. Runs on the thread of the search panel's model that owns it (the main
// thread); it keeps no reference to the list beyond a shared copy.

#include "foundation/AppSettings.h"
#include "foundation/FileEntry.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace harkwell {

class SearchMatcher {
public:
    struct Filter {
        std::optional<FileEntry::Source> source;  // none: every source
        bool hideSystemFiles = true;
        QSet<QString> extensions;  // lower-case; empty: every extension
        bool operator==(const Filter&) const = default;
    };

    SearchMatcher();
    ~SearchMatcher();
    SearchMatcher(const SearchMatcher&) = delete;
    SearchMatcher& operator=(const SearchMatcher&) = delete;

    // Makes `base` the list searched, in the date order of `basis`, with `isHidden` telling the
    // files the hidden-file rules (named by `rules`) leave out. Costs nothing when it is the very
    // list, order and rules of the last call.
    void prepare(const QList<FileEntry>& base, TimeBasis basis, const QString& rules,
        const std::function<bool(const QString& filename)>& isHidden);
    // The entries of the prepared list that hold every word and pass the filter, newest first, at
    // most `limit`. No words: every entry that passes.
    QList<FileEntry> match(const QList<QByteArray>& words, const Filter& filter, qsizetype limit);
    // The list was changed in place: the next prepare() builds afresh.
    void forget();

    // Lists prepared so far (for tests and benchmarks).
    int builds() const { return m_builds; }

    // The query as words to match: trimmed of blanks, tabs and other space separators (not line
    // breaks), lower-cased, canonically composed, split at blanks, as UTF-8.
    static QList<QByteArray> wordsOf(const QString& query);
    // The text after the name's last full stop, lower-cased; empty when it has none.
    static QString extensionOf(const QString& filename);
    // yaml, yml, json, plist, lock and log files: configuration and records, not documents.
    static bool hasSystemExtension(const QString& filename);

private:
    struct Prepared;
    struct LastSearch;

    std::unique_ptr<Prepared> m_prepared;
    std::unique_ptr<LastSearch> m_last;
    int m_builds = 0;
};

}  // namespace harkwell
