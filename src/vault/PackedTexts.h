#pragma once
// Texts of a large listing, written one after another into shared blocks instead of a block each:
// a block of its own would cost a header and the allocator's rounding, a fifth of a path again at
// a million files. Each text holds its block, which goes when the last of its texts does; blocks
// grow from small, so making a few texts takes little. One thread at a time (each listing thread
// has its own); the texts themselves are ordinary strings, shared and copied as any other.

#include <QByteArrayView>
#include <QString>

namespace harkwell {

class PackedTexts {
public:
    QString fromUtf8(QByteArrayView utf8);
    QString copyOf(QStringView text);
    QString fromLatin1(QByteArrayView latin1);
    // `size` UTF-16 code units, little-endian.
    QString fromUtf16LittleEndian(const char* bytes, qsizetype size);

    // The text of `text` from `from` on, in the same memory rather than a copy: a listed file's
    // name is the end of its path.
    static QString tailOf(const QString& text, qsizetype from);

private:
    char16_t* room(qsizetype size);  // for `size` characters and a NUL after them
    QString taken(qsizetype size);

    static constexpr qsizetype kLargestBlock = 32 * 1024;  // characters
    QString::DataPointer m_block;
    qsizetype m_used = 0;
    qsizetype m_blockSize = 128;
};

}  // namespace harkwell
