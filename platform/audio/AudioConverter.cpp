/*
 * Turns interleaved float audio into 16 kHz mono by averaging the channels and feeding the result
 * through one libsoxr resampler that keeps its state across convert() calls. The constructor sets
 * the resampler up for the input rate. convert() is called once per buffer and replaces `out` with
 * whatever output is ready. flush() ends the stream and appends the samples still held in the
 * filter. Calling convert() after flush() throws, and libsoxr errors become ConverterError.
 */
#include "AudioConverter.h"

#include <soxr.h>

#include <cmath>
#include <string>

namespace platform::audio {

namespace {

// A null libsoxr error reads as "unknown error" in the message.
[[noreturn]] void fail(const std::string &what, soxr_error_t error)
{
    throw ConverterError(what + ": " + (error ? error : "unknown error"));
}

} // namespace

AudioConverter::AudioConverter(AudioFormat input)
    : m_input(input)
{
    if (!input.isValid())
        throw ConverterError("cannot convert from " + input.description());
    soxr_error_t error = nullptr;
    // Both sides are interleaved 32-bit float; with the single channel given to soxr_create below,
    // that is plain mono.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    m_soxr = soxr_create(input.sampleRate, kTargetFormat.sampleRate, 1, &error, &io, &quality, nullptr);
    // A resampler that was created together with an error is deleted here, because the destructor
    // does not run when the constructor throws.
    if (!m_soxr || error) {
        soxr_delete(m_soxr);
        m_soxr = nullptr;
        fail("cannot convert from " + input.description(), error);
    }
}

AudioConverter::~AudioConverter()
{
    soxr_delete(m_soxr);
}

size_t AudioConverter::outputCapacity(size_t frames, double inputRate)
{
    // Example: 480 frames at 48000 Hz give ceil(480 * 16000 / 48000) = 160, plus 32, so 192 output
    // slots.
    return size_t(std::ceil(double(frames) * kTargetFormat.sampleRate / inputRate)) + 32;
}

void AudioConverter::convert(const float *interleaved, size_t frames, std::vector<float> &out)
{
    if (m_flushed)
        throw ConverterError("audio converter used after the end of its input");

    // Mono input goes to the resampler uncopied; with more channels, m_mono holds the per-frame
    // average.
    const float *mono = interleaved;
    if (m_input.channels > 1) {
        m_mono.resize(frames);
        const size_t channels = m_input.channels;
        const float scale = 1.0f / float(channels);
        for (size_t f = 0; f < frames; ++f) {
            const float *frame = interleaved + f * channels;
            float sum = 0;
            for (size_t c = 0; c < channels; ++c)
                sum += frame[c];
            m_mono[f] = sum * scale;
        }
        mono = m_mono.data();
    }

    // libsoxr takes input only in proportion to the room it is given for
    // output and keeps what it cannot hand out yet; loop until all input is in.
    out.clear();
    // Zero frames leave `out` empty and the resampler untouched.
    if (frames == 0)
        return;
    const size_t capacity = outputCapacity(frames, m_input.sampleRate);
    out.resize(capacity);
    size_t written = 0;
    size_t taken = 0;
    while (taken < frames) {
        // When the previous pass filled every slot, grow by another capacity so libsoxr always has
        // room to write and therefore to take input.
        if (written == out.size())
            out.resize(out.size() + capacity);
        size_t inDone = 0;
        size_t outDone = 0;
        soxr_error_t error = soxr_process(m_soxr, mono + taken, frames - taken, &inDone,
                                          out.data() + written, out.size() - written, &outDone);
        if (error)
            fail("resampling failed", error);
        // A pass that neither takes input nor gives output would repeat forever, so it throws
        // instead.
        if (inDone == 0 && outDone == 0)
            throw ConverterError("resampler took no input"); // never drop input silently
        taken += inDone;
        written += outDone;
    }
    // Drops the unused tail of the capacity, keeping only what was written.
    out.resize(written);
}

void AudioConverter::flush(std::vector<float> &out)
{
    // A second flush leaves `out` as it is.
    if (m_flushed)
        return;
    m_flushed = true;
    const size_t chunk = 1024;
    for (;;) {
        const size_t before = out.size();
        out.resize(before + chunk);
        size_t outDone = 0;
        // Null input with zero length tells libsoxr the input has ended, so it hands out what it
        // still holds.
        soxr_error_t error = soxr_process(m_soxr, nullptr, 0, nullptr, out.data() + before, chunk, &outDone);
        // Unlike convert(), this appends: earlier contents of `out` are kept.
        out.resize(before + outDone);
        if (error)
            fail("resampling failed", error);
        // A chunk that was not filled means the resampler has nothing left.
        if (outDone < chunk)
            return;
    }
}

} // namespace platform::audio
