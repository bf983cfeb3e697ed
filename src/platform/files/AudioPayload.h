#pragma once
// Where the audio of a recording file begins, past its container's header: a recorder that goes on
// writing a file rewrites the lengths its header holds, while the audio already written stays where
// it was.

#include <QByteArray>

namespace harkwell {

class AudioPayload {
public:
    // The offset of the first audio byte, read from the file's first bytes (`head`): after the chunk
    // headers of a WAV (RIFF, RIFX, RF64, BW64), AIFF or CAF file, up to its audio chunk. 0 when the
    // container is another, or its audio chunk does not start within `head`: then every byte counts.
    static qint64 offset(const QByteArray& head);

    // How much of a file's beginning offset() needs.
    static constexpr qint64 kHeadSize = 64 * 1024;
};

}  // namespace harkwell
