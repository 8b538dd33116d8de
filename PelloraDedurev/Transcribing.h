#pragma once

#include "Result.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <vector>

// A speech-to-text engine: 16 kHz mono float samples in, the transcript out.
// The work runs off the main thread; the task is awaited on the main thread.
class Transcribing {
public:
    virtual ~Transcribing() = default;
    virtual QCoro::Task<Result<QString>> transcribe(std::vector<float> samples) = 0;
};
