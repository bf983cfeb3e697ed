#pragma once
// The listed files' paths, one after another, each followed by a NUL, in blocks that never move:
// a walk of a large tree leaves no trail of small blocks behind. Filled on the walk's thread; its
// blocks then belong to the walk's result.

#include <cstddef>
#include <memory>
#include <vector>

namespace harkwell::walk {

class PathStore {
public:
    // Room for `size` bytes and a NUL.
    char* reserve(size_t size);
    std::vector<std::unique_ptr<char[]>> take() { return std::move(m_blocks); }

private:
    static constexpr size_t kFirstBlock = 512 * 1024;
    std::vector<std::unique_ptr<char[]>> m_blocks;
    size_t m_used = 0;
    size_t m_size = 0;
};

}  // namespace harkwell::walk
