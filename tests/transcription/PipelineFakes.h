#pragma once

// Stand-ins for the engines under the dictation pipeline: a transcriber with a
// script of answers, a cleaner, an injector that records what would have been
// inserted, and a speech engine for DedurevTranscriber.
#include "Injecting.h"
#include "Result.h"
#include "TextCleaning.h"
#include "Transcribing.h"

#include <speech/SpeechEngine.h>

#include <QCoro/QCoroTimer>
#include <QString>
#include <QStringList>
#include <QThread>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

class FakeTranscriber : public Transcribing {
public:
    // Answers in order; when the script runs out, "transcript".
    std::deque<Result<QString>> answers;
    std::vector<size_t> received; // sample counts, in call order
    std::vector<float> lastSamples;
    std::chrono::milliseconds latency{5};

    QCoro::Task<Result<QString>> transcribe(std::vector<float> samples) override
    {
        received.push_back(samples.size());
        lastSamples = std::move(samples);
        Result<QString> answer = Result<QString>::success(QStringLiteral("transcript"));
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        QCoro::Task<> waiting = QCoro::sleepFor(latency);
        co_await waiting;
        co_return answer;
    }
};

class FakeCleaner : public TextCleaning {
public:
    std::optional<QString> answer;
    QStringList received;

    QCoro::Task<std::optional<QString>> clean(QString text) override
    {
        received << text;
        // A copy: QCoro's promise moves from a non-const lvalue given to co_return.
        std::optional<QString> copy = answer;
        co_return copy;
    }
};

class FakeInjector : public Injecting {
public:
    AXResult setText(const QString &text, std::optional<int32_t>, InsertionGate &gate) override
    {
        std::lock_guard lock(mutex);
        if (!gate.beginWrite())
            return AXResult::failure;
        inserted << text;
        return AXResult::success;
    }
    QCoro::Task<void> pasteText(QString text) override
    {
        std::lock_guard lock(mutex);
        pasted << text;
        co_return;
    }
    QStringList insertedTexts()
    {
        std::lock_guard lock(mutex);
        return inserted;
    }

private:
    std::mutex mutex;
    QStringList inserted;
    QStringList pasted;
};

class FakeSpeechEngine : public speech::SpeechEngine {
public:
    speech::Outcome<std::vector<speech::TranscriptionResult>> answer = std::vector<speech::TranscriptionResult>{};
    std::vector<size_t> received;
    QThread *calledOn = nullptr;

    speech::Outcome<std::vector<speech::TranscriptionResult>> transcribe(std::span<const float> samples) override
    {
        std::lock_guard lock(mutex);
        received.push_back(samples.size());
        calledOn = QThread::currentThread();
        return answer;
    }

    std::mutex mutex;
};
