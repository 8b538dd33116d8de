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
    static constexpr std::chrono::milliseconds timeLimit{500};
    static const QString cleanupPrompt;        // ends in "Transcript: "
    static const QStringList answerPrefixes;   // stripped in this order

    explicit MLXTextCleaner(std::shared_ptr<lm::LanguageModel> container);

    // Runs the model off the main thread; the caller's thread is never blocked.
    QCoro::Task<std::optional<QString>> clean(QString text) override;

    // The answer as the cleaner returns it: trimmed, labels removed, absent
    // when empty or canonically equal to `input`.
    static std::optional<QString> postProcess(const QString &answer, const QString &input);

    const std::shared_ptr<lm::LanguageModel> container;
};
