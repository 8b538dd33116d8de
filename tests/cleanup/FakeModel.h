/*
 * Scripted lm::LanguageModel for tests. prepare records each prompt under m_mutex, so prompts()
 * can be read while another thread calls the model, and it returns a fixed three-token input
 * unless failPrepare makes it throw. generate either throws when failGenerate is set, or streams
 * answer as four text events followed by one info event. The public atomics and lastParameters let
 * a test check afterwards how the caller drove the run: whether it cancelled, whether generate has
 * returned, and how many text events it received.
 */
#pragma once

// A stand-in for the loaded model: answers a chosen text, in a few chunks,
// after a chosen delay; honours cancellation between chunks like the runtime.

#include <lm/Generation.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace cleanuptest {

class FakeModel : public lm::LanguageModel {
public:
    std::string answer;
    std::chrono::milliseconds delay{0};
    bool failPrepare = false;
    bool failGenerate = false;

    std::atomic<bool> sawCancel{false};
    std::atomic<bool> ended{false};
    std::atomic<int> emittedChunks{0};
    lm::GenerateParameters lastParameters;

    std::vector<std::string> prompts()
    {
        std::lock_guard lock(m_mutex);
        return m_prompts;
    }

    lm::LMInput prepare(const lm::UserInput &input) override
    {
        {
            std::lock_guard lock(m_mutex);
            // The prompt is recorded before the failPrepare check, so a failed prepare still shows
            // up in prompts(). at(0) throws if there are no messages.
            m_prompts.push_back(input.messages.at(0).at("content").get<std::string>());
        }
        if (failPrepare)
            throw std::runtime_error("prepare failed");
        return {{1, 2, 3}};
    }

    lm::GenerationInfo generate(const lm::LMInput &, const lm::GenerateParameters &parameters,
                                const lm::EventCallback &onEvent, const std::atomic<bool> *cancel) override
    {
        // Cleared at the start of each call, so a test can tell a run that is still in progress
        // from one that has returned.
        ended = false;
        lastParameters = parameters;
        // The destructor sets ended on every way out of generate: the throw, both cancellation
        // returns and the normal end.
        struct EndMark {
            std::atomic<bool> &flag;
            ~EndMark() { flag = true; }
        } mark{ended};
        if (failGenerate)
            throw std::runtime_error("generate failed");
        lm::GenerationInfo info;
        const int pieces = 4;
        // Rounds up so four pieces cover the whole text. A 10-character answer gives step 3 and
        // chunks of 3, 3, 3 and 1 characters. A 2-character answer gives step 1, so the last two
        // chunks are empty, are never sent, and emittedChunks stays at 2. An empty answer sends no
        // text events at all.
        const size_t step = (answer.size() + pieces - 1) / pieces;
        for (int i = 0; i < pieces; ++i) {
            // Each piece waits a quarter of delay. The loop polls cancel about every 2 ms, so a
            // cancellation stops the run before the next chunk is sent.
            const auto until = std::chrono::steady_clock::now() + delay / pieces;
            while (std::chrono::steady_clock::now() < until) {
                if (cancel && *cancel) {
                    sawCancel = true;
                    info.stopReason = lm::StopReason::cancelled;
                    return info;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            // This check covers a zero delay, where the wait loop never runs.
            if (cancel && *cancel) {
                sawCancel = true;
                info.stopReason = lm::StopReason::cancelled;
                return info;
            }
            const size_t from = std::min(answer.size(), i * step);
            lm::GenerationEvent event;
            event.text = answer.substr(from, step);
            if (!event.text.empty()) {
                onEvent(event);
                ++emittedChunks;
            }
        }
        // The info event is sent only when the run finishes normally. A cancelled run returns with
        // stopReason set to cancelled and sends no info event.
        lm::GenerationEvent done;
        done.kind = lm::GenerationEvent::Kind::info;
        onEvent(done);
        return info;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_prompts;
};

} // namespace cleanuptest
