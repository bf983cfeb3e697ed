/*
 * Hands out NUL-ended slots from char blocks. A new block is started when the current one lacks
 * room. It is twice the last, up to kLargestBlock, but never smaller than the request.
 */
#include "platform/walk/internal/PathStore.h"

#include "platform/memory/LargePages.h"
#include "platform/walk/internal/Blocks.h"

#include <algorithm>

namespace harkwell::walk {

char* PathStore::reserve(size_t size)
{
    if (m_blocks.empty() || m_used + size + 1 > m_size) {
        // The rest of the old block stays unused.
        m_size = std::max(m_blocks.empty() ? kFirstBlock : std::min(m_size * 2, kLargestBlock), size + 1);
        m_blocks.push_back(std::make_unique_for_overwrite<char[]>(m_size));
        LargePages::prefer(m_blocks.back().get(), m_size);
        m_used = 0;
    }
    char* at = m_blocks.back().get() + m_used;
    m_used += size + 1;
    at[size] = '\0';
    return at;
}

}  // namespace harkwell::walk
