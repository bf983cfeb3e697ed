/*
 * Wraps one audio file's decoding from the codec module. open() loads the module once per process,
 * asks it for a decoding and passes either failure's message on unchanged. read() forwards to the
 * decoding and keeps count of the frames it has delivered.
 */
#include "platform/media/AudioFileReader.h"

#include "platform/media/MediaCodecs.h"

namespace harkwell {

AudioFileReader::AudioFileReader(std::unique_ptr<AudioDecoding> decoding)
    : m_decoding(std::move(decoding)), m_format{double(m_decoding->sampleRate()), m_decoding->channels()},
      m_length(m_decoding->lengthFrames())
{
}

AudioFileReader::~AudioFileReader() = default;

std::expected<std::unique_ptr<AudioFileReader>, QString> AudioFileReader::open(const QString& path)
{
    const auto codecs = MediaCodecs::load();
    if (!codecs)
        return std::unexpected(codecs.error());
    auto decoding = (*codecs)->openAudioDecoding(path);
    if (!decoding)
        return std::unexpected(std::move(decoding.error()));
    return std::unique_ptr<AudioFileReader>(new AudioFileReader(std::move(*decoding)));
}

std::expected<qint64, QString> AudioFileReader::read(float* const* channels, qint64 frames)
{
    auto done = m_decoding->read(channels, frames);
    // The position moves only on success, and by the frames actually delivered, which can be fewer
    // than asked for.
    if (done)
        m_position += *done;
    return done;
}

}  // namespace harkwell
