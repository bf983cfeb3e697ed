#pragma once
// Why the recorder could not start or carry on, as the user reads it.

#include "platform/audiohal/RecorderHAL.h"

#include <QString>

#include <optional>

namespace harkwell {

// `status` is the hardware layer's code when one of its calls failed.
struct RecordingEngineError {
    QString message;
    std::optional<HalStatus> status;
    static RecordingEngineError from(const RecorderHAL::Failure& failure) { return {failure.text(), failure.status}; }
    // The message in plain words where the status has some; the message itself stays for the log.
    QString userText() const
    {
        if (status)
            if (auto plain = RecorderHAL::plainWords(*status))
                return *plain;
        return message;
    }
};

}  // namespace harkwell
