/*
 * Writes each text, with a NUL after it, into the current shared block and hands it out as a
 * QString that holds the block.
 */
#include "vault/PackedTexts.h"

#include <algorithm>

namespace harkwell {

QString PackedTexts::fromUtf8(QByteArrayView utf8)
{
    // Bytes all below 0x80 read the same as Latin-1, which skips the UTF-8 decode and its
    // temporary string.
    for (const char c : utf8)
        if (quint8(c) >= 0x80)
            return copyOf(QString::fromUtf8(utf8));
    return fromLatin1(utf8);
}

QString PackedTexts::copyOf(QStringView text)
{
    std::copy(text.utf16(), text.utf16() + text.size(), room(text.size()));
    return taken(text.size());
}

QString PackedTexts::fromLatin1(QByteArrayView latin1)
{
    char16_t* const out = room(latin1.size());
    for (qsizetype at = 0; at < latin1.size(); ++at)
        out[at] = char16_t(quint8(latin1[at]));
    return taken(latin1.size());
}

char16_t* PackedTexts::room(qsizetype size)
{
    if (!m_block.d_ptr() || m_used + size + 1 > m_block.constAllocatedCapacity()) {
        // Each new block doubles the size, 256, 512 and so on up to 32768 characters, and a longer
        // text gets a block of its own size plus one; the old block's unused rest is left.
        m_blockSize = std::min(m_blockSize * 2, kLargestBlock);
        m_block = QString::DataPointer(QTypedArrayData<char16_t>::allocate(std::max(m_blockSize, size + 1)));
        m_used = 0;
    }
    return m_block.data() + m_used;
}

QString PackedTexts::taken(qsizetype size)
{
    char16_t* const at = m_block.data() + m_used;
    at[size] = u'\0';
    m_used += size + 1;
    // The string shares the block's reference count and points at this text inside it, so the
    // block lives while any of its texts does.
    QString::DataPointer text = m_block;  // one more holder of the block
    text.ptr = at;
    text.size = size;
    return QString(std::move(text));
}

}  // namespace harkwell
