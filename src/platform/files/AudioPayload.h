#pragma once
// Where the audio of a recording file begins, past its container's header: a recorder that goes on
// writing a file rewrites the lengths its header holds, while the audio already written stays where
// it was.

#include <QByteArray>
#include <QIODevice>

namespace harkwell {

class AudioPayload {
public:
    // The offset of the first audio byte of `file` (a random-access device, left at any position):
    // after the chunk headers of a WAV (RIFF, RIFX, RF64, BW64), AIFF or CAF file, up to its audio
    // chunk, wherever it lies. 0 when the container is another or has no audio chunk: then every
    // byte counts.
    static qint64 offset(QIODevice& file);
    // The same for a file's bytes in memory.
    static qint64 offset(const QByteArray& bytes);

    // The most chunks walked before the audio: far more than any recorder writes.
    static constexpr int kMostChunks = 4096;
};

}  // namespace harkwell
