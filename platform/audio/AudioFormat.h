#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::audio {

// The layout of captured audio: 32-bit float samples, frames interleaved
// (one sample per channel per frame), at `sampleRate` frames per second.
struct AudioFormat {
    double sampleRate = 0;
    uint32_t channels = 0;

    bool operator==(const AudioFormat &) const = default;

    // True when a converter can be made for it: a positive, finite rate and
    // between 1 and maxChannels channels.
    bool isValid() const;
    // For messages, e.g. "48000 Hz, 2 ch, 32-bit float, interleaved".
    std::string description() const;

    static constexpr uint32_t maxChannels = 32;
};

// The format every recording is delivered in: mono float at 16 kHz.
inline constexpr AudioFormat kTargetFormat{16000.0, 1};

// One block of captured audio as the capture session hands it over.
struct SampleBuffer {
    AudioFormat format;
    std::vector<float> interleaved; // frameCount() * format.channels samples

    size_t frameCount() const { return format.channels ? interleaved.size() / format.channels : 0; }
};

} // namespace platform::audio
