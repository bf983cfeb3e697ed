#pragma once
// Texts of a large listing, written one after another into shared blocks instead of a block each:
// a block of its own would cost a header and the allocator's rounding, about half again of a file's
// name. Each text holds its block, which goes when the last of its texts does; blocks
// grow from small, so making a few texts takes little. One thread at a time (each listing thread
// has its own); the texts themselves are ordinary strings, shared and copied as any other.

#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace harkwell {

class PackedTexts {
public:
    QString fromUtf8(QByteArrayView utf8);
    QString copyOf(QStringView text);
    QString fromLatin1(QByteArrayView latin1);

private:
    char16_t* room(qsizetype size);  // for `size` characters and a NUL after them
    QString taken(qsizetype size);

    static constexpr qsizetype kLargestBlock = 32 * 1024;  // characters
    QString::DataPointer m_block;
    qsizetype m_used = 0;
    qsizetype m_blockSize = 128;
};

}  // namespace harkwell
