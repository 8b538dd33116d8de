// The speech engine on whisper.cpp: model names, the file check that stands
// between a bad file and whisper.cpp's aborts, download verification, and real
// transcriptions on the random-weight fixture model, each with the wait its
// workers' machine calls for.
#include "BusyCores.h"
#include "FixtureModel.h"

#include <speech/ModelFileCheck.h>
#include <speech/ModelName.h>
#include <speech/ModelSource.h>
#include <speech/WhisperEngine.h>
#include <threads/WorkerWait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <regex>
#include <thread>

using namespace speech;
using ::testing::HasSubstr;

namespace {

// Converts the QTemporaryDir's path for std::filesystem; the folder and its contents go when the
// QTemporaryDir is destroyed.
std::filesystem::path tempDir(QTemporaryDir &dir)
{
    return std::filesystem::path(dir.path().toStdString());
}

// A model hub stand-in that serves one local file under any name.
class FakeSource : public ModelFileSource {
public:
    // The file every download copies and whose size lookUp lists; tests point it elsewhere to
    // serve a file that is not a model.
    std::filesystem::path servedFile = fixture::modelPath();
    std::optional<uint64_t> listedSize; // default: the served file's size
    // Left empty, the looked-up file carries no hash; a value makes the engine compare the
    // downloaded file against it.
    std::optional<std::string> listedSha256;
    bool failLookUp = false;
    // Call counters, so tests can tell that a stored model is used without a lookup or a second
    // download.
    int lookUps = 0;
    int downloads = 0;

    Outcome<RemoteFile> lookUp(const std::string &repository, const std::string &revision,
                               const std::string &fileName) override
    {
        ++lookUps;
        lastRepository = repository;
        lastRevision = revision;
        lastFileName = fileName;
        if (failLookUp)
            return makeError("repository not found");
        RemoteFile file;
        // listedSize overrides the real size: the real size plus one makes a correct copy look
        // wrong.
        file.size = listedSize ? *listedSize : std::filesystem::file_size(servedFile);
        file.sha256 = listedSha256;
        return file;
    }

    // Ignores which file is asked for, copies servedFile over the destination and always reports
    // success.
    Status download(const std::string &, const std::string &, const std::string &,
                    const std::filesystem::path &destination) override
    {
        ++downloads;
        std::filesystem::copy_file(servedFile, destination, std::filesystem::copy_options::overwrite_existing);
        return Done{};
    }

    std::string lastRepository, lastRevision, lastFileName;
};

} // namespace

TEST(SpeechModelName, ResolvesKnownNamesToTheirGgmlFile)
{
    struct Case {
        const char *name;
        const char *file;
        bool english;
    };
    // Known names are openai_dedurev- followed by a size with an optional .en, mapped to
    // ggml-<size>[.en].bin; .en is what marks a model English-only.
    for (const Case &c : {Case{"openai_dedurev-base.en", "ggml-base.en.bin", true},
                          Case{"openai_dedurev-base", "ggml-base.bin", false},
                          Case{"openai_dedurev-large-v3-turbo", "ggml-large-v3-turbo.bin", false},
                          Case{"openai_dedurev-tiny.en", "ggml-tiny.en.bin", true}}) {
        auto spec = resolveModelName(c.name);
        ASSERT_TRUE(spec) << c.name << ": " << spec.error().message;
        EXPECT_EQ(spec.value().fileName, c.file);
        EXPECT_EQ(spec.value().englishOnly, c.english) << c.name;
    }
    // Refused: empty, missing or foreign prefix, empty or unknown size, and a name carrying path
    // components.
    for (const char *bad : {"", "base.en", "openai_dedurev-", "openai_dedurev-huge.en", "openai_whisper-base.en",
                            "openai_dedurev-base.en/../../x"}) {
        auto spec = resolveModelName(bad);
        ASSERT_FALSE(spec) << bad;
        // The error lists the known names, which is checked through one of them.
        EXPECT_THAT(spec.error().message, HasSubstr("openai_dedurev-base.en")) << "lists the known names";
    }
}

TEST(SpeechModelName, DefaultFolderFollowsXdgDataHome)
{
    // The old value is saved and put back at the end; EXPECT does not return early, so the restore
    // runs even when a check fails.
    const std::string saved = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    setenv("XDG_DATA_HOME", "/data/home", 1);
    // An absolute XDG_DATA_HOME gives <base>/huggingface/models, then the repository's path, then
    // the file name.
    EXPECT_EQ(modelFilePath(defaultDownloadBase(), defaultModelRepository, "ggml-base.en.bin"),
              "/data/home/huggingface/models/ggerganov/whisper.cpp/ggml-base.en.bin");
    // A relative value is ignored and the base falls back to ~/.local/share/huggingface/models;
    // HOME is set to itself, or /root when unset, so getenv below cannot return null.
    setenv("XDG_DATA_HOME", "relative/is/ignored", 1);
    setenv("HOME", getenv("HOME") ? getenv("HOME") : "/root", 1);
    EXPECT_EQ(defaultDownloadBase(), std::filesystem::path(getenv("HOME")) / ".local/share/huggingface/models");
    if (saved.empty())
        unsetenv("XDG_DATA_HOME");
    else
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

TEST(SpeechModelFile, FixtureModelPassesTheCheck)
{
    // true asks for an English-only model; the facts are the values the check reads from the
    // fixture's header and token list.
    auto facts = checkModelFile(fixture::modelPath(), true);
    ASSERT_TRUE(facts) << facts.error().message;
    EXPECT_EQ(facts.value().nVocab, 51864);
    EXPECT_EQ(facts.value().nTokens, 50256);
    EXPECT_EQ(facts.value().nAudioCtx, 1500);
    EXPECT_EQ(facts.value().ftype, 1);
}

// Every damaged file fails the check with a precise reason, and loading it
// fails cleanly instead of reaching whisper.cpp (several of these abort the
// process or read out of bounds inside whisper.cpp's own loader).
TEST(SpeechModelFile, DamagedFilesFailTheCheckAndTheLoad)
{
    const std::vector<char> good = fixture::modelBytes();
    // Offset just past the name of the tensor decoder.ln.bias; the last-tensor case cuts the file
    // 16 bytes before that name starts.
    const size_t lastTensorData = fixture::find(good, "decoder.ln.bias") + std::string("decoder.ln.bias").size();
    struct Case {
        const char *label;
        std::function<void(std::vector<char> &)> damage;
        const char *reason;
    };
    // hparamOffset(i) is 4 + 4*i, so hyper-parameter 10 sits at byte 44; as the expected messages
    // show, the int32 eight bytes before a tensor's name is its type and the one four bytes before
    // is its single dimension, 9001 in the weight-type field is reported as quantisation version
    // 9, and the searched five bytes are a length of 1 followed by a space token.
    const std::vector<Case> cases = {
        {"empty file", [](auto &b) { b.clear(); }, "truncated"},
        {"cut inside the header", [](auto &b) { b.resize(10); }, "truncated"},
        {"cut inside the mel filters", [](auto &b) { b.resize(1000); }, "inside the mel filters"},
        {"cut inside the token list", [](auto &b) { b.resize(fixture::kTokenCountOffset + 5000); },
         "inside the token list"},
        {"cut inside tensor data", [&](auto &b) { b.resize(good.size() / 2); }, "truncated"},
        {"last byte missing", [](auto &b) { b.pop_back(); }, "inside the data of the tensor \"decoder.ln.bias\""},
        {"last tensor missing", [&](auto &b) { b.resize(lastTensorData - std::string("decoder.ln.bias").size() - 16); },
         "is incomplete: the tensor \"decoder.ln.bias\""},
        {"wrong magic", [](auto &b) { b[0] = 'x'; }, "not a whisper.cpp ggml model"},
        {"GGUF file", [](auto &b) { std::memcpy(b.data(), "GGUF", 4); }, "GGUF"},
        {"multilingual vocabulary", [](auto &b) { fixture::putInt32(b, fixture::hparamOffset(0), 51865); },
         "not an English-only"},
        {"vocabulary far too small", [](auto &b) { fixture::putInt32(b, fixture::hparamOffset(0), 1000); },
         "not an English-only"},
        {"token list too short", [](auto &b) { fixture::putInt32(b, fixture::kTokenCountOffset, 1000); },
         "token list has 1000 entries"},
        {"token list longer than the vocabulary",
         [](auto &b) { fixture::putInt32(b, fixture::kTokenCountOffset, 60000); }, "token list has 60000"},
        {"unknown weight type (ggml aborts on it)", [](auto &b) { fixture::putInt32(b, fixture::hparamOffset(10), 5); },
         "weight type 5"},
        {"future quantisation version",
         [](auto &b) { fixture::putInt32(b, fixture::hparamOffset(10), 9001); }, "quantisation version 9"},
        {"heads do not divide the width", [](auto &b) { fixture::putInt32(b, fixture::hparamOffset(3), 3); },
         "head counts"},
        {"negative layer count", [](auto &b) { fixture::putInt32(b, fixture::hparamOffset(4), -2); },
         "layers"},
        {"another audio window", [](auto &b) { fixture::putInt32(b, fixture::hparamOffset(1), 3000); },
         "audio context of 3000"},
        {"encoder and decoder widths differ", [](auto &b) { fixture::putInt32(b, fixture::hparamOffset(6), 128); },
         "widths"},
        {"unknown tensor", [&](auto &b) { b[fixture::find(good, "decoder.ln.weight")] = 'X'; },
         "\"Xecoder.ln.weight\", which is not part"},
        {"tensor of the wrong type",
         [&](auto &b) { fixture::putInt32(b, fixture::find(good, "decoder.ln.weight") - 8, 1); },
         "stored as type 1"},
        {"tensor of the wrong shape",
         [&](auto &b) { fixture::putInt32(b, fixture::find(good, "decoder.ln.weight") - 4, 65); }, "has the shape [65]"},
        {"no space token", [&](auto &b) { b[fixture::find(good, std::string("\x01\0\0\0 ", 5)) + 4] = '_'; },
         "lacks the space token"},
        {"huge token length", [](auto &b) { fixture::putInt32(b, fixture::kTokenCountOffset + 4, 1 << 30); },
         "bytes long"},
        {"trailing bytes", [](auto &b) { b.insert(b.end(), 7, '\0'); }, "truncated"},
        {"trailing tensor header", [](auto &b) { b.insert(b.end(), 12, '\0'); }, "malformed tensor header"},
    };

    // One folder serves every case; writeFile truncates, so damaged.bin holds only the current
    // case's bytes.
    QTemporaryDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<char> bytes = good;
        c.damage(bytes);
        const auto path = tempDir(dir) / "damaged.bin";
        fixture::writeFile(path, bytes);

        auto checked = checkModelFile(path, true);
        ASSERT_FALSE(checked);
        EXPECT_THAT(checked.error().message, HasSubstr(c.reason));

        // Loading must fail with the very same message, so load reports the check's result rather
        // than whisper.cpp's.
        auto loaded = WhisperEngine::load(path, true);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().message, checked.error().message);
    }
}

TEST(SpeechModelFile, EnglishModelUnderAMultilingualNameIsRefused)
{
    // false asks for a multilingual model, which the English-only fixture is not; a missing path
    // fails, and a directory fails as not a regular file.
    auto checked = checkModelFile(fixture::modelPath(), false);
    ASSERT_FALSE(checked);
    EXPECT_THAT(checked.error().message, HasSubstr("not a multilingual whisper model"));
    EXPECT_FALSE(checkModelFile("/nonexistent/ggml-base.en.bin", true));
    EXPECT_THAT(checkModelFile("/tmp", true).error().message, HasSubstr("not a regular file"));
}

// ---- the real engine on the fixture model --------------------------------

class WhisperOnFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Loaded once for the whole suite with two threads, since every test here shares s_engine.
        DecodeOptions options;
        options.threads = 2;
        auto loaded = WhisperEngine::load(fixture::modelPath(), true, options);
        ASSERT_TRUE(loaded) << loaded.error().message;
        // release() moves ownership out of the result into the raw pointer that TearDownTestSuite
        // deletes.
        s_engine = std::move(loaded).value().release();
    }
    static void TearDownTestSuite()
    {
        delete s_engine;
        s_engine = nullptr;
    }
    static WhisperEngine *s_engine;
};
WhisperEngine *WhisperOnFixture::s_engine = nullptr;

TEST_F(WhisperOnFixture, TranscribesIntoOneResultOfAllSegments)
{
    ASSERT_TRUE(s_engine->prewarm());
    // 35 s spans two 30 s windows, so the text comes from more than one segment.
    const std::vector<float> clip = fixture::noise(35.0);
    DecodeOptions options = s_engine->options();
    // Caps each window's tokens at 8, which bounds the count checked below.
    options.maxTokens = 8;
    auto results = s_engine->transcribe(clip, options);
    ASSERT_TRUE(results) << results.error().message;
    ASSERT_EQ(results.value().size(), 1u);
    const std::string &text = results.value().front().text;
    // Placeholder tokens are " w<id>" (and one lone space): the joined text is nothing but them.
    EXPECT_TRUE(std::regex_match(text, std::regex("( w[0-9]+| )+"))) << text;
    // Every placeholder token has exactly one w, so counting w counts tokens; more than 8 needs
    // the second window, and each window gives at most 8 + 1, hence the bound of 18.
    const auto tokens = std::count(text.begin(), text.end(), 'w');
    EXPECT_GT(tokens, 8) << "both windows contribute";
    EXPECT_LE(tokens, 2 * (8 + 1)) << "at most the capped tokens of each window";
}

TEST_F(WhisperOnFixture, TooShortOrEmptyAudioGivesAnEmptyResult)
{
    // At 16 kHz, 800 samples are 50 ms; each length gives a single result with empty text rather
    // than an error.
    for (size_t samples : {size_t(0), size_t(1), size_t(800)}) { // 0, 1 sample, 50 ms
        std::vector<float> clip(samples, 0.01f);
        auto results = s_engine->transcribe(clip);
        ASSERT_TRUE(results) << samples;
        ASSERT_EQ(results.value().size(), 1u);
        EXPECT_EQ(results.value().front().text, "") << samples;
    }
}

TEST_F(WhisperOnFixture, EachTranscriptionSetsTheWaitForTheMachineItFinds)
{
    // A transcription beside a machine whose every core is busy waits with the
    // brief spin, whatever the call before it set, and with a thread count
    // asked for as well as with the policy's.
    BusyCores load(threads::machineCpuCounts().logical);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<float> clip = fixture::noise(1.0);
    for (const int count : {2, 0}) {
        DecodeOptions options = s_engine->options();
        options.threads = count;
        options.maxTokens = 2;
        // Setting the long spin before each call shows that the transcription itself lowered it,
        // here below half of the long value.
        threads::setWorkerSpin(threads::longSpinMicroseconds);
        ASSERT_TRUE(s_engine->transcribe(clip, options)) << count << " threads";
        EXPECT_LT(threads::workerSpinMicroseconds(), threads::longSpinMicroseconds / 2) << count << " threads";
    }
    // Put back to the brief spin so later tests do not start from what this one left.
    threads::setWorkerSpin(threads::briefSpinMicroseconds);
}

TEST(WhisperEngineLog, RoutesWhisperLinesAtTheChosenLevel)
{
    struct Case {
        bool verbose;
        LogLevel level;
        bool expectInfo;
    };
    // Verbose at info shows whisper.cpp's n_vocab line; verbose at error filters it out; not
    // verbose sends nothing to the sink at all.
    for (const Case &c : {Case{true, LogLevel::info, true}, Case{true, LogLevel::error, false},
                          Case{false, LogLevel::debug, false}}) {
        std::vector<std::string> lines;
        std::mutex mutex;
        // The sink appends under the mutex, and the checks below read lines under the same lock.
        configureLogging(c.verbose, c.level, [&](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        });
        auto engine = WhisperEngine::load(fixture::modelPath(), true);
        ASSERT_TRUE(engine);
        engine.value().reset();
        std::lock_guard lock(mutex);
        const bool sawVocab = std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
            return l.find("n_vocab") != std::string::npos && l.find("51864") != std::string::npos;
        });
        EXPECT_EQ(sawVocab, c.expectInfo) << "verbose " << c.verbose << " level " << int(c.level);
        // Each call to the sink carries one whole line without its trailing newline.
        for (const std::string &line : lines)
            EXPECT_EQ(line.find('\n'), std::string::npos) << "whole lines without their newline";
        if (!c.verbose) {
            EXPECT_TRUE(lines.empty());
        }
    }
    // Logging is turned off with no sink, since the sink set above refers to lines, a local that
    // no longer exists after the loop.
    configureLogging(false, LogLevel::info, {});
}

// ---- creation from the model name: download, verification, cache --------

class SpeechEngineCreation : public ::testing::Test {
protected:
    void SetUp() override
    {
        // base.en resolves to ggml-base.en.bin; downloads go to the per-test folder, and cached is
        // where createEngine keeps or expects that file.
        settings.modelName = "openai_dedurev-base.en";
        settings.downloadBase = tempDir(dir);
        settings.decode.threads = 2;
        settings.decode.maxTokens = 4;
        cached = modelFilePath(settings.downloadBase, defaultModelRepository, "ggml-base.en.bin");
    }
    QTemporaryDir dir;
    EngineSettings settings;
    std::filesystem::path cached;
    // A fresh source per test, so counters start at zero and listedSize and listedSha256 are
    // empty.
    FakeSource source;
};

TEST_F(SpeechEngineCreation, DownloadsVerifiesLoadsAndLaterUsesTheCache)
{
    // The listed hash is the fixture's own, so verification of the copied file succeeds.
    auto sha = sha256OfFile(fixture::modelPath());
    ASSERT_TRUE(sha);
    source.listedSha256 = sha.value();
    auto engine = createEngine(settings, &source);
    ASSERT_TRUE(engine) << engine.error().message;
    EXPECT_EQ(source.lastRepository, "ggerganov/whisper.cpp");
    EXPECT_EQ(source.lastRevision, "main");
    EXPECT_EQ(source.lastFileName, "ggml-base.en.bin");
    EXPECT_EQ(source.downloads, 1);
    EXPECT_TRUE(std::filesystem::exists(cached));
    auto results = engine.value()->transcribe(fixture::noise(2.0));
    ASSERT_TRUE(results);
    EXPECT_EQ(results.value().size(), 1u);

    // The second creation finds the stored file: neither a download nor a lookup happens, as both
    // counters stay at 1.
    auto again = createEngine(settings, &source);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(source.downloads, 1) << "a stored model is not fetched again";
    EXPECT_EQ(source.lookUps, 1);
}

TEST_F(SpeechEngineCreation, MismatchingDownloadIsDeletedAndFails)
{
    struct Case {
        const char *label;
        std::optional<uint64_t> size;
        std::optional<std::string> sha;
        const char *reason;
    };
    const uint64_t realSize = std::filesystem::file_size(fixture::modelPath());
    // The size case lists one byte too many; the sha case lists a hash of 64 'a' characters while
    // the size falls back to the real one, so only the hash is wrong.
    for (const Case &c : {Case{"size", realSize + 1, std::nullopt, "the hub lists"},
                          Case{"sha", std::nullopt, std::string(64, 'a'), "SHA-256"}}) {
        SCOPED_TRACE(c.label);
        source.listedSize = c.size;
        source.listedSha256 = c.sha;
        auto engine = createEngine(settings, &source);
        ASSERT_FALSE(engine);
        EXPECT_THAT(engine.error().message, HasSubstr(c.reason));
        EXPECT_THAT(engine.error().message, HasSubstr("deleted"));
        EXPECT_FALSE(std::filesystem::exists(cached));
    }
}

TEST_F(SpeechEngineCreation, FailuresWithoutAUsableFileAreClearErrors)
{
    source.failLookUp = true;
    // The lookup's own error is passed through in the message.
    auto engine = createEngine(settings, &source);
    ASSERT_FALSE(engine);
    EXPECT_THAT(engine.error().message, HasSubstr("repository not found"));

    // Without a source the error mentions no model hub; with downloading off and no stored file,
    // creation refuses to download.
    EXPECT_THAT(createEngine(settings, nullptr).error().message, HasSubstr("no model hub"));
    settings.download = false;
    EXPECT_THAT(createEngine(settings, &source).error().message, HasSubstr("downloading is off"));
    // Downloading is still off here, yet the unknown name is what is reported, so the name is
    // resolved before downloading is considered.
    settings.modelName = "openai_dedurev-enormous";
    EXPECT_THAT(createEngine(settings, &source).error().message, HasSubstr("unknown speech model"));
}

TEST_F(SpeechEngineCreation, DamagedStoredModelIsDeletedSoTheNextAttemptDownloads)
{
    std::vector<char> bytes = fixture::modelBytes();
    // A third of the model, stored where the cache is expected, fails the check as truncated.
    bytes.resize(bytes.size() / 3);
    fixture::writeFile(cached, bytes);
    auto engine = createEngine(settings, &source);
    ASSERT_FALSE(engine);
    EXPECT_THAT(engine.error().message, HasSubstr("truncated"));
    EXPECT_FALSE(std::filesystem::exists(cached));
    // The failing attempt only deletes; it does not download in the same call.
    EXPECT_EQ(source.downloads, 0);

    // The next attempt downloads and succeeds, even with no hash listed.
    auto retried = createEngine(settings, &source);
    ASSERT_TRUE(retried) << retried.error().message;
    EXPECT_EQ(source.downloads, 1);
}

// A damaged model the user put in place through a link: the link goes (or,
// for a linked folder, nothing), never the file in the link's target.
TEST_F(SpeechEngineCreation, DamagedModelBehindALinkIsNotDeletedWhereTheLinkPoints)
{
    std::vector<char> bytes = fixture::modelBytes();
    bytes.resize(bytes.size() / 3);
    QTemporaryDir elsewhere;
    const auto target = tempDir(elsewhere) / "mine" / "ggml-base.en.bin";
    fixture::writeFile(target, bytes);

    std::filesystem::create_directories(cached.parent_path());
    // cached is a link to the damaged file outside the cache: the link is removed and the target
    // stays.
    std::filesystem::create_symlink(target, cached);
    auto engine = createEngine(settings, &source);
    ASSERT_FALSE(engine);
    EXPECT_THAT(engine.error().message, HasSubstr("the link to it was removed"));
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_FALSE(std::filesystem::is_symlink(cached));

    // The model's folder itself is a link to the user's folder.
    std::filesystem::remove_all(cached.parent_path());
    std::filesystem::create_symlink(target.parent_path(), cached.parent_path());
    auto again = createEngine(settings, &source);
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error().message, HasSubstr("left in place"));
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_EQ(std::filesystem::file_size(target), bytes.size());
}

// Whatever keeps the engine from being made is said in one line of the
// engine's own log.
TEST_F(SpeechEngineCreation, AFailureIsLoggedInOneLine)
{
    // Verbose is needed for the sink to receive the line; logging is turned off again afterwards,
    // since the sink refers to the local lines.
    settings.verbose = true;
    source.failLookUp = true;
    std::vector<std::string> lines;
    auto engine = createEngine(settings, &source, [&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_FALSE(engine);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "the speech model is not available: " + engine.error().message);
    configureLogging(false, LogLevel::info, {});
}

TEST_F(SpeechEngineCreation, DownloadOfAnotherKindOfFileIsRefused)
{
    QTemporaryDir other;
    const auto junk = tempDir(other) / "junk.bin";
    // 4096 bytes of 'j' are served: the download fails the file check and is not kept in the
    // cache.
    fixture::writeFile(junk, std::vector<char>(4096, 'j'));
    source.servedFile = junk;
    auto engine = createEngine(settings, &source);
    ASSERT_FALSE(engine);
    EXPECT_THAT(engine.error().message, HasSubstr("not a whisper.cpp ggml model"));
    EXPECT_FALSE(std::filesystem::exists(cached));
}

TEST_F(SpeechEngineCreation, WithoutLoadTheFirstTranscriptionLoads)
{
    // The model is stored by hand, so no download is needed; with load off, creation still
    // succeeds and a transcription then works on the engine.
    fixture::writeFile(cached, fixture::modelBytes());
    settings.load = false;
    auto engine = createEngine(settings, &source);
    ASSERT_TRUE(engine) << engine.error().message;
    auto results = engine.value()->transcribe(fixture::noise(1.5));
    ASSERT_TRUE(results) << results.error().message;
    EXPECT_EQ(results.value().size(), 1u);
}
