#pragma once

#include "speech/Outcome.h"

#include <span>
#include <string>
#include <vector>

namespace speech {

struct TranscriptionResult {
    std::string text; // UTF-8
};

// A loaded speech-recognition model. transcribe() blocks its thread; calls on
// one engine are serialised.
class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;
    // 16 kHz mono samples in; the samples are read in place, not copied.
    virtual Outcome<std::vector<TranscriptionResult>> transcribe(std::span<const float> samples) = 0;
};

} // namespace speech
