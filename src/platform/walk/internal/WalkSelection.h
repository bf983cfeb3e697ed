#pragma once
// Which of a folder's entries the walk looks at, as bytes: made once from the walk's rules on its
// thread, then only read, by the walk and its readers alike.

#include "platform/walk/TreeWalk.h"

#include <QByteArray>
#include <QByteArrayView>

#include <optional>
#include <vector>

namespace harkwell::walk {

class WalkSelection {
public:
    explicit WalkSelection(const WalkRules& rules);

    // Neither entered nor listed.
    bool passedOver(QByteArrayView name) const;
    // A file of this name is listed if its times allow.
    bool wanted(QByteArrayView name) const;
    // The subfolders of a folder at `depth` are entered.
    bool entersBelow(int depth) const { return !m_maxDepth || depth < *m_maxDepth; }

private:
    bool m_skipHidden = true;
    std::vector<QByteArray> m_prunedNames;
    std::optional<std::vector<QByteArray>> m_extensions;  // each with its "."
    std::optional<int> m_maxDepth;
};

}  // namespace harkwell::walk
