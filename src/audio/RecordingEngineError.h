#pragma once
// Why the recorder could not start or carry on, as the user reads it.

#include "platform/audiohal/RecorderHAL.h"

#include <QString>

#include <optional>

namespace harkwell {

// `message` is the log's: it names the audio system's call and its code. `status` is the
// hardware layer's code when one of its calls failed. `plain`, where the message is written in
// the audio system's own words, is what the screen says instead.
struct RecordingEngineError {
    QString message;
    std::optional<HalStatus> status;
    QString plain;
    static RecordingEngineError from(const RecorderHAL::Failure& failure, QString plain)
    {
        return {failure.text(), failure.status, std::move(plain)};
    }
    // What happened, then why where the code says more; a server that is not running says it all.
    QString userText() const
    {
        const auto reason = status ? RecorderHAL::plainWords(*status) : std::nullopt;
        if (status == HalError::kNotRunning && reason)
            return *reason;
        const QString what = plain.isEmpty() ? message : plain;
        return reason ? what + QLatin1Char(' ') + *reason : what;
    }
};

}  // namespace harkwell
