/*
 * Sends each read of a watched file to the file helper when one was given and it says the path may
 * hang, and to SourceCopy's in-process functions otherwise. A default-made value has no helper, so
 * every call then goes to SourceCopy.
 */
#include "platform/files/SourceReads.h"

#include "platform/files/FileHelper.h"

namespace harkwell {

std::expected<void, SourceCopyError> SourceReads::copyInto(const QString& sourcePath, const std::optional<FileStat>& expected,
    int destination, const QString& destinationName, const std::function<bool()>& answered) const
{
    if (m_helper && m_helper->mayHang(sourcePath))
        return m_helper->copyInto(sourcePath, expected, destination, destinationName, answered);
    return SourceCopy::copyInto(sourcePath, expected, destination, destinationName, answered);
}

void SourceReads::prepare(const QString& path) const
{
    // With no helper, or a path that stays in this process, there is nothing to ready.
    if (m_helper && m_helper->mayHang(path))
        m_helper->prepare(path);
}

std::optional<bool> SourceReads::sameBytes(
    const QString& kept, const QString& source, const std::function<bool()>& answered) const
{
    // Only the source path decides the route; `kept` is not checked. The helper's answer is
    // unwrapped into a plain optional, so a helper that gave none yields nothing.
    if (m_helper && m_helper->mayHang(source)) {
        const auto same = m_helper->sameBytes(kept, source, answered);
        return same ? std::optional(*same) : std::nullopt;
    }
    return SourceCopy::sameBytes(kept, source, answered);
}

std::optional<SourceComparison> SourceReads::compare(
    const QString& kept, const QString& source, const std::function<bool()>& answered) const
{
    if (m_helper && m_helper->mayHang(source)) {
        const auto comparison = m_helper->compare(kept, source, answered);
        return comparison ? std::optional(*comparison) : std::nullopt;
    }
    return SourceCopy::compare(kept, source, answered);
}

}  // namespace harkwell
