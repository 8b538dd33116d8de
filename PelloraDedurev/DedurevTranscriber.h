#pragma once

#include "Transcribing.h"

#include <memory>
#include <vector>

namespace speech {
class SpeechEngine;
struct TranscriptionResult;
} // namespace speech

// The transcriber on the on-device speech engine. One per successful model
// load; it keeps the engine (and so the loaded model) for its life.
class DedurevTranscriber : public Transcribing {
public:
    explicit DedurevTranscriber(std::shared_ptr<speech::SpeechEngine> engine);
    ~DedurevTranscriber() override;

    // Runs the engine on a worker thread. Fails with the engine's error; else
    // the first result's text without surrounding whitespace and newlines (the
    // empty text when the engine returns no result). The samples are moved to
    // the worker, never copied.
    QCoro::Task<Result<QString>> transcribe(std::vector<float> samples) override;

    // The transcript the results stand for, as transcribe() returns it.
    static QString transcriptOf(const std::vector<speech::TranscriptionResult> &results);

private:
    // Shared with a transcription under way, so the engine outlives it even if
    // the transcriber is dropped meanwhile.
    std::shared_ptr<speech::SpeechEngine> engine;
};
