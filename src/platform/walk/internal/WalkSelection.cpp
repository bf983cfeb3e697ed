/*
 * Encodes the rules' names and extensions to bytes once, so entries are compared as raw bytes.
 */
#include "platform/walk/internal/WalkSelection.h"

#include <QFile>

#include <algorithm>

namespace harkwell::walk {

WalkSelection::WalkSelection(const WalkRules& rules) : m_skipHidden(rules.skipHidden), m_maxDepth(rules.maxDepth)
{
    for (const QString& name : rules.prunedNames)
        m_prunedNames.push_back(QFile::encodeName(name));
    if (rules.extensions) {
        m_extensions.emplace();
        for (const QString& extension : *rules.extensions)
            m_extensions->push_back('.' + QFile::encodeName(extension));
    }
}

bool WalkSelection::passedOver(QByteArrayView name) const
{
    if (m_skipHidden && name.startsWith('.'))
        return true;
    return std::any_of(m_prunedNames.begin(), m_prunedNames.end(), [name](const QByteArray& pruned) { return name == pruned; });
}

bool WalkSelection::wanted(QByteArrayView name) const
{
    const auto ends = [name](const QByteArray& extension) { return name.endsWith(extension); };
    // Without an extension list every name is wanted; an empty list wants none.
    return !m_extensions || std::any_of(m_extensions->begin(), m_extensions->end(), ends);
}

}  // namespace harkwell::walk
