/*
 * Checks whether a capture format can be converted and renders it for messages.
 */
#include "AudioFormat.h"

#include <charconv>
#include <cmath>

namespace platform::audio {

bool AudioFormat::isValid() const
{
    return std::isfinite(sampleRate) && sampleRate > 0 && channels >= 1 && channels <= maxChannels;
}

std::string AudioFormat::description() const
{
    char rate[64];
    // to_chars gives the shortest form of the rate, so 48000.0 prints as "48000"; a failure prints
    // "?".
    auto [end, ec] = std::to_chars(rate, rate + sizeof rate, sampleRate);
    const std::string rateText = ec == std::errc() ? std::string(rate, end) : std::string("?");
    return rateText + " Hz, " + std::to_string(channels) + " ch, 32-bit float, interleaved";
}

} // namespace platform::audio
