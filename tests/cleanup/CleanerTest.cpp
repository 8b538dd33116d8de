// The transcript cleaner: its prompt, the input cut, the answer clean-up and
// the 0.5 s race, with a fake model; and once end to end on the tiny real model.

#include "FakeModel.h"
#include "PoisonedWeights.h"
#include "TokenizerFixture.h"

#include <MLXTextCleaner.h>
#include <TextLimits.h>
#include <TestSupport.h>
#include <TokenizerBridge.h>

#include <lm/ModelContainer.h>
#include <lm/Qwen2Model.h>
#include <tokenizer/Tokenizer.h>

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

using cleanuptest::FakeModel;

// Runs one clean on a fresh MLXTextCleaner and blocks on its coroutine with QCoro::waitFor, which
// keeps the event loop running meanwhile (the tick test below depends on that). The optional
// elapsed time covers the whole call, waiting included.
std::optional<QString> cleanWith(const std::shared_ptr<lm::LanguageModel> &model, const QString &input,
                                 qint64 *elapsedMs = nullptr)
{
    MLXTextCleaner cleaner(model);
    QElapsedTimer timer;
    timer.start();
    auto result = QCoro::waitFor(cleaner.clean(input));
    if (elapsedMs)
        *elapsedMs = timer.elapsed();
    return result;
}

TEST(MLXTextCleaner, ThePromptIsTheFixedInstructionFollowedByTheTranscript)
{
    // Pins the prompt's UTF-8 byte length, so any edit to the instruction text fails here first.
    // The fixed ending means the transcript is appended directly after "Transcript: ".
    EXPECT_EQ(MLXTextCleaner::cleanupPrompt.toUtf8().size(), 221);
    EXPECT_TRUE(MLXTextCleaner::cleanupPrompt.endsWith(QStringLiteral(".\n\nTranscript: ")));

    auto model = std::make_shared<FakeModel>();
    model->answer = "Fine.";
    cleanWith(model, QStringLiteral("um so this is it"));
    // With an empty transcript the prompt is cleanupPrompt alone, as prompts[1] checks.
    cleanWith(model, QString()); // an empty transcript is sent like any other
    const auto prompts = model->prompts();
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(QString::fromStdString(prompts[0]), MLXTextCleaner::cleanupPrompt + QStringLiteral("um so this is it"));
    EXPECT_EQ(QString::fromStdString(prompts[1]), MLXTextCleaner::cleanupPrompt);
    // Greedy decoding (temperature 0) with at most 200 new tokens, and neither a repetition
    // penalty nor a quantized key-value cache.
    EXPECT_EQ(model->lastParameters.maxTokens, 200);
    EXPECT_EQ(model->lastParameters.temperature, 0.0f);
    EXPECT_EQ(model->lastParameters.prefillStepSize, 512);
    EXPECT_FALSE(model->lastParameters.repetitionPenalty.has_value());
    EXPECT_FALSE(model->lastParameters.kvBits.has_value());
}

TEST(MLXTextCleaner, AnswersAreTrimmedAndLoseTheirLabelsInOrder)
{
    const QString input = QStringLiteral("um hello world");
    struct Case {
        const char *answer;
        std::optional<QString> want;
    } cases[] = {
        {"Cleaned text: Hello world.", QStringLiteral("Hello world.")},
        {"   Transcript:\nHello world. ", QStringLiteral("Hello world.")},
        {"Cleaned transcript:  Hello world.", QStringLiteral("Hello world.")},
        {"transcript: hello", QStringLiteral("transcript: hello")}, // labels are case-sensitive
        {"Output:", std::nullopt},                                  // nothing left
        {"Transcript: Output: Hi.", QStringLiteral("Hi.")},         // both, in table order
        {"Output: Transcript: Hi.", QStringLiteral("Transcript: Hi.")},
        {"", std::nullopt},
        {" \n\t ", std::nullopt},
        {"um hello world", std::nullopt},            // the input itself
        {"\n um hello world  ", std::nullopt},       // the input after trimming
        {"Transcript: um hello world", std::nullopt},
        {"Um hello world", QStringLiteral("Um hello world")}, // differs in case
    };
    // Each case gets a fresh model, so no recorded prompt or answer carries over. Per the table,
    // the labels are stripped in a fixed order: "Transcript:" is tried before "Output:", which is
    // why "Output: Transcript: Hi." keeps its second label.
    for (const auto &c : cases) {
        auto model = std::make_shared<FakeModel>();
        model->answer = c.answer;
        EXPECT_EQ(cleanWith(model, input), c.want) << "answer \"" << c.answer << "\"";
    }
}

TEST(MLXTextCleaner, AnAnswerCanonicallyEqualToTheInputIsAbsent)
{
    auto model = std::make_shared<FakeModel>();
    // The answer spells the accent with a combining mark, while the input uses the precomposed
    // letter. They differ code point by code point but are equal after canonical normalization, so
    // the answer counts as the input unchanged.
    model->answer = "Cafe\xCC\x81 au lait."; // e + combining acute
    EXPECT_EQ(cleanWith(model, QStringLiteral("Caf\u00E9 au lait.")), std::nullopt);
}

TEST(MLXTextCleaner, LongInputsAreCutToAThousandCharactersForTheModelOnly)
{
    // 1500 user-perceived characters of two code points each.
    QString input;
    for (int i = 0; i < 1500; ++i)
        input += QStringLiteral("e\u0301");
    const QString first1000 = graphemePrefix(input, 1000);
    ASSERT_EQ(first1000.size(), 2000);

    auto model = std::make_shared<FakeModel>();
    model->answer = first1000.toStdString(); // equal to what the model saw, not to the input
    // The cut affects only the prompt. The answer is compared with the full input, so an answer
    // equal to the first 1000 graphemes is kept.
    EXPECT_EQ(cleanWith(model, input), first1000);
    EXPECT_EQ(QString::fromStdString(model->prompts().at(0)), MLXTextCleaner::cleanupPrompt + first1000);

    model->answer = input.toStdString(); // equal to the whole input
    // An answer equal to the whole input is dropped, even though the model saw only its first 1000
    // graphemes.
    EXPECT_EQ(cleanWith(model, input), std::nullopt);

    QString exactly1000 = first1000;
    // At exactly 1000 graphemes the limit is met but not exceeded, so the whole input is sent.
    cleanWith(model, exactly1000);
    EXPECT_EQ(QString::fromStdString(model->prompts().back()), MLXTextCleaner::cleanupPrompt + exactly1000);
}

TEST(MLXTextCleaner, AnAnswerLaterThanHalfASecondIsDroppedAndTheGenerationStopped)
{
    auto model = std::make_shared<FakeModel>();
    model->answer = "A late but complete answer.";
    // A 3000 ms delay is far beyond the 0.5 s limit, so only the timeout can end the call.
    model->delay = std::chrono::milliseconds(3000);

    // The main thread keeps running while the cleaner waits.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    // A tick every 20 ms, so 10 ticks mean the event loop ran for about 200 ms while the cleaner
    // waited.
    ticker.start(20);

    EXPECT_EQ(cleanWith(model, QStringLiteral("some words")), std::nullopt);
    // Together with ended, this shows the cleaner cancels the generation and waits for it to
    // finish before it returns.
    EXPECT_TRUE(model->sawCancel);
    EXPECT_TRUE(model->ended) << "the call returned before the generation had ended";
    EXPECT_GE(ticks, 10) << "the main thread was blocked";
}

TEST(MLXTextCleaner, TheTimeLimitIsHalfASecond)
{
    struct Case {
        int delayMs;
        bool answered;
    } cases[] = {{0, true}, {250, true}, {900, false}};
    for (const auto &c : cases) {
        auto model = std::make_shared<FakeModel>();
        model->answer = "Done.";
        model->delay = std::chrono::milliseconds(c.delayMs);
        qint64 elapsed = 0;
        const auto result = cleanWith(model, QStringLiteral("done"), &elapsed);
        EXPECT_EQ(result.has_value(), c.answered) << c.delayMs << " ms";
        if (!c.answered) {
            // The call returns close to the limit, and the cancelled generation must stop within
            // about 200 ms more and emit fewer than 4 chunks.
            EXPECT_GE(elapsed, 480) << c.delayMs << " ms";
            EXPECT_LT(elapsed, 700) << c.delayMs << " ms: the cancelled generation did not stop quickly";
            EXPECT_LT(model->emittedChunks.load(), 4);
        }
    }
}

TEST(MLXTextCleaner, FailuresOfTheModelAreAbsentAnswers)
{
    // In one pass prepare fails and in the other generate fails, never both at once.
    for (bool prepareFails : {true, false}) {
        auto model = std::make_shared<FakeModel>();
        model->answer = "Never seen.";
        model->failPrepare = prepareFails;
        model->failGenerate = !prepareFails;
        qint64 elapsed = 0;
        EXPECT_EQ(cleanWith(model, QStringLiteral("x"), &elapsed), std::nullopt);
        // A failure returns at once, well under the 500 ms limit, instead of being treated like a
        // slow answer.
        EXPECT_LT(elapsed, 400) << "a failure should not wait for the time limit";
    }
}

TEST(MLXTextCleaner, RunsOnTheRealRuntimeWithOrWithoutAChatTemplate)
{
    // The tiny random model's answer is noise, but the call must run through
    // the real tokenizer's template (or, without one, the plain prompt) and
    // come back within the limit.
    auto model = lm::Qwen2Model::load(LM_FIXTURE_DIR);
    for (bool hasTemplate : {true, false}) {
        // Without a template, tokenizerConfig(nullptr) gives a config that the cleaner handles
        // with the plain prompt.
        auto library = tokenizer::loadTokenizer(fixture::tokenizerJson(),
                                                hasTemplate ? fixture::tokenizerConfig()
                                                            : fixture::tokenizerConfig(nullptr),
                                                std::nullopt);
        lm::ContainerOptions options;
        // One thread keeps the run light.
        options.threads = 1;
        auto container = std::make_shared<lm::ModelContainer>(model, std::make_shared<TokenizerBridge>(library),
                                                              std::set<std::string>{}, options);
        testsupport::StdoutCapture out;
        qint64 elapsed = 0;
        const auto result = cleanWith(container, QStringLiteral("um so hello there"), &elapsed);
        EXPECT_LT(elapsed, 700);
        if (result) {
            // The answer is noise, so only its form is checked: whatever comes back is already
            // trimmed.
            EXPECT_EQ(*result, result->trimmed());
        }
        // Only the fallback to the plain prompt prints its notice.
        EXPECT_EQ(out.text().isEmpty(), hasTemplate) << out.text().toStdString();
    }
}

TEST(MLXTextCleaner, AModelWhoseOutputIsNotFiniteGivesNoAnswer)
{
    // Damaged weights that still load: the runtime stops with an error instead of
    // typing noise, and the cleaner answers absent (the raw transcript is used).
    QTemporaryDir dir;
    // The weights are copied into a temporary folder, so damaging them leaves the shared fixture
    // untouched.
    const std::filesystem::path folder = dir.path().toStdString();
    for (const char *name : {"config.json", "model.safetensors"})
        std::filesystem::copy_file(std::filesystem::path(LM_FIXTURE_DIR) / name, folder / name);
    // Writes lmtest::bf16Huge into element 0 of the copied "model.norm.weight" tensor. The file
    // still loads, but generation hits values that are not finite.
    lmtest::setBf16(folder / "model.safetensors", "model.norm.weight", 0, lmtest::bf16Huge);
    auto library = tokenizer::loadTokenizer(fixture::tokenizerJson(), fixture::tokenizerConfig(), std::nullopt);
    lm::ContainerOptions options;
    options.threads = 1;
    auto container = std::make_shared<lm::ModelContainer>(lm::Qwen2Model::load(folder),
                                                          std::make_shared<TokenizerBridge>(library),
                                                          std::set<std::string>{}, options);
    // The runtime's error becomes an absent answer, the same as any other model failure.
    EXPECT_EQ(cleanWith(container, QStringLiteral("um so hello there")), std::nullopt);
}

} // namespace
