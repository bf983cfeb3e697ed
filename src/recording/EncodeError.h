/*
 * A value type for an encoding failure: a kind plus the subject and reason that text() joins into
 * one user-facing sentence. The static factories fill the fields in order, and the defaulted
 * equality compares all three.
 */
#pragma once
// Why a recording's segments could not be made into AAC parts, as the user reads it.

#include <QString>

namespace harkwell {

struct EncodeError {
    enum class Kind { CannotCreatePart, ConversionFailed, WriteFailed, NoSegments, NoAudio };

    // Defaults to NoAudio, so a default-constructed error reads "The recording contains no
    // readable audio."
    Kind kind = Kind::NoAudio;
    QString subject;  // the part or segment named in the text, or what was being converted
    // The part after ": " in the text; the NoSegments and NoAudio factories leave both strings
    // empty.
    QString reason;

    static EncodeError cannotCreatePart(QString part, QString reason)
    {
        // Aggregate order is kind, subject, reason.
        return {Kind::CannotCreatePart, std::move(part), std::move(reason)};
    }
    static EncodeError conversionFailed(QString what, QString reason)
    {
        return {Kind::ConversionFailed, std::move(what), std::move(reason)};
    }
    static EncodeError writeFailed(QString part, QString reason)
    {
        return {Kind::WriteFailed, std::move(part), std::move(reason)};
    }
    static EncodeError noSegments() { return {Kind::NoSegments, {}, {}}; }
    static EncodeError noAudio() { return {Kind::NoAudio, {}, {}}; }

    // Subject and reason go in verbatim, e.g. writeFailed("part 2.m4a", "Disk full") gives "Could
    // not write part 2.m4a: Disk full".
    QString text() const
    {
        switch (kind) {
        case Kind::CannotCreatePart:
            return QStringLiteral("Could not create ") + subject + QStringLiteral(": ") + reason;
        case Kind::ConversionFailed:
            return QStringLiteral("Could not convert ") + subject + QStringLiteral(": ") + reason;
        case Kind::WriteFailed:
            return QStringLiteral("Could not write ") + subject + QStringLiteral(": ") + reason;
        case Kind::NoSegments:
            return QStringLiteral("The recording has no audio segments.");
        case Kind::NoAudio:
            // Breaks out so the return after the switch covers NoAudio and any value outside the
            // enumerators.
            break;
        }
        return QStringLiteral("The recording contains no readable audio.");
    }

    // Memberwise, so two errors of one kind but different subjects or reasons differ.
    friend bool operator==(const EncodeError&, const EncodeError&) = default;
};

}  // namespace harkwell
