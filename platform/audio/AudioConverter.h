#pragma once

#include "AudioFormat.h"

#include <cstddef>
#include <stdexcept>
#include <vector>

struct soxr;

namespace platform::audio {

// A converter could not be made or failed; what() says why.
class ConverterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Turns interleaved float audio of one input format into kTargetFormat
// (16 kHz mono float): the channels are averaged to mono first, then the mono
// signal is resampled with libsoxr. The resampler keeps its filter state from
// one buffer to the next, so a recording fed in pieces comes out as if it had
// been converted in one go (no clicks at buffer edges). One converter serves
// one input format; a format change needs a new converter. Not thread-safe.
class AudioConverter {
public:
    // Throws ConverterError when the format is not valid or libsoxr refuses it.
    explicit AudioConverter(AudioFormat input);
    ~AudioConverter();
    AudioConverter(const AudioConverter &) = delete;
    AudioConverter &operator=(const AudioConverter &) = delete;

    const AudioFormat &inputFormat() const { return m_input; }

    // Room to give convert() for `frames` input frames: the exact resampled
    // length rounded up, plus a 32-frame margin for the resampler's uneven
    // output.
    static size_t outputCapacity(size_t frames, double inputRate);

    // Converts `frames` frames (frames * channels floats) and writes the
    // output samples that are ready into `out`, replacing its contents. All of
    // the input is taken; `out` grows past the capacity it came with only when
    // the resampler has more ready than that. Throws ConverterError.
    void convert(const float *interleaved, size_t frames, std::vector<float> &out);

    // Ends the input: appends to `out` what the resampler still holds (its
    // filter delay, a few tens of milliseconds). Later calls append nothing.
    void flush(std::vector<float> &out);

private:
    AudioFormat m_input;
    soxr *m_soxr = nullptr;
    std::vector<float> m_mono; // downmix scratch, reused across buffers
    bool m_flushed = false;
};

} // namespace platform::audio
