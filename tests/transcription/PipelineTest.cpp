// The dictation pipeline on stand-in engines and the real history store:
// which state changes start it, the sample cap, failures, the values that
// reach insertion and the store, and the newest-50 cut.
#include "PipelineSupport.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testsupport::spin;
using testsupport::waitUntil;

namespace {

using PipelineTest = PipelineHarness;

// Wraps a UTF-8 literal in an optional so it compares directly with the optional status and
// cleaned-text values that AppState and DictationEntry return.
std::optional<QString> some(const char *text)
{
    return QString::fromUtf8(text);
}

} // namespace

// Every state but processing is handed to handleRecordingStateChange. Each one must leave the
// status, the buffer and the transcriber untouched, and by the end nothing may be stored.
TEST_F(PipelineTest, OnlyProcessingStartsIt)
{
    for (RecordingState other : {RecordingState::idle, RecordingState::recording}) {
        state.setLastInjectionStatus(QStringLiteral("Text pasted"));
        state.setRecordingState(other);
        state.setAudioBuffer(std::vector<float>(100, 0.1f));
        service->handleRecordingStateChange(other);
        // Leaves 80 ms for any task the handler might have started, so that one which did start
        // would show in the checks below.
        spin(80ms);
        EXPECT_EQ(state.lastInjectionStatus(), some("Text pasted")) << "not even the status is cleared";
        EXPECT_EQ(state.audioBuffer().size(), 100u);
        EXPECT_TRUE(transcriber->received.empty());
    }
    EXPECT_TRUE(stored().empty());
}

TEST_F(PipelineTest, EmptyRecordingGoesBackToIdleAndLeavesNoTrace)
{
    state.setLastInjectionStatus(QStringLiteral("Text inserted"));
    // An empty buffer still counts as a dictation. The status is cleared inside the call itself,
    // while the return to idle only comes later.
    dictate({});
    EXPECT_EQ(state.lastInjectionStatus(), std::nullopt);
    EXPECT_EQ(state.recordingState(), RecordingState::processing) << "idle comes from a task, after the call returns";
    ASSERT_TRUE(waitIdle());
    // After idle, a further 80 ms passes, so that a late transcription, insertion or store write
    // would still be caught.
    spin(80ms);
    EXPECT_TRUE(transcriber->received.empty());
    EXPECT_TRUE(injector->insertedTexts().isEmpty());
    EXPECT_TRUE(stored().empty());
}

TEST_F(PipelineTest, RecordingsAreCutToTheirFirstSixtySeconds)
{
    struct Case {
        size_t recorded;
        size_t transcribed;
    };
    // 960000 is sixty seconds at 16000 samples a second. The cases sit below, at, one past and far
    // past that cap, so the transcriber must receive min(recorded, 960000) samples.
    for (const Case &c : {Case{5, 5}, Case{960000, 960000}, Case{960001, 960000}, Case{2000000, 960000}}) {
        std::vector<float> samples(c.recorded);
        // Each sample is its index mod 1000, divided by 1000, so the last value shows where the
        // cut fell. For 960001 recorded, keeping the head ends on index 959999, which gives 0.999.
        // Keeping the tail would end on index 960000, which gives 0.0.
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = float(i % 1000) / 1000.0f;
        dictate(std::move(samples));
        ASSERT_TRUE(waitIdle());
        ASSERT_FALSE(transcriber->received.empty());
        EXPECT_EQ(transcriber->received.back(), c.transcribed) << c.recorded;
        EXPECT_EQ(transcriber->lastSamples.back(), float((c.transcribed - 1) % 1000) / 1000.0f) << "the head is kept";
        EXPECT_TRUE(state.audioBuffer().empty()) << "the buffer is taken";
    }
}

// Even when the transcriber fails, the run takes at least 50 ms from dictate() to idle. Nothing
// else follows: no cleaning, insertion, status, entry or log output.
TEST_F(PipelineTest, FailedTranscriptionIdlesAfterFiftyMillisecondsWithNothingElse)
{
    transcriber->answers.push_back(Result<QString>::failure(QStringLiteral("engine failure")));
    testsupport::StdoutCapture log;
    dictate();
    // Waiting for the call first shows that the failure came from the transcriber actually being
    // reached.
    ASSERT_TRUE(waitUntil([&] { return !transcriber->received.empty(); }));
    ASSERT_TRUE(waitIdle());
    // The clock starts in dictate(). The fake's own latency is only 5 ms, so this lower bound is
    // more than the transcriber alone accounts for.
    EXPECT_GE(clock.elapsed(), 50);
    // A further 50 ms after idle, so a stage that ran late would still show up in the checks.
    spin(50ms);
    EXPECT_TRUE(cleaner->received.isEmpty());
    EXPECT_TRUE(injector->insertedTexts().isEmpty());
    EXPECT_EQ(state.lastInjectionStatus(), std::nullopt);
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(log.text(), QString()) << "the pipeline writes no log line";
}

// The raw transcript goes to the cleaner. The cleaner's answer, "Cleaned." as set in the harness,
// is inserted. The entry then keeps both texts.
TEST_F(PipelineTest, DictationIsCleanedInsertedAndStored)
{
    transcriber->answers.push_back(Result<QString>::success(QStringLiteral("so um hello there")));
    testsupport::StdoutCapture log;
    // before and after bracket the whole run, so the entry's timestamp must fall between them,
    // compared in epoch milliseconds.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    dictate();
    ASSERT_TRUE(waitIdle());
    const QDateTime after = QDateTime::currentDateTimeUtc();
    EXPECT_GE(clock.elapsed(), 50);

    EXPECT_EQ(cleaner->received, QStringList{QStringLiteral("so um hello there")});
    EXPECT_EQ(injector->insertedTexts(), QStringList{QStringLiteral("Cleaned.")});
    EXPECT_EQ(state.lastInjectionStatus(), some("Text inserted"));
    const auto entries = stored();
    ASSERT_EQ(entries.size(), 1u);
    const DictationEntry &entry = *entries.front();
    EXPECT_EQ(entry.rawText(), QStringLiteral("so um hello there"));
    EXPECT_EQ(entry.cleanedText(), some("Cleaned."));
    // A new entry starts as "unsaved" with no note id.
    EXPECT_EQ(entry.syncStatusRaw(), QStringLiteral("unsaved"));
    EXPECT_EQ(entry.noteId(), std::nullopt);
    EXPECT_GE(entry.timestamp().toMSecsSinceEpoch(), before.toMSecsSinceEpoch());
    EXPECT_LE(entry.timestamp().toMSecsSinceEpoch(), after.toMSecsSinceEpoch());
    // The injection service logs its own line; the pipeline adds none.
    EXPECT_EQ(log.text(), QStringLiteral("[TextInjectionService] AX result: success\n"));
}

TEST_F(PipelineTest, MissingStagesAndEmptyAnswers)
{
    struct Case {
        const char *label;
        QString transcript;
        std::function<void(PipelineHarness &)> arrange;
        QStringList injected;
        std::optional<QString> storedRaw; // absent: nothing stored
        std::optional<QString> storedCleaned;
    };
    // When cleaning is missing, has no answer or is switched off, the raw text is both inserted
    // and stored, and no cleaned text is kept. Without injection the cleaned text is still stored
    // but nothing is inserted. Without a store the cleaned text is inserted and nothing is stored.
    const std::vector<Case> cases = {
        {"no cleaning service", QStringLiteral("raw words"), [](PipelineHarness &t) { t.service->cleaningService.reset(); },
         {QStringLiteral("raw words")}, QStringLiteral("raw words"), std::nullopt},
        {"cleaner has no answer", QStringLiteral("raw words"), [](PipelineHarness &t) { t.cleaner->answer.reset(); },
         {QStringLiteral("raw words")}, QStringLiteral("raw words"), std::nullopt},
        {"clean-up switched off", QStringLiteral("raw words"),
         [](PipelineHarness &t) { t.state.setTextCleanupEnabled(false); }, {QStringLiteral("raw words")},
         QStringLiteral("raw words"), std::nullopt},
        {"empty transcript goes on like any other", QString(), [](PipelineHarness &t) { t.cleaner->answer.reset(); },
         {QString()}, QString(), std::nullopt},
        {"no injection service", QStringLiteral("raw words"),
         [](PipelineHarness &t) { t.service->injectionService.reset(); }, {}, QStringLiteral("raw words"),
         QStringLiteral("Cleaned.")},
        {"no store", QStringLiteral("raw words"), [](PipelineHarness &t) { t.service->modelContainer.reset(); },
         {QStringLiteral("Cleaned.")}, std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Each case on a harness of its own: a new store, new stand-ins.
        struct Run : PipelineHarness {
            void TestBody() override {}
        } run;
        run.SetUp();
        run.transcriber->answers.push_back(Result<QString>::success(c.transcript));
        // Runs after SetUp so that its change overrides what SetUp wired.
        c.arrange(run);
        run.dictate();
        ASSERT_TRUE(run.waitIdle());
        EXPECT_EQ(run.injector->insertedTexts(), c.injected);
        // The status is "Text inserted" exactly when an insertion happened, and absent otherwise.
        if (!c.injected.isEmpty())
            EXPECT_EQ(run.state.lastInjectionStatus(), some("Text inserted"));
        else
            EXPECT_EQ(run.state.lastInjectionStatus(), std::nullopt);
        const auto entries = run.stored();
        // An absent storedRaw means the store must be empty. continue skips the field checks.
        if (!c.storedRaw) {
            EXPECT_TRUE(entries.empty());
            continue;
        }
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries.front()->rawText(), *c.storedRaw);
        EXPECT_EQ(entries.front()->cleanedText(), c.storedCleaned);
        EXPECT_EQ(entries.front()->syncStatusRaw(), QStringLiteral("unsaved"));
    }
}

// Fills the store with `before` older entries, then dictates once. Afterwards at most 50 entries
// remain, the newest first.
TEST_F(PipelineTest, HistoryKeepsTheNewestFifty)
{
    struct Case {
        int before;
        int after;
    };
    for (const Case &c : {Case{10, 11}, Case{49, 50}, Case{50, 50}, Case{53, 50}}) {
        SCOPED_TRACE(c.before);
        {
            // Every case shares the fixture's store, so entries left by the previous case are
            // removed first.
            ModelContext writer(container);
            if (auto old = writer.fetchNewestFirst()) {
                for (const auto &entry : *old)
                    writer.remove(entry);
            }
            // The old entries are two days back, one minute apart. "old i" lies at base plus i
            // minutes, so "old 0" is the oldest, and the dictated entry is newer than all of them.
            const QDateTime base = QDateTime::currentDateTimeUtc().addDays(-2);
            // Inserted out of order: the cut goes by timestamp, not by insertion.
            for (int i = c.before - 1; i >= 0; --i)
                writer.insert(std::make_shared<DictationEntry>(QStringLiteral("old %1").arg(i), std::nullopt,
                                                               base.addSecs(60 * i)));
            ASSERT_TRUE(writer.save());
        }
        transcriber->answers.push_back(Result<QString>::success(QStringLiteral("newest")));
        dictate();
        ASSERT_TRUE(waitIdle());
        const auto entries = stored();
        ASSERT_EQ(int(entries.size()), c.after);
        EXPECT_EQ(entries.front()->rawText(), QStringLiteral("newest"));
        // Worked example: before 53 gives 54 entries, 50 are kept and 4 are dropped, so the oldest
        // survivor is "old 4". Before 10 drops 0, so the oldest is "old 0".
        const int dropped = c.before + 1 - c.after;
        EXPECT_EQ(entries.back()->rawText(), QStringLiteral("old %1").arg(dropped)) << "the oldest are gone";
    }
}

// A service given only the state has no transcriber. The test checks that the state is already
// idle right after transcribe() returns, while the returned task is held but never awaited.
TEST_F(PipelineTest, WithoutATranscriberItIdlesAtOnce)
{
    auto bare = std::make_shared<TranscriptionService>(state);
    bare->modelContainer = container;
    state.setRecordingState(RecordingState::processing);
    auto task = bare->transcribe(std::vector<float>(100, 0.1f));
    EXPECT_EQ(state.recordingState(), RecordingState::idle) << "no pause";
    EXPECT_TRUE(stored().empty());
}
