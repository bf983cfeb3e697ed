#pragma once
// Hands out one shared copy of each label a listing gives its files, so that a million files named
// by a few hundred days hold a few hundred dates rather than a million. Only values that are the
// same in every respect are shared: texts that are not null, dates in UTC or local time (two of
// those at one instant are alike). Anything else gets a copy of its own. One thread at a time.

#include "foundation/FileEntry.h"
#include "foundation/SharedOptional.h"

#include <QDateTime>
#include <QHash>
#include <QString>

#include <optional>
#include <tuple>
#include <unordered_map>

namespace harkwell {

class SharedOptionalPool {
public:
    SharedOptional<QString> text(const std::optional<QString>& value)
    {
        if (!value || value->isNull() || m_texts.size() >= kMostKept)
            return value;
        auto known = m_texts.constFind(*value);
        if (known == m_texts.cend())
            known = m_texts.insert(*value, SharedOptional<QString>(*value));
        return *known;
    }

    SharedOptional<QDateTime> date(const std::optional<QDateTime>& value)
    {
        if (!value || !value->isValid())
            return value;
        const Qt::TimeSpec spec = value->timeSpec();
        if (spec != Qt::UTC && spec != Qt::LocalTime)
            return value;
        QHash<qint64, SharedOptional<QDateTime>>& dates = spec == Qt::UTC ? m_dates : m_localDates;
        if (dates.size() >= kMostKept)
            return value;
        const qint64 key = value->toMSecsSinceEpoch();
        auto known = dates.constFind(key);
        if (known == dates.cend())
            known = dates.insert(key, SharedOptional<QDateTime>(*value));
        return *known;
    }

    // One shared handle for each set of the three labels a listing gives, each label shared as above.
    FileEntry::Labels labels(const std::optional<QDateTime>& filenameDate, const std::optional<QString>& domain,
        const std::optional<QString>& fileType)
    {
        return labels(date(filenameDate), text(domain), text(fileType));
    }
    // The same for labels shared already (by this pool, or by a table of their own): known by
    // what they hold, which the handle keeps alive, so no key is ever another's.
    FileEntry::Labels labels(const SharedOptional<QDateTime>& filenameDate, const SharedOptional<QString>& domain,
        const SharedOptional<QString>& fileType)
    {
        const Key key{filenameDate.identity(), domain.identity(), fileType.identity()};
        if (const auto known = m_labels.find(key); known != m_labels.end())
            return known->second;
        FileEntry::Labels labels(filenameDate, domain, fileType);
        if (m_labels.size() < size_t(kMostKept))
            m_labels.emplace(key, labels);
        return labels;
    }

private:
    using Key = std::tuple<const void*, const void*, const void*>;
    struct KeyHash {
        size_t operator()(const Key& key) const { return qHashMulti(0, std::get<0>(key), std::get<1>(key), std::get<2>(key)); }
    };
    // The labels a listing gives are few; a pool that meets many more shares no further.
    static constexpr qsizetype kMostKept = 4096;
    QHash<QString, SharedOptional<QString>> m_texts;
    QHash<qint64, SharedOptional<QDateTime>> m_dates;              // in UTC, by instant
    QHash<qint64, SharedOptional<QDateTime>> m_localDates;         // in local time, by instant
    std::unordered_map<Key, FileEntry::Labels, KeyHash> m_labels;  // by the identities of the shared labels
};

}  // namespace harkwell
