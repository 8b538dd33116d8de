#pragma once

#include "TextCleaning.h"

#include <QString>

#include <chrono>
#include <memory>

namespace lm {
class LanguageModel;
}

// Cleans a transcript with the loaded clean-up model: a fixed instruction, the
// transcript (at most 1000 characters of it), 0.5 s for the answer, known
// labels stripped from its front. No usable answer in time gives absent.
class MLXTextCleaner : public TextCleaning {
public:
    static constexpr qsizetype maxInputCharacters = 1000;
    static constexpr int maxAnswerTokens = 200;
    // Positions of the model's key-value cache that a clean-up can fill: the
    // instruction in the chat template (under 100 tokens), the cut transcript
    // (a token per character covers text in the scripts the vocabulary
    // knows), the answer; rounded up to a whole 256 positions, the step by
    // which the runtime lays out its attention view.
    // A prompt that still does not fit fails in the runtime, and the
    // transcript is used as it is.
    static constexpr int contextPositions = (100 + maxInputCharacters + maxAnswerTokens + 255) / 256 * 256;
    static constexpr std::chrono::milliseconds timeLimit{500};
    static const QString cleanupPrompt;        // ends in "Transcript: "
    static const QStringList answerPrefixes;   // stripped in this order

    explicit MLXTextCleaner(std::shared_ptr<lm::LanguageModel> container);

    // Runs the model off the main thread; the caller's thread is never blocked.
    QCoro::Task<std::optional<QString>> clean(QString text) override;

    // Renders a clean-up's conversation through `model`'s chat template, so a
    // template that cannot render is found at load, not at every dictation.
    // Throws what the rendering throws.
    static void checkConversation(lm::LanguageModel &model);

    // The answer as the cleaner returns it: trimmed, labels removed, absent
    // when empty or canonically equal to `input`.
    static std::optional<QString> postProcess(const QString &answer, const QString &input);

    const std::shared_ptr<lm::LanguageModel> container;
};
