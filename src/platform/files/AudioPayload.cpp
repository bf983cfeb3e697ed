#include "platform/files/AudioPayload.h"

#include <QtEndian>

#include <optional>

namespace harkwell {

namespace {

enum class Order { Little, Big };

std::optional<quint64> number(const QByteArray& head, qint64 at, int bytes, Order order)
{
    if (at < 0 || at + bytes > head.size())
        return std::nullopt;
    const auto* data = reinterpret_cast<const uchar*>(head.constData() + at);
    switch (bytes) {
    case 4:
        return order == Order::Little ? qFromLittleEndian<quint32>(data) : qFromBigEndian<quint32>(data);
    case 8:
        return order == Order::Little ? qFromLittleEndian<quint64>(data) : qFromBigEndian<quint64>(data);
    default:
        return std::nullopt;
    }
}

// Walks chunks of `idBytes`-byte ids and `sizeBytes`-byte lengths from `at` until `audio`; the
// audio begins `skip` bytes into that chunk's body (AIFF's and CAF's audio chunks open with fields
// of their own). `even`: chunks are padded to an even length.
qint64 walk(const QByteArray& head, qint64 at, int sizeBytes, Order order, bool even, const char* audio, qint64 skip)
{
    while (at + 4 + sizeBytes <= head.size()) {
        const QByteArray id = head.mid(at, 4);
        const qint64 body = at + 4 + sizeBytes;
        if (id == audio)
            return body + skip <= head.size() ? body + skip : 0;
        const std::optional<quint64> length = number(head, at + 4, sizeBytes, order);
        if (!length || *length > quint64(head.size()))
            return 0;
        at = body + qint64(*length) + (even ? qint64(*length & 1) : 0);
    }
    return 0;
}

}  // namespace

qint64 AudioPayload::offset(const QByteArray& head)
{
    if (head.size() < 12)
        return 0;
    const QByteArray magic = head.left(4);
    const QByteArray form = head.mid(8, 4);
    if ((magic == "RIFF" || magic == "RF64" || magic == "BW64") && form == "WAVE")
        return walk(head, 12, 4, Order::Little, true, "data", 0);
    if (magic == "RIFX" && form == "WAVE")
        return walk(head, 12, 4, Order::Big, true, "data", 0);
    // An AIFF sound chunk opens with its offset and block size.
    if (magic == "FORM" && (form == "AIFF" || form == "AIFC"))
        return walk(head, 12, 4, Order::Big, true, "SSND", 8);
    // A CAF file has an 8-byte file header, 12-byte chunk headers, and an edit count opening its audio.
    if (magic == "caff")
        return walk(head, 8, 8, Order::Big, false, "data", 4);
    return 0;
}

}  // namespace harkwell
