/*
 * Holds the backend-independent helpers of the hardware layer. They turn status and property codes
 * into log text, word three failure codes for the user, and wrap the virtual reads. One group of
 * wrappers turns a failed read into an absent value; the other turns it into a Failure that names
 * the read.
 */
#include "platform/audiohal/RecorderHAL.h"

namespace harkwell {

QString RecorderHAL::Failure::text() const { return operation + QStringLiteral(" failed: ") + describe(status); }

std::optional<QString> RecorderHAL::fourCC(quint32 code)
{
    QString text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const quint32 byte = (code >> shift) & 0xff;
        if (byte < 0x20 || byte > 0x7e)
            return std::nullopt;
        text.append(QChar(char16_t(byte)));
    }
    return text;
}

std::optional<QString> RecorderHAL::plainWords(HalStatus status)
{
    // Only these three codes get user wording. Every other status gets nothing, and callers are
    // left with the call's name and code.
    switch (status) {
    case HalError::kNotRunning:
        return QStringLiteral("No PipeWire audio server is running; start it and press Record again.");
    case HalError::kBadDevice:
        return QStringLiteral("An audio device it needs is not there any more; check the sound settings and press "
                              "Record again.");
    case HalError::kBadObject:
        return QStringLiteral("PipeWire dropped a stream it was using; press Record again.");
    default:
        return std::nullopt;
    }
}

QString RecorderHAL::describe(HalStatus status)
{
    // The status is reinterpreted as unsigned only for the character test. The number printed
    // stays signed, so -50 prints as "-50".
    if (const auto text = fourCC(quint32(status)))
        return QStringLiteral("'%1' (%2)").arg(*text, QString::number(status));
    return QString::number(status);
}

QString RecorderHAL::propertyText(AudioProperty property)
{
    // Falls back to the unsigned decimal, because properties are unsigned codes.
    return fourCC(quint32(property)).value_or(QString::number(quint32(property)));
}

RecorderHAL::Failure RecorderHAL::readFailure(AudioObjectId object, AudioProperty property, HalStatus status)
{
    return {QStringLiteral("Reading '%1' of audio object %2").arg(propertyText(property)).arg(object), status};
}

std::optional<QString> RecorderHAL::string(AudioObjectId object, AudioProperty property, AudioScope scope)
{
    // A successful read of a null string counts as absent too, the same as a failed read.
    Result<QString> value = readString(object, property, scope);
    if (!value || value->isNull())
        return std::nullopt;
    return *value;
}

QList<AudioObjectId> RecorderHAL::objectIds(AudioObjectId object, AudioProperty property, AudioScope scope)
{
    // The failure code is dropped here; callers cannot tell an unreadable list from an empty one.
    return readObjectList(object, property, scope).value_or(QList<AudioObjectId>{});
}

QList<int> RecorderHAL::channelsPerBuffer(AudioObjectId device, AudioScope scope)
{
    return readStreamConfiguration(device, scope).value_or(QList<int>{});
}

std::optional<AudioObjectId> RecorderHAL::deviceId(const QString& uid)
{
    // A linear search over the system object's device list, reading each uid. The first device
    // whose uid matches wins. If the list cannot be read, or a uid cannot be read, that device
    // simply does not match.
    for (AudioObjectId device : objectIds(kSystemObject, AudioProperty::Devices)) {
        if (string(device, AudioProperty::DeviceUid) == uid)
            return device;
    }
    return std::nullopt;
}

std::expected<quint32, RecorderHAL::Failure> RecorderHAL::checkedUInt32(
    AudioObjectId object, AudioProperty property, AudioScope scope)
{
    Result<quint32> value = readUInt32(object, property, scope);
    if (!value)
        return std::unexpected(readFailure(object, property, value.error()));
    return *value;
}

std::expected<double, RecorderHAL::Failure> RecorderHAL::checkedFloat64(
    AudioObjectId object, AudioProperty property, AudioScope scope)
{
    Result<double> value = readFloat64(object, property, scope);
    if (!value)
        return std::unexpected(readFailure(object, property, value.error()));
    return *value;
}

}  // namespace harkwell
