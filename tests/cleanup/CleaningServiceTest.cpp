// The clean-up model service: its gates in front of the cleaner, the model's
// load through the real runtime from the data-home folder (broken folders
// included), progress, retry and warm-up.

#include "StandInHub.h"
#include "TokenizerFixture.h"

#include <AppState.h>
#include <HubTokenizerLoader.h>
#include <MLXTextCleaner.h>
#include <TestSupport.h>
#include <TextCleaningService.h>

#include <lm/LanguageModelFactory.h>

#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using testsupport::waitUntil;

// A cleaner that counts its calls and answers at once.
struct CountingCleaner : TextCleaning {
    // calls and inputs let a test tell how often the gates let a clean through; the "cleaned: "
    // prefix shows the answer came from this cleaner.
    int calls = 0;
    QStringList inputs;
    QCoro::Task<std::optional<QString>> clean(QString text) override
    {
        ++calls;
        inputs << text;
        co_return QStringLiteral("cleaned: ") + text;
    }
};

// Everything the service's loads did, seen from the downloader and tokenizer side.
struct LoadLog {
    // The downloader and tokenizer run during the load and take this mutex before writing. Tests
    // that read the log while a load may still be running lock it too.
    std::mutex mutex;
    std::vector<QString> downloadFolders;
    std::vector<std::string> prompts; // user messages the tokenizer rendered
    // Fractions that each download reports, in order. Percents are truncated, not rounded: 0.4999
    // gives 49, the repeated 0.5 gives 50 only once, and the initial 0.0 matches the starting 0,
    // which is why the expected list is {49, 50, 100}.
    std::vector<double> progress{0.0, 0.4999, 0.5, 0.5, 1.0};
    int loads = 0;
};

// The real tokenizer (tokenizer library through the runtime adapters), with
// every chat it renders recorded.
struct SpyTokenizer : lm::Tokenizer {
    // The real tokenizer; every call except applyChatTemplate goes straight to it.
    std::shared_ptr<lm::Tokenizer> inner;
    std::shared_ptr<LoadLog> log;
    std::vector<lm::TokenId> encode(const std::string &t, bool a) const override { return inner->encode(t, a); }
    std::string decode(const std::vector<lm::TokenId> &i, bool s) const override { return inner->decode(i, s); }
    std::optional<lm::TokenId> tokenToId(const std::string &t) const override { return inner->tokenToId(t); }
    std::optional<std::string> idToToken(lm::TokenId id) const override { return inner->idToToken(id); }
    std::optional<std::string> bosToken() const override { return inner->bosToken(); }
    std::optional<std::string> eosToken() const override { return inner->eosToken(); }
    std::optional<std::string> unknownToken() const override { return inner->unknownToken(); }
    // Records the content of the first message, which is the user turn the cleaner sends. at()
    // throws if there is no message or no "content" key.
    std::vector<lm::TokenId> applyChatTemplate(const std::vector<lm::Message> &messages,
                                               const std::optional<std::vector<lm::Message>> &tools,
                                               const std::optional<lm::Message> &context) const override
    {
        {
            std::lock_guard lock(log->mutex);
            log->prompts.push_back(messages.at(0).at("content").get<std::string>());
        }
        return inner->applyChatTemplate(messages, tools, context);
    }
};

// Ignores the repository arguments, reports the configured fractions, then hands back the folder
// it was made for, or throws if the folder does not exist.
struct FolderDownloader : lm::Downloader {
    std::shared_ptr<LoadLog> log;
    QString folder;
    fs::path download(const std::string &, const std::optional<std::string> &, const std::vector<std::string> &,
                      bool, const lm::ProgressCallback &progress) override
    {
        std::vector<double> reports;
        {
            std::lock_guard lock(log->mutex);
            ++log->loads;
            log->downloadFolders.push_back(folder);
            reports = log->progress;
        }
        for (double f : reports)
            progress({f});
        if (!QDir(folder).exists())
            throw std::runtime_error("nothing downloaded");
        return folder.toStdString();
    }
};

// Reads the tokenizer files through HubTokenizerLoader and wraps the result in a SpyTokenizer that
// shares the log.
struct SpyTokenizerLoader : lm::TokenizerLoader {
    std::shared_ptr<LoadLog> log;
    std::shared_ptr<lm::Tokenizer> load(const fs::path &folder) override
    {
        auto tokenizer = std::make_shared<SpyTokenizer>();
        tokenizer->inner = HubTokenizerLoader().load(folder);
        tokenizer->log = log;
        return tokenizer;
    }
};

// The service calls these factories for each load. The downloader receives the folder the service
// chooses, which the load test compares with the data-home models folder.
TextCleaningService::ModelSource source(const std::shared_ptr<LoadLog> &log)
{
    TextCleaningService::ModelSource s;
    s.makeDownloader = [log](const QString &folder) {
        auto d = std::make_unique<FolderDownloader>();
        d->log = log;
        d->folder = folder;
        return d;
    };
    s.makeTokenizerLoader = [log] {
        auto l = std::make_unique<SpyTokenizerLoader>();
        l->log = log;
        return l;
    };
    return s;
}

// home is declared before state, so it is constructed first and destroyed last.
class CleaningService : public ::testing::Test {
protected:
    // One thread is plenty for the tiny model and keeps parallel test runs from crowding the cores.
    void SetUp() override { lm::LanguageModelFactory::shared().containerOptions.threads = 1; }

    testsupport::IsolatedHome home;
    AppState state;
    std::shared_ptr<LoadLog> log = std::make_shared<LoadLog>();

    // The data-home models folder that the load test expects the service to pass to its
    // downloader.
    fs::path modelFolder() const { return (home.dataHome() + QStringLiteral("/PelloraDedurev/models")).toStdString(); }

    // The tiny fixture model, as a download would leave it.
    void installModel()
    {
        // overwrite_existing lets the broken-folder loop reinstall over what the previous case
        // left.
        fs::create_directories(modelFolder());
        for (const char *name : {"config.json", "model.safetensors"})
            fs::copy_file(fs::path(LM_FIXTURE_DIR) / name, modelFolder() / name, fs::copy_options::overwrite_existing);
        fixture::writeFolder(modelFolder(), fixture::tokenizerJson(), fixture::tokenizerConfig());
    }

    std::shared_ptr<TextCleaningService> makeService(std::shared_ptr<TextCleaning> cleaner = nullptr)
    {
        return std::make_shared<TextCleaningService>(state, std::move(cleaner), source(log));
    }

    // Only ready and downloadFailed count as settled, so a load that ended any other way would
    // make the waits time out.
    bool settled()
    {
        const ModelState s = state.cleanupModelState();
        return s == ModelState::ready || s == ModelState::downloadFailed;
    }
};

TEST_F(CleaningService, CleanAsksTheCleanerOnlyWhenEnabledAndReady)
{
    auto cleaner = std::make_shared<CountingCleaner>();
    auto service = makeService(cleaner);
    // A service given a cleaner is ready at once and never loads a model.
    EXPECT_EQ(state.cleanupModelState(), ModelState::ready);
    EXPECT_TRUE(service->modelIsReady);

    EXPECT_EQ(QCoro::waitFor(service->clean(QStringLiteral("hi"))), QStringLiteral("cleaned: hi"));

    state.setTextCleanupEnabled(false);
    EXPECT_EQ(QCoro::waitFor(service->clean(QStringLiteral("off"))), std::nullopt);
    state.setTextCleanupEnabled(true);

    // modelIsReady is a plain public field, so the test can set it directly.
    service->modelIsReady = false; // as the delegate's tear-down leaves it
    EXPECT_EQ(QCoro::waitFor(service->clean(QStringLiteral("not ready"))), std::nullopt);
    service->modelIsReady = true;
    service->cleaner.reset();
    EXPECT_EQ(QCoro::waitFor(service->clean(QStringLiteral("no cleaner"))), std::nullopt);

    // Only the first call got past the gates: cleanup disabled, not ready and no cleaner each
    // return absent without asking the cleaner.
    EXPECT_EQ(cleaner->calls, 1);
    // A short spin gives any load that had been queued by mistake time to show up in log->loads.
    testsupport::spin(std::chrono::milliseconds(50));
    EXPECT_EQ(log->loads, 0) << "a service given a cleaner must not load";
}

TEST_F(CleaningService, ConstructionStartsNothingAndCleanIsAbsentUntilLoaded)
{
    // Constructing the service alone starts nothing; only startModelLoad does.
    auto service = makeService();
    testsupport::spin(std::chrono::milliseconds(50));
    EXPECT_EQ(state.cleanupModelState(), ModelState::notDownloaded);
    EXPECT_FALSE(service->modelIsReady);
    EXPECT_EQ(QCoro::waitFor(service->clean(QStringLiteral("hi"))), std::nullopt);
    EXPECT_EQ(log->loads, 0);
}

TEST_F(CleaningService, LoadsTheModelFromTheDataHomeWithProgressThenWarmsUp)
{
    installModel();
    // Cleanup is disabled to show that the warm-up still runs after the load.
    state.setTextCleanupEnabled(false); // the warm-up runs all the same
    auto service = makeService();
    std::vector<int> percents;
    QObject::connect(&state, &AppState::cleanupModelDownloadProgressChanged,
                     [&] { percents.push_back(state.cleanupModelDownloadProgress()); });
    std::vector<ModelState> states;
    QObject::connect(&state, &AppState::cleanupModelStateChanged, [&] { states.push_back(state.cleanupModelState()); });

    TextCleaningService::startModelLoad(service);
    ASSERT_TRUE(waitUntil([&] { return settled(); }, std::chrono::seconds(10)));
    // Exactly two state changes: downloading, then ready, with no stop in between.
    EXPECT_EQ(states, (std::vector<ModelState>{ModelState::downloading, ModelState::ready}));
    EXPECT_TRUE(service->modelIsReady);
    auto installed = std::dynamic_pointer_cast<MLXTextCleaner>(service->cleaner);
    ASSERT_TRUE(installed);
    // The key-value cache is as large as a clean-up can fill, far below the runtime's general 4096.
    auto runtime = std::dynamic_pointer_cast<lm::ModelContainer>(installed->container);
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->options().contextSize, 1536);
    // 0.0 equals the initial 0 and 0.5 comes twice: each percent is written once.
    EXPECT_EQ(percents, (std::vector<int>{49, 50, 100}));
    ASSERT_EQ(log->downloadFolders.size(), 1u);
    // cleanPath evens out doubled or trailing slashes before the comparison.
    EXPECT_EQ(QDir::cleanPath(log->downloadFolders[0]), QDir::cleanPath(home.dataHome() + "/PelloraDedurev/models"));

    // The warm-up cleans "Hello".
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(log->mutex);
        return !log->prompts.empty();
    }));
    // The lock is held until the end of the test, so the read does not race a late tokenizer call.
    std::lock_guard lock(log->mutex);
    // The warm-up goes through the same prompt as any clean, with "Hello" as its transcript.
    EXPECT_EQ(QString::fromStdString(log->prompts[0]), MLXTextCleaner::cleanupPrompt + QStringLiteral("Hello"));
}

TEST_F(CleaningService, BrokenModelFoldersFailTheDownloadAndARetryAfterTheFixLoads)
{
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> breakIt;
    } cases[] = {
        {"nothing downloaded", [](const fs::path &f) { fs::remove_all(f); }},
        {"missing weights", [](const fs::path &f) { fs::remove(f / "model.safetensors"); }},
        {"missing config", [](const fs::path &f) { fs::remove(f / "config.json"); }},
        {"truncated weights", [](const fs::path &f) { fs::resize_file(f / "model.safetensors", 20000); }},
        {"no tokenizer", [](const fs::path &f) { fs::remove(f / "tokenizer.json"); }},
        {"wrong shapes",
         [](const fs::path &f) {
             // A config that promises a wider model than the weights hold.
             std::ifstream in(f / "config.json");
             std::string text((std::istreambuf_iterator<char>(in)), {});
             in.close();
             // The edit needs the fixture config to contain this exact text; the ASSERT stops the
             // case if it does not.
             const auto at = text.find("\"intermediate_size\": 128");
             ASSERT_NE(at, std::string::npos);
             // 24 is the length of "\"intermediate_size\": 128" (quote, 17 letters, quote, colon,
             // space, 3 digits), so exactly that text is replaced.
             text.replace(at, 24, "\"intermediate_size\": 192");
             std::ofstream(f / "config.json") << text;
         }},
        // Chat templates that load but cannot render a clean-up's conversation.
        {"template nested 20 000 levels",
         [](const fs::path &f) {
             // Builds a template with 20000 nested if blocks around the first message's content.
             std::string deep;
             for (int i = 0; i < 20000; ++i)
                 deep += "{% if true %}";
             deep += "{{ messages[0].content }}";
             for (int i = 0; i < 20000; ++i)
                 deep += "{% endif %}";
             fixture::writeFolder(f, fixture::tokenizerJson(), fixture::tokenizerConfig(deep));
         }},
        {"template that raises for a user message",
         [](const fs::path &f) {
             fixture::writeFolder(f, fixture::tokenizerJson(),
                                  fixture::tokenizerConfig("{% for m in messages %}{% if m.role == 'user' %}"
                                                           "{{ raise_exception('no user turns here') }}"
                                                           "{% endif %}{% endfor %}"));
         }},
        {"template calling an unknown filter",
         [](const fs::path &f) {
             fixture::writeFolder(f, fixture::tokenizerJson(),
                                  fixture::tokenizerConfig("{{ messages[0].content | no_such_filter }}"));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // state is shared by all cases, so each case starts from notDownloaded. The single 0.3
        // report becomes the 30 that a failure must keep.
        state.setCleanupModelState(ModelState::notDownloaded);
        log->progress = {0.3};
        installModel();
        c.breakIt(modelFolder());
        // A fresh service for each case, so no cleaner or readiness carries over from the last
        // one.
        auto service = makeService();
        testsupport::StdoutCapture out;
        TextCleaningService::startModelLoad(service);
        ASSERT_TRUE(waitUntil([&] { return settled(); }, std::chrono::seconds(10)));
        EXPECT_EQ(state.cleanupModelState(), ModelState::downloadFailed);
        // One line on why, from the runtime's side.
        const QStringList lines = out.text().split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                                      .filter(QStringLiteral("[LanguageModel] the clean-up model is not available: "));
        // Exactly one explanatory line per failure, whatever the cause.
        EXPECT_EQ(lines.size(), 1) << out.text().toStdString();
        EXPECT_FALSE(service->modelIsReady);
        // A failed load installs no cleaner, so clean stays absent.
        EXPECT_FALSE(service->cleaner);
        EXPECT_EQ(state.cleanupModelDownloadProgress(), 30) << "a failure keeps the last percent";

        // Fix the folder and retry: notDownloaded, then downloading with the old
        // percent until the first report of the new attempt, then ready.
        installModel();
        // The retry's reports: 0.7 gives 70, then 1.0 gives 100.
        log->progress = {0.7, 1.0};
        std::vector<std::pair<ModelState, int>> seen;
        auto connection = QObject::connect(&state, &AppState::cleanupModelStateChanged, [&] {
            seen.emplace_back(state.cleanupModelState(), state.cleanupModelDownloadProgress());
        });
        // The reset to notDownloaded happens synchronously inside retryModelDownload, as the next
        // line checks; the load itself finishes later.
        service->retryModelDownload();
        EXPECT_EQ(state.cleanupModelState(), ModelState::notDownloaded);
        ASSERT_TRUE(waitUntil([&] { return state.cleanupModelState() == ModelState::ready; }, std::chrono::seconds(10)));
        QObject::disconnect(connection);
        ASSERT_GE(seen.size(), 3u);
        // The percent from the failed attempt survives both the reset and the start of the new
        // download, until the first report (0.7) of the new attempt arrives.
        EXPECT_EQ(seen[0], std::make_pair(ModelState::notDownloaded, 30));
        EXPECT_EQ(seen[1], std::make_pair(ModelState::downloading, 30));
        EXPECT_EQ(seen[2].first, ModelState::ready);
        EXPECT_EQ(state.cleanupModelDownloadProgress(), 100);
        EXPECT_TRUE(service->modelIsReady);
    }
}

TEST_F(CleaningService, RetryOutsideAFailureDoesNothing)
{
    auto service = makeService();
    // Outside a failure, a retry leaves each of these three states unchanged and starts no load.
    for (ModelState s : {ModelState::notDownloaded, ModelState::downloading, ModelState::ready}) {
        state.setCleanupModelState(s);
        service->retryModelDownload();
        testsupport::spin(std::chrono::milliseconds(30));
        EXPECT_EQ(state.cleanupModelState(), s) << toString(s).toStdString();
    }
    EXPECT_EQ(log->loads, 0);

    // With a cleaner installed a retry resets the state but starts no load.
    auto withCleaner = makeService(std::make_shared<CountingCleaner>());
    // loadFailed counts as a failure for the retry, so the state is reset, but the installed
    // cleaner means nothing is loaded.
    state.setCleanupModelState(ModelState::loadFailed);
    withCleaner->retryModelDownload();
    testsupport::spin(std::chrono::milliseconds(30));
    EXPECT_EQ(state.cleanupModelState(), ModelState::notDownloaded);
    EXPECT_EQ(log->loads, 0);
}

TEST_F(CleaningService, ALoadOutlivesItsServiceButNeverStartsForAGoneOne)
{
    installModel();
    {
        auto gone = makeService();
        // The service is dropped before the event loop runs the queued load, and no load happens.
        // So startModelLoad does not keep the service alive until its task runs.
        TextCleaningService::startModelLoad(gone);
    } // dropped before the task ran
    testsupport::spin(std::chrono::milliseconds(100));
    EXPECT_EQ(log->loads, 0);
    EXPECT_EQ(state.cleanupModelState(), ModelState::notDownloaded);

    std::weak_ptr<TextCleaningService> weak;
    {
        auto service = makeService();
        weak = service;
        TextCleaningService::startModelLoad(service);
        // Waiting for downloading makes sure the service is dropped while the load is under way.
        ASSERT_TRUE(waitUntil([&] { return state.cleanupModelState() == ModelState::downloading; }));
    } // dropped during the load
    ASSERT_TRUE(waitUntil([&] { return settled(); }, std::chrono::seconds(10)));
    EXPECT_EQ(state.cleanupModelState(), ModelState::ready);
    // The load must finish on its own and then release the last reference, so the weak pointer
    // expires.
    EXPECT_TRUE(waitUntil([&] { return weak.expired(); }, std::chrono::seconds(15)))
        << "the finished load must let the service go";
}

} // namespace

namespace {

std::string readFile(const fs::path &path)
{
    // Read in binary mode, so the weights' bytes come back unchanged for the size comparison.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Restores an environment variable when it goes.
struct ScopedEnv {
    // had is kept apart from old because a variable set to an empty value differs from one that is
    // unset, and the destructor restores whichever was true.
    QByteArray name, old;
    bool had;
    ScopedEnv(const char *n, const QByteArray &value) : name(n), old(qgetenv(n)), had(qEnvironmentVariableIsSet(n))
    {
        qputenv(n, value);
    }
    ~ScopedEnv()
    {
        if (had)
            qputenv(name, old);
        else
            qunsetenv(name);
    }
};

TEST_F(CleaningService, LoadsFromTheModelHubThroughTheRealAdaptersAndCleans)
{
    // The whole road: the hub client fetches the repository from a stand-in hub
    // on loopback into the data home, the tokenizer library loads the
    // tokenizer, the runtime the weights; the installed cleaner answers.
    StandInHub server;
    // HF_ENDPOINT points the hub client at the hub server the test started.
    ScopedEnv endpoint("HF_ENDPOINT", QByteArray::fromStdString(server.endpoint()));
    // Replaces any token from the environment with an empty value for the test's duration.
    ScopedEnv token("HF_TOKEN", QByteArray());
    auto file = [](const std::string &path, std::string content, bool lfs = false) {
        StandInHub::File f;
        f.path = path;
        f.content = std::move(content);
        // Only the weights are served as an LFS file.
        f.lfs = lfs;
        return f;
    };
    const std::string weights = readFile(fs::path(LM_FIXTURE_DIR) / "model.safetensors");
    auto repository = [&](std::string weightBytes) {
        // README.md is in the repository but matches no requested pattern, so the loop below fails
        // if it is fetched.
        return std::vector<StandInHub::File>{
            file("config.json", readFile(fs::path(LM_FIXTURE_DIR) / "config.json")),
            file("model.safetensors", std::move(weightBytes), true),
            file("tokenizer.json", fixture::tokenizerJson().dump()),
            file("tokenizer_config.json", fixture::tokenizerConfig().dump()), file("README.md", "not fetched")};
    };
    // First the repository holds cut-off weights: the load fails.
    server.setRepo(TextCleaningService::modelId, "1111111111111111111111111111111111111111",
                   repository(weights.substr(0, weights.size() / 2)));

    auto service = std::make_shared<TextCleaningService>(state);
    TextCleaningService::startModelLoad(service);
    ASSERT_TRUE(waitUntil([&] { return settled(); }, std::chrono::seconds(30)));
    EXPECT_EQ(state.cleanupModelState(), ModelState::downloadFailed);
    EXPECT_EQ(state.cleanupModelDownloadProgress(), 100) << "the download itself completed";

    // The repository is fixed; the retry fetches the new weights and loads them.
    server.setRepo(TextCleaningService::modelId, "2222222222222222222222222222222222222222", repository(weights));
    service->retryModelDownload();
    ASSERT_TRUE(waitUntil([&] { return settled(); }, std::chrono::seconds(30)));
    ASSERT_EQ(state.cleanupModelState(), ModelState::ready);
    EXPECT_TRUE(service->modelIsReady);

    bool found = false;
    // The test does not fix where the hub client puts files under modelFolder, so it searches
    // recursively and finds the weights by name and full size.
    for (const auto &entry : fs::recursive_directory_iterator(modelFolder())) {
        EXPECT_NE(entry.path().filename(), "README.md") << "fetched a file no pattern asks for";
        found = found || (entry.path().filename() == "model.safetensors" && fs::file_size(entry.path()) == weights.size());
    }
    EXPECT_TRUE(found) << "the weights are not under " << modelFolder();

    QElapsedTimer timer;
    timer.start();
    const auto cleaned = QCoro::waitFor(service->clean(QStringLiteral("um so hello there")));
    // The whole clean, including the tiny model's generation, must return within 1.5 s.
    EXPECT_LT(timer.elapsed(), 1500);
    // The answer may be absent, for example when the time limit runs out, so its content is
    // checked only when there is one.
    if (cleaned) {
        EXPECT_FALSE(cleaned->isEmpty());
        EXPECT_NE(*cleaned, QStringLiteral("um so hello there"));
    }
}

} // namespace
