#include "platform/files/AudioPayload.h"

#include <QBuffer>
#include <QtEndian>

#include <optional>

namespace harkwell {

namespace {

enum class Order { Little, Big };

// `bytes` at `at` of the file, or fewer at its end.
QByteArray readAt(QIODevice& file, qint64 at, qint64 bytes)
{
    if (at < 0 || !file.seek(at))
        return {};
    return file.read(bytes);
}

std::optional<quint64> number(const QByteArray& bytes, int size, Order order)
{
    if (bytes.size() < size)
        return std::nullopt;
    const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
    switch (size) {
    case 4:
        return order == Order::Little ? qFromLittleEndian<quint32>(data) : qFromBigEndian<quint32>(data);
    case 8:
        return order == Order::Little ? qFromLittleEndian<quint64>(data) : qFromBigEndian<quint64>(data);
    default:
        return std::nullopt;
    }
}

// Walks chunks of 4-byte ids and `sizeBytes`-byte lengths from `at` until `audio`, reading only
// their headers, however far into the file they lie (a tag or padding chunk may be any length);
// the audio begins `skip` bytes into that chunk's body (AIFF's and CAF's audio chunks open with
// fields of their own). `even`: chunks are padded to an even length.
qint64 walk(QIODevice& file, qint64 at, int sizeBytes, Order order, bool even, const char* audio, qint64 skip)
{
    const qint64 size = file.size();
    // Each step moves on by at least a chunk's header, so the walk ends; the cap only bounds the
    // reads a file of tiny chunks could ask for.
    for (int chunks = 0; chunks < AudioPayload::kMostChunks && at + 4 + sizeBytes <= size; ++chunks) {
        const QByteArray header = readAt(file, at, 4 + sizeBytes);
        if (header.size() != 4 + sizeBytes)
            return 0;
        const qint64 body = at + 4 + sizeBytes;
        if (header.left(4) == audio)
            return body + skip <= size ? body + skip : 0;
        const std::optional<quint64> length = number(header.mid(4), sizeBytes, order);
        if (!length || *length > quint64(size))
            return 0;
        at = body + qint64(*length) + (even ? qint64(*length & 1) : 0);
    }
    return 0;
}

}  // namespace

qint64 AudioPayload::offset(QIODevice& file)
{
    const QByteArray start = readAt(file, 0, 12);
    if (start.size() < 12)
        return 0;
    const QByteArray magic = start.left(4);
    const QByteArray form = start.mid(8, 4);
    if ((magic == "RIFF" || magic == "RF64" || magic == "BW64") && form == "WAVE")
        return walk(file, 12, 4, Order::Little, true, "data", 0);
    if (magic == "RIFX" && form == "WAVE")
        return walk(file, 12, 4, Order::Big, true, "data", 0);
    // An AIFF sound chunk opens with its offset and block size.
    if (magic == "FORM" && (form == "AIFF" || form == "AIFC"))
        return walk(file, 12, 4, Order::Big, true, "SSND", 8);
    // A CAF file has an 8-byte file header, 12-byte chunk headers, and an edit count opening its audio.
    if (magic == "caff")
        return walk(file, 8, 8, Order::Big, false, "data", 4);
    return 0;
}

qint64 AudioPayload::offset(const QByteArray& head)
{
    QBuffer buffer;
    buffer.setData(head);
    if (!buffer.open(QIODevice::ReadOnly))
        return 0;
    return offset(buffer);
}

}  // namespace harkwell
