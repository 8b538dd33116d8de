/*
 * Runs whisper.cpp speech recognition behind the SpeechEngine interface and sends its log output
 * to a sink the caller supplies. createEngine resolves the model name, then finds, or downloads
 * and verifies, the model file and checks it. It returns either a loaded WhisperEngine, prewarmed
 * on request, or a DeferredEngine that loads on its first transcription. Each WhisperEngine lets
 * one transcription at a time use its context and joins all segment texts into a single result. A
 * process-wide stopping flag, set by stopAllWork, is checked before loading and before each
 * transcription, and whisper.cpp polls it through its abort callback so that running work ends
 * early.
 */
#include "speech/WhisperEngine.h"

#include <atomic>

#include "speech/ModelFileCheck.h"
#include "speech/ModelName.h"

#include <whisper.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace speech {

namespace {
// A function-local static that is created on first use; it is atomic so that stopAllWork and
// readers on other threads need no lock.
std::atomic<bool> &stopping()
{
    static std::atomic<bool> flag{false};
    return flag;
}
} // namespace

// Only ever sets the flag; nothing in this file clears it, so once it is set every later non-empty
// transcription fails and createEngine will not load a model.
void stopAllWork()
{
    stopping().store(true);
}

// ---- log routing ----------------------------------------------------------

namespace {

// One shared route, guarded by its mutex: verbose gates all whisper.cpp output, while
// createEngine's failure line only needs a sink.
struct LogRoute {
    std::mutex mutex;
    bool verbose = false;
    LogLevel threshold = LogLevel::info;
    LogSink sink;
};

LogRoute &logRoute()
{
    static LogRoute route;
    return route;
}

// ERROR always passes whatever the threshold, and any level not listed is judged as info; emitLine
// never receives CONT, because logCallback never stores it as pendingLevel.
bool passes(ggml_log_level level, LogLevel threshold)
{
    switch (level) {
    case GGML_LOG_LEVEL_DEBUG:
        return threshold <= LogLevel::debug;
    case GGML_LOG_LEVEL_INFO:
        return threshold <= LogLevel::info;
    case GGML_LOG_LEVEL_WARN:
        return threshold <= LogLevel::warning;
    case GGML_LOG_LEVEL_ERROR:
        return true;
    default:
        return threshold <= LogLevel::info;
    }
}

// The sink is called while the route mutex is held, so a sink must not call configureLogging or
// createEngine, or it would wait on the same lock.
void emitLine(std::string_view line, ggml_log_level level)
{
    if (line.empty())
        return;
    LogRoute &route = logRoute();
    std::lock_guard lock(route.mutex);
    if (route.verbose && route.sink && passes(level, route.threshold))
        route.sink(line);
}

// whisper.cpp hands over pieces of lines (the "continue" level carries on the
// previous piece); they are put together per thread and sent as whole lines.
void logCallback(ggml_log_level level, const char *text, void *)
{
    // Both are thread_local so that pieces logged on different threads never end up in one line.
    thread_local std::string pending;
    thread_local ggml_log_level pendingLevel = GGML_LOG_LEVEL_INFO;
    if (!text)
        return;
    // Trace: INFO "loading" followed by CONT " model\n" emits the single line "loading model" at
    // INFO; a new non-CONT message first flushes any unfinished line.
    if (level != GGML_LOG_LEVEL_CONT) {
        if (!pending.empty()) { // a new message before the last one ended its line
            emitLine(pending, pendingLevel);
            pending.clear();
        }
        pendingLevel = level;
    }
    pending += text;
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
        emitLine(std::string_view(pending).substr(start, nl - start), pendingLevel);
    // After the loop, start points just past the last newline, so only the unfinished tail is kept
    // for the next piece.
    pending.erase(0, start);
}

} // namespace

// Replaces all three settings together under the lock, then installs the callback on every call.
void configureLogging(bool verbose, LogLevel threshold, LogSink sink)
{
    {
        LogRoute &route = logRoute();
        std::lock_guard lock(route.mutex);
        route.verbose = verbose;
        route.threshold = threshold;
        route.sink = std::move(sink);
    }
    // Also replaces whisper.cpp's default, which writes everything to stderr.
    whisper_log_set(&logCallback, nullptr);
}

// ---- the engine -----------------------------------------------------------

namespace {

// Installs the same callback that configureLogging uses, at most once per process; until
// configureLogging turns verbose on and gives a sink, whisper.cpp output is dropped.
void installQuietLogIfUnset()
{
    static std::once_flag once;
    std::call_once(once, [] { whisper_log_set(&logCallback, nullptr); });
}

} // namespace

WhisperEngine::WhisperEngine(whisper_context *context, std::filesystem::path file, bool englishOnly,
                             DecodeOptions options)
    : m_context(context)
    , m_file(std::move(file))
    , m_englishOnly(englishOnly)
    , m_options(options)
{
}

// The engine owns m_context from load onwards and frees it exactly once, here.
WhisperEngine::~WhisperEngine()
{
    whisper_free(m_context);
}

// The file is checked before whisper.cpp reads it, and the GPU is turned off. A null context and a
// thrown exception both become errors, so a returned engine always holds a live context.
Outcome<std::unique_ptr<WhisperEngine>> WhisperEngine::load(const std::filesystem::path &modelFile, bool englishOnly,
                                                            DecodeOptions options)
{
    installQuietLogIfUnset();
    auto checked = checkModelFile(modelFile, englishOnly);
    if (!checked)
        return checked.error();

    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    whisper_context *context = nullptr;
    try {
        context = whisper_init_from_file_with_params(modelFile.c_str(), params);
    } catch (const std::exception &e) {
        return makeError("whisper.cpp could not load the model file " + modelFile.string() + ": " + e.what());
    }
    if (!context)
        return makeError("whisper.cpp could not load the model file " + modelFile.string()
                         + " (its log has the details)");
    return std::unique_ptr<WhisperEngine>(new WhisperEngine(context, modelFile, englishOnly, options));
}

// Runs the full pipeline once on one second of silence (WHISPER_SAMPLE_RATE zero samples), limited
// to one token, with the engine's other options; the text is discarded and only a failure is
// reported.
Status WhisperEngine::prewarm()
{
    const std::vector<float> silence(WHISPER_SAMPLE_RATE, 0.0f); // one second
    DecodeOptions options = m_options;
    options.maxTokens = 1;
    auto result = transcribe(silence, options);
    if (!result)
        return makeError("the prewarm transcription failed: " + result.error().message);
    return Done{};
}

Outcome<std::vector<TranscriptionResult>> WhisperEngine::transcribe(std::span<const float> samples)
{
    return transcribe(samples, m_options);
}

Outcome<std::vector<TranscriptionResult>> WhisperEngine::transcribe(std::span<const float> samples,
                                                                    const DecodeOptions &options)
{
    // whisper_full takes an int sample count, so longer input is refused here instead of
    // overflowing the cast below.
    if (samples.size() > size_t(INT_MAX))
        return makeError("the recording is too long to transcribe in one piece");

    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    // Negative option values are clamped to 0, so they never reach whisper.cpp.
    params.audio_ctx = std::max(0, options.audioContext);
    params.max_tokens = std::max(0, options.maxTokens);
    params.no_timestamps = true;
    params.no_context = true;
    params.single_segment = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.print_special = false;
    params.temperature = 0.0f;
    params.temperature_inc = 0.0f; // plain greedy: no sampling fallbacks
    // English-only models are told the language; the others use "auto".
    params.language = m_englishOnly ? "en" : "auto";
    params.detect_language = false;
    // Checked between the engine's steps: a program on its way out stops a
    // transcription instead of running it into ggml's teardown.
    // The same hook follows the machine's load while the call runs.
    params.abort_callback = [](void *) {
        threads::recheckEngineCall();
        return stopping().load();
    };

    // Empty input returns one empty result without taking the lock, checking the stopping flag or
    // calling whisper.cpp.
    if (samples.empty())
        return std::vector<TranscriptionResult>{TranscriptionResult{}};

    // m_context holds the state of the decode in progress, so calls on one engine run one at a
    // time.
    std::lock_guard lock(m_mutex);
    // The flag is checked after the lock is taken, so a call that waited behind another still sees
    // a stop that was set meanwhile.
    if (stopping())
        return makeError("the speech engine is stopping");
    // Read the machine once this call has the engine: its thread count and
    // how its workers wait.
    const threads::EngineCall call(threads::Workload::wholeWindows, options.threads);
    params.n_threads = call.threads();
    TranscriptionResult result;
    // whisper.cpp is C++ behind a C interface and may throw through it.
    try {
        const int rc = whisper_full(m_context, params, samples.data(), int(samples.size()));
        if (rc != 0)
            return makeError("whisper.cpp failed to transcribe the recording (code " + std::to_string(rc) + ")");
        // Segment texts are joined with nothing between them, and a null segment text is skipped.
        const int segments = whisper_full_n_segments(m_context);
        for (int i = 0; i < segments; ++i) {
            if (const char *text = whisper_full_get_segment_text(m_context, i))
                result.text += text;
        }
    } catch (const std::exception &e) {
        return makeError(std::string("whisper.cpp failed to transcribe the recording: ") + e.what());
    } catch (...) {
        return makeError("whisper.cpp failed to transcribe the recording");
    }
    // A successful call always returns exactly one result.
    return std::vector<TranscriptionResult>{std::move(result)};
}

// ---- creation from a model name ------------------------------------------

namespace {

// The engine for load = false: the model is loaded by the first transcription.
class DeferredEngine final : public SpeechEngine {
public:
    DeferredEngine(std::filesystem::path file, bool englishOnly, DecodeOptions options)
        : m_file(std::move(file))
        , m_englishOnly(englishOnly)
        , m_options(options)
    {
    }

    // The first call loads under the mutex, so callers that arrive together load only once. A
    // failed load leaves m_engine empty, and the next call tries again.
    Outcome<std::vector<TranscriptionResult>> transcribe(std::span<const float> samples) override
    {
        std::lock_guard lock(m_mutex);
        if (!m_engine) {
            auto loaded = WhisperEngine::load(m_file, m_englishOnly, m_options);
            if (!loaded)
                return loaded.error();
            m_engine = std::move(loaded).value();
        }
        return m_engine->transcribe(samples);
    }

private:
    std::mutex m_mutex;
    std::filesystem::path m_file;
    bool m_englishOnly;
    DecodeOptions m_options;
    std::unique_ptr<WhisperEngine> m_engine;
};

// Deletes a stored model that failed its check, so the next attempt fetches a
// good one, and says what was done. A file reached through a linked folder
// lives somewhere the user chose: it is left alone (only a link itself is
// removed, never what it points to).
std::string discardDamaged(const std::filesystem::path &file)
{
    std::error_code ec;
    if (std::filesystem::is_symlink(file, ec)) {
        std::filesystem::remove(file, ec);
        return "the link to it was removed (the file it points to was left alone) and the model will be downloaded "
               "again on the next attempt";
    }
    // canonical resolves every link. When the result differs from the normalised absolute path,
    // some folder above the file is a link: for example, models/x linked to /data/x makes
    // models/x/ggml.bin resolve to /data/x/ggml.bin.
    const auto real = std::filesystem::canonical(file, ec);
    if (ec || real != std::filesystem::absolute(file).lexically_normal())
        return "it is reached through a linked folder, so it was left in place: replace or remove " + real.string();
    std::filesystem::remove(file, ec);
    return "it was deleted and will be downloaded again on the next attempt";
}

// Declared here so that createEngine can call it before its definition below.
Outcome<std::unique_ptr<SpeechEngine>> createEngineUnlogged(const EngineSettings &settings, ModelFileSource *source);

} // namespace

// Logging is configured first, so whisper.cpp output during this load already reaches the new
// sink; the failure line is sent whenever a sink exists, even with verbose off.
Outcome<std::unique_ptr<SpeechEngine>> createEngine(const EngineSettings &settings, ModelFileSource *source,
                                                    LogSink sink)
{
    configureLogging(settings.verbose, settings.logLevel, std::move(sink));
    auto created = createEngineUnlogged(settings, source);
    if (!created) {
        // One line on why there is no engine: the caller keeps only the fact.
        // The message names files and repositories, never a token.
        LogRoute &route = logRoute();
        std::lock_guard lock(route.mutex);
        if (route.sink)
            route.sink("the speech model is not available: " + created.error().message);
    }
    return created;
}

namespace {

Outcome<std::unique_ptr<SpeechEngine>> createEngineUnlogged(const EngineSettings &settings, ModelFileSource *source)
{

    auto spec = resolveModelName(settings.modelName);
    if (!spec)
        return spec.error();
    // Empty settings fall back to the built-in repository and the default download folder.
    const std::string repository =
        settings.modelRepository.empty() ? std::string(defaultModelRepository) : settings.modelRepository;
    const std::filesystem::path base = settings.downloadBase.empty() ? defaultDownloadBase() : settings.downloadBase;
    const std::filesystem::path file = modelFilePath(base, repository, spec.value().fileName);
    const bool englishOnly = spec.value().englishOnly;

    std::error_code ec;
    // An error while testing existence counts as "not on disk". A stored file is checked but never
    // downloaded again; if it is damaged, this call fails, and discardDamaged sets up a fresh
    // fetch on the next call.
    if (std::filesystem::exists(file, ec)) {
        if (auto checked = checkModelFile(file, englishOnly); !checked)
            return makeError("the stored speech model " + file.string() + " is unusable (" + checked.error().message
                             + "); " + discardDamaged(file));
    } else if (!settings.download) {
        return makeError("the speech model " + file.string() + " is not on disk and downloading is off");
    } else if (!source) {
        return makeError("the speech model " + file.string() + " is not on disk and no model hub is available");
    } else {
        // Downloads always use defaultModelRevision; no setting changes it.
        auto fetched = downloadVerified(*source, repository, std::string(defaultModelRevision), spec.value().fileName,
                                        file);
        if (!fetched)
            return fetched.error();
        // A matching size and digest do not prove that the file passes checkModelFile, so the new
        // file is checked again and removed if it fails.
        if (auto checked = checkModelFile(file, englishOnly); !checked) {
            std::filesystem::remove(file, ec);
            return makeError("the downloaded speech model is unusable (" + checked.error().message
                             + "); it was deleted");
        }
    }

    // With load off, nothing is loaded here, the stopping flag is not checked and the prewarm
    // setting is ignored.
    if (!settings.load)
        return std::unique_ptr<SpeechEngine>(new DeferredEngine(file, englishOnly, settings.decode));

    if (stopping())
        return makeError("the speech engine is stopping");
    auto engine = WhisperEngine::load(file, englishOnly, settings.decode);
    if (!engine)
        return engine.error();
    // Prewarm is skipped if a stop arrived during loading; if prewarm fails, the loaded engine is
    // dropped and its context freed.
    if (settings.prewarm && !stopping()) {
        if (auto warmed = engine.value()->prewarm(); !warmed)
            return warmed.error();
    }
    return std::unique_ptr<SpeechEngine>(std::move(engine).value());
}

} // namespace

} // namespace speech
