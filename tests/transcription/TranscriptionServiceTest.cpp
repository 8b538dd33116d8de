// The speech model's lifecycle in TranscriptionService (construction, load,
// retry, the recording that waits for the model) and DedurevTranscriber; the
// last case runs the real engine on the fixture model through the
// application's own engine settings.
#include "AppState.h"
#include "DedurevTranscriber.h"
#include "FixtureModel.h"
#include "ModelContainer.h"
#include "ModelContext.h"
#include "PipelineFakes.h"
#include "StandInHub.h"
#include "TestSupport.h"
#include "ThreadPriority.h"
#include "TextInjectionService.h"
#include "TranscriptionService.h"

#include <speech/ModelName.h>

#include <QCoreApplication>
#include <QScopeGuard>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sched.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <regex>

using namespace std::chrono_literals;
using testsupport::waitUntil;

namespace {

// An engine factory whose answers the test sets; it can be held mid-load.
struct ScriptedFactory {
    // Counts every factory invocation, including those that fail or are held at the gate.
    std::atomic<int> calls{0};
    // Read at each call, so changing it between loads affects only the loads that follow.
    std::atomic<bool> succeed{true};
    // The lambda reads gateFuture through this. A load therefore waits only if hold() ran before
    // that load reached the check.
    std::shared_ptr<std::promise<void>> gate; // when set, each load waits for it
    std::shared_ptr<std::shared_future<void>> gateFuture;

    // Each hold() makes a fresh promise, so each held phase needs its own release().
    void hold()
    {
        gate = std::make_shared<std::promise<void>>();
        gateFuture = std::make_shared<std::shared_future<void>>(gate->get_future().share());
    }
    // Fulfils the promise; because the future is shared, every load waiting on it continues.
    void release() { gate->set_value(); }

    // The returned lambda captures this, so the ScriptedFactory must outlive every service that
    // calls it. The counters are atomics because loads run away from the test's thread.
    TranscriptionService::EngineFactory factory()
    {
        return [this]() -> speech::Outcome<std::unique_ptr<speech::SpeechEngine>> {
            ++calls;
            if (gateFuture)
                gateFuture->wait();
            if (!succeed)
                return speech::makeError("no network");
            auto engine = std::make_unique<FakeSpeechEngine>();
            // The single result has a space at each end. DedurevTranscriber trims them, which is
            // why the pending-recording test expects "from the engine".
            engine->answer = std::vector<speech::TranscriptionResult>{{" from the engine "}};
            return std::unique_ptr<speech::SpeechEngine>(std::move(engine));
        };
    }
};

// Records the model state at every modelStateChanged signal, giving the exact sequence of
// transitions. The connection uses the AppState as its context, so it ends with that object.
class ModelStates {
public:
    explicit ModelStates(AppState &state)
    {
        QObject::connect(&state, &AppState::modelStateChanged, &state, [this, &state] { seen.push_back(state.modelState()); });
    }
    std::vector<ModelState> seen;
};

class TranscriptionServiceTest : public ::testing::Test {
protected:
    std::shared_ptr<TranscriptionService> makeService()
    {
        auto service = std::make_shared<TranscriptionService>(state);
        service->engineFactory = factory.factory();
        return service;
    }
    // Only ready and downloadFailed count as settled here. The service argument is not read.
    bool settled(const std::shared_ptr<TranscriptionService> &service)
    {
        const ModelState s = state.modelState();
        return s == ModelState::ready || s == ModelState::downloadFailed;
    }

    // Declared before state, so it is constructed first and destroyed last. Its dataHome() is
    // where the real-engine tests expect the downloaded model.
    testsupport::IsolatedHome home;
    AppState state;
    ScriptedFactory factory;
};

} // namespace

// Passing a transcriber makes the service ready at construction. The bare service from makeService
// has neither readiness nor a transcriber. Spinning 50 ms shows that construction alone never
// calls the factory.
TEST_F(TranscriptionServiceTest, GivenTranscriberIsReadyAtOnceAndNothingLoads)
{
    auto service = std::make_shared<TranscriptionService>(state, std::make_shared<FakeTranscriber>());
    service->engineFactory = factory.factory();
    EXPECT_TRUE(service->modelIsReady);
    EXPECT_EQ(state.modelState(), ModelState::ready);

    auto bare = makeService();
    EXPECT_FALSE(bare->modelIsReady);
    EXPECT_FALSE(bare->transcriber);
    testsupport::spin(50ms);
    EXPECT_EQ(factory.calls, 0) << "construction starts no load";
}

TEST_F(TranscriptionServiceTest, LoadGoesThroughDownloadingAndLoadingToReadyOrFailed)
{
    // A fresh AppState each pass means ModelStates sees only this load's transitions. The shared
    // factory keeps its call count across passes.
    for (bool succeed : {true, false}) {
        SCOPED_TRACE(succeed ? "engine created" : "engine failed");
        AppState fresh;
        ModelStates states(fresh);
        factory.succeed = succeed;
        auto service = std::make_shared<TranscriptionService>(fresh);
        service->engineFactory = factory.factory();
        TranscriptionService::startModelLoad(service);
        ASSERT_TRUE(waitUntil([&] {
            return fresh.modelState() == ModelState::ready || fresh.modelState() == ModelState::downloadFailed;
        }));
        const ModelState last = succeed ? ModelState::ready : ModelState::downloadFailed;
        // A failed engine creation ends in downloadFailed, not loadFailed. Progress ends at 100
        // after success and at 0 after failure.
        EXPECT_EQ(states.seen, (std::vector<ModelState>{ModelState::downloading, ModelState::loading, last}));
        EXPECT_EQ(fresh.modelDownloadProgress(), succeed ? 100 : 0);
        EXPECT_EQ(service->modelIsReady, succeed);
        // On success the service's transcriber is a DedurevTranscriber; on failure there is none.
        EXPECT_EQ(bool(std::dynamic_pointer_cast<DedurevTranscriber>(service->transcriber)), succeed);
    }
}

TEST_F(TranscriptionServiceTest, RetryOnlyAfterAFailure)
{
    auto service = makeService();
    // In each of these states a retry must neither change the state nor call the factory. The 20
    // ms spin would let a started load show.
    for (ModelState idleState : {ModelState::notDownloaded, ModelState::downloading, ModelState::loading,
                                 ModelState::ready, ModelState::downloaded}) {
        state.setModelState(idleState);
        service->retryModelDownload();
        testsupport::spin(20ms);
        EXPECT_EQ(state.modelState(), idleState) << toString(idleState).toStdString();
        EXPECT_EQ(factory.calls, 0) << toString(idleState).toStdString();
    }
    // Each failed state gets a new service. Progress is set to 37 to check that the retry leaves
    // it as it is. hold() keeps the load inside the factory, so the loading state can be observed.
    for (ModelState failed : {ModelState::downloadFailed, ModelState::loadFailed}) {
        SCOPED_TRACE(toString(failed).toStdString());
        auto retried = makeService();
        state.setModelState(failed);
        state.setModelDownloadProgress(37);
        factory.hold();
        const int before = factory.calls;
        retried->retryModelDownload();
        EXPECT_EQ(state.modelState(), ModelState::notDownloaded) << "set before the load starts";
        // Loading is reached while the factory is still blocked at the gate, which fits the
        // downloading, loading, result order recorded above.
        ASSERT_TRUE(waitUntil([&] { return state.modelState() == ModelState::loading; }));
        EXPECT_EQ(state.modelDownloadProgress(), 37) << "the retry leaves the progress alone";
        factory.release();
        ASSERT_TRUE(waitUntil([&] { return state.modelState() == ModelState::ready; }));
        EXPECT_EQ(factory.calls, before + 1);
        // Drops the released gate so that later loads no longer consult it.
        factory.gateFuture.reset();
    }
}

// With a transcriber present, a retry still resets the state to notDownloaded but never calls the
// factory.
TEST_F(TranscriptionServiceTest, RetryWithATranscriberStartsNoLoad)
{
    auto service = std::make_shared<TranscriptionService>(state, std::make_shared<FakeTranscriber>());
    service->engineFactory = factory.factory();
    state.setModelState(ModelState::downloadFailed);
    service->retryModelDownload();
    testsupport::spin(30ms);
    EXPECT_EQ(state.modelState(), ModelState::notDownloaded);
    EXPECT_EQ(factory.calls, 0);
}

// The newest recording waits through a failed load and goes through the
// pipeline once a retry succeeds; the older one is gone.
TEST_F(TranscriptionServiceTest, PendingRecordingIsTranscribedAfterALaterSuccessfulLoad)
{
    auto service = makeService();
    auto injector = std::make_shared<FakeInjector>();
    service->injectionService = std::make_shared<TextInjectionService>(&state, injector);
    state.setTargetAppPID(4242);

    factory.succeed = false;
    TranscriptionService::startModelLoad(service);
    // Both recordings arrive while the model is not ready, so each is parked as pendingBuffer and
    // the second replaces the first.
    for (size_t size : {size_t(16000), size_t(24000)}) {
        state.setRecordingState(RecordingState::processing);
        state.setAudioBuffer(std::vector<float>(size, 0.5f));
        service->handleRecordingStateChange(RecordingState::processing);
    }
    ASSERT_TRUE(service->pendingBuffer);
    EXPECT_EQ(service->pendingBuffer->size(), 24000u) << "a newer recording replaces the waiting one";
    // After the failed load, the recording stays in processing for another 80 ms and keeps its
    // buffer, instead of being dropped.
    ASSERT_TRUE(waitUntil([&] { return state.modelState() == ModelState::downloadFailed; }));
    testsupport::spin(80ms);
    EXPECT_EQ(state.recordingState(), RecordingState::processing) << "waits for the model";
    EXPECT_TRUE(service->pendingBuffer);

    factory.succeed = true;
    // Once the retried load succeeds, the parked buffer runs through the pipeline. Exactly one
    // insertion, of the trimmed engine text, shows that the 16000-sample recording is gone.
    service->retryModelDownload();
    ASSERT_TRUE(waitUntil([&] { return state.recordingState() == RecordingState::idle; }));
    EXPECT_FALSE(service->pendingBuffer);
    EXPECT_EQ(injector->insertedTexts(), QStringList{QStringLiteral("from the engine")});
    auto transcriber = std::dynamic_pointer_cast<DedurevTranscriber>(service->transcriber);
    ASSERT_TRUE(transcriber);
}

TEST_F(TranscriptionServiceTest, LoadTaskHoldsTheServiceWeaklyUntilItStarts)
{
    // Dropped before the task runs: no load at all.
    {
        // The service is dropped right after startModelLoad. The task has only a weak reference
        // before it starts, so it finds no service, and the factory is never called.
        auto service = makeService();
        TranscriptionService::startModelLoad(service);
    }
    testsupport::spin(50ms);
    EXPECT_EQ(factory.calls, 0);
    EXPECT_EQ(state.modelState(), ModelState::notDownloaded);

    // Dropped while loading: the load still ends and reports.
    factory.hold();
    std::weak_ptr<TranscriptionService> weak;
    {
        auto service = makeService();
        weak = service;
        TranscriptionService::startModelLoad(service);
        ASSERT_TRUE(waitUntil([&] { return state.modelState() == ModelState::loading; }));
    }
    // A load that has started keeps a strong reference, so the service survives until the load
    // reports.
    EXPECT_FALSE(weak.expired()) << "the running load keeps the service";
    factory.release();
    ASSERT_TRUE(waitUntil([&] { return state.modelState() == ModelState::ready; }));
    // Once ready has been reported, the load lets go, and the service is destroyed.
    EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
}

TEST(DedurevTranscriberTest, FirstResultWithoutSurroundingWhiteSpaceOffTheMainThread)
{
    struct Case {
        const char *label;
        std::vector<std::string> results;
        QString expected;
    };
    // The first engine result is returned trimmed at both ends. Trimming covers Unicode space and
    // separator characters as well as ASCII ones, keeps inner white space, and ignores any later
    // results. No results gives an empty string.
    const std::vector<Case> cases = {
        {"no results", {}, QString()},
        {"spaces and a newline", {"  hello world\n"}, QStringLiteral("hello world")},
        {"only white space", {" \t\r\n "}, QString()},
        {"unicode spaces and separators", {"\u00a0\u2003 ok\u2028\u3000"}, QStringLiteral("ok")},
        {"inner white space kept", {" a \n b "}, QStringLiteral("a \n b")},
        {"later results ignored", {" first ", "second"}, QStringLiteral("first")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        auto engine = std::make_shared<FakeSpeechEngine>();
        std::vector<speech::TranscriptionResult> results;
        for (const auto &text : c.results)
            results.push_back({text});
        engine->answer = results;
        DedurevTranscriber transcriber(engine);
        std::optional<Result<QString>> outcome;
        // The state is passed as parameters rather than captures. A coroutine stores its
        // parameters in its frame, whereas captures live in the lambda object.
        auto run = [](DedurevTranscriber &t, std::optional<Result<QString>> &out) -> QCoro::Task<void> {
            QCoro::Task<Result<QString>> task = t.transcribe(std::vector<float>(320, 0.25f));
            out.emplace(co_await task);
        };
        // QCoro tasks start eagerly, so this call begins the transcription even though the task is
        // discarded. outcome fills in when the transcription finishes.
        run(transcriber, outcome);
        ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
        ASSERT_TRUE(outcome->ok());
        EXPECT_EQ(outcome->value(), c.expected);
        // Each case calls the engine exactly once, with all 320 samples.
        EXPECT_EQ(engine->received, std::vector<size_t>{320});
        // calledOn records the thread the engine ran on, which must not be the application's main
        // thread.
        EXPECT_NE(engine->calledOn, QCoreApplication::instance()->thread());
    }

    // An engine error comes back as a failed Result with its message unchanged.
    auto failing = std::make_shared<FakeSpeechEngine>();
    failing->answer = speech::makeError("model exploded");
    DedurevTranscriber transcriber(failing);
    std::optional<Result<QString>> outcome;
    auto run = [](DedurevTranscriber &t, std::optional<Result<QString>> &out) -> QCoro::Task<void> {
        QCoro::Task<Result<QString>> task = t.transcribe({});
        out.emplace(co_await task);
    };
    run(transcriber, outcome);
    ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(outcome->error(), QStringLiteral("model exploded"));
}

// The application's own engine settings on the real engine: the model name
// resolves to base.en's file in the engine's repository, which the hub client
// fetches (here from a stand-in hub serving the fixture model) into the data
// home; the engine's log reaches the console, and a recording goes through
// the whole pipeline. A second service finds the model on disk.
TEST_F(TranscriptionServiceTest, RealEngineWithTheApplicationSettingsEndToEnd)
{
    const std::vector<char> model = fixture::modelBytes();
    StandInHub hubServer;
    StandInHub::File file;
    file.path = "ggml-base.en.bin";
    file.content.assign(model.begin(), model.end());
    file.lfs = true;
    hubServer.setRepo("ggerganov/whisper.cpp", "abcdef0123456789abcdef0123456789abcdef01", {file});
    const QByteArray savedEndpoint = qgetenv("HF_ENDPOINT");
    qputenv("HF_ENDPOINT", QByteArray::fromStdString(hubServer.endpoint()));
    // Runs on every exit from the test, failed ASSERTs included. It unsets the variable if it was
    // absent before and restores the old value otherwise.
    auto restore = qScopeGuard([&] {
        if (savedEndpoint.isNull())
            qunsetenv("HF_ENDPOINT");
        else
            qputenv("HF_ENDPOINT", savedEndpoint);
    });

    auto service = std::make_shared<TranscriptionService>(state);
    auto injector = std::make_shared<FakeInjector>();
    service->injectionService = std::make_shared<TextInjectionService>(&state, injector);
    QString error;
    // An in-memory store, so the entry check below needs no files.
    service->modelContainer = ModelContainer::openInMemory(&error);
    ASSERT_TRUE(service->modelContainer) << error.toStdString();
    state.setTargetAppPID(4242);

    testsupport::StdoutCapture log;
    TranscriptionService::startModelLoad(service);
    // The 60 s limit allows for the real download and model load.
    ASSERT_TRUE(waitUntil([&] { return settled(service); }, 60s));
    ASSERT_EQ(state.modelState(), ModelState::ready);
    // Engine log lines reach stdout with the "[SpeechEngine]" prefix.
    EXPECT_THAT(log.text().toStdString(), ::testing::HasSubstr("[SpeechEngine] whisper_model_load: n_vocab       = 51864"));
    const auto modelFile = home.dataHome().toStdString() + "/huggingface/models/ggerganov/whisper.cpp/ggml-base.en.bin";
    EXPECT_EQ(std::filesystem::file_size(modelFile), model.size());
    EXPECT_EQ(hubServer.fileRequests().size(), 1u);

    state.setRecordingState(RecordingState::processing);
    state.setAudioBuffer(fixture::noise(3.0));
    service->handleRecordingStateChange(RecordingState::processing);
    ASSERT_TRUE(waitUntil([&] { return state.recordingState() == RecordingState::idle; }, 60s));

    ModelContext reader(service->modelContainer);
    auto entries = reader.fetchNewestFirst();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    const QString text = entries->front()->rawText();
    // Noise from random weights, trimmed: placeholder tokens with no space at either end.
    EXPECT_TRUE(std::regex_match(text.toStdString(), std::regex("w[0-9]+( +w[0-9]+)*"))) << text.toStdString();
    EXPECT_EQ(injector->insertedTexts(), QStringList{text});
    EXPECT_EQ(state.lastInjectionStatus(), std::optional<QString>(QStringLiteral("Text inserted")));

    // A new service (as after a tear-down) loads the stored model without a download.
    hubServer.clearRequests();
    AppState later;
    auto again = std::make_shared<TranscriptionService>(later);
    TranscriptionService::startModelLoad(again);
    ASSERT_TRUE(waitUntil([&] { return later.modelState() == ModelState::ready || later.modelState() == ModelState::downloadFailed; }, 60s));
    EXPECT_EQ(later.modelState(), ModelState::ready);
    EXPECT_TRUE(hubServer.fileRequests().empty());
}

// A download that does not match the hub's listing fails the load and leaves
// no model file behind; the retry downloads it again.
TEST_F(TranscriptionServiceTest, MismatchingDownloadFailsAndTheRetryFetchesAgain)
{
    const std::vector<char> model = fixture::modelBytes();
    StandInHub hubServer;
    StandInHub::File file;
    file.path = "ggml-base.en.bin";
    file.content.assign(model.begin(), model.end());
    file.lfs = true;
    // A listed hash that disagrees with the served bytes, so the check after download fails.
    file.listedSha = std::string(64, '0');
    hubServer.setRepo("ggerganov/whisper.cpp", "abcdef0123456789abcdef0123456789abcdef01", {file});
    const QByteArray savedEndpoint = qgetenv("HF_ENDPOINT");
    qputenv("HF_ENDPOINT", QByteArray::fromStdString(hubServer.endpoint()));
    auto restore = qScopeGuard([&] {
        if (savedEndpoint.isNull())
            qunsetenv("HF_ENDPOINT");
        else
            qputenv("HF_ENDPOINT", savedEndpoint);
    });

    auto service = std::make_shared<TranscriptionService>(state);
    TranscriptionService::startModelLoad(service);
    ASSERT_TRUE(waitUntil([&] { return settled(service); }, 60s));
    EXPECT_EQ(state.modelState(), ModelState::downloadFailed);
    const std::filesystem::path folder = home.dataHome().toStdString() + "/huggingface/models/ggerganov/whisper.cpp";
    // After the failure, no model file is left in the repository's folder.
    EXPECT_FALSE(std::filesystem::exists(folder / "ggml-base.en.bin"));

    // With the listed hash removed and the files published again, the same service's retry
    // downloads and loads successfully.
    file.listedSha.reset();
    hubServer.setFiles({file});
    service->retryModelDownload();
    ASSERT_TRUE(waitUntil([&] { return state.modelState() == ModelState::ready || state.modelState() == ModelState::downloadFailed; }, 60s));
    EXPECT_EQ(state.modelState(), ModelState::ready);
}

// Loads (and the warm-up inside them) run in the background class of the
// scheduler, so they yield to a dictation and to the rest of the desktop.
TEST_F(TranscriptionServiceTest, TheModelLoadRunsAtBackgroundPriority)
{
    // Start values no scheduler reports, so a factory that never ran fails the checks below.
    std::atomic<int> nice{-100}, policy{-1};
    auto service = std::make_shared<TranscriptionService>(state);
    // Records the calling thread's policy and nice value, then fails, so the load ends in
    // downloadFailed without building an engine.
    service->engineFactory = [&]() -> speech::Outcome<std::unique_ptr<speech::SpeechEngine>> {
        nice = platform::thisThreadNice();
        policy = platform::thisThreadPolicy();
        return speech::makeError("no model in this test");
    };
    TranscriptionService::startModelLoad(service);
    ASSERT_TRUE(testsupport::waitUntil([&] { return state.modelState() == ModelState::downloadFailed; }));
    EXPECT_EQ(policy.load(), SCHED_BATCH);
    // The loading thread runs under SCHED_BATCH with a nice value of at least 10, while the test's
    // own thread stays SCHED_OTHER. The priority change therefore stays on the load's thread.
    EXPECT_GE(nice.load(), 10);
    // The main thread keeps its own priority.
    EXPECT_EQ(platform::thisThreadPolicy(), SCHED_OTHER);
}
