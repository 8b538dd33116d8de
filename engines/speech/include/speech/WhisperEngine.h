#pragma once

#include "speech/ModelSource.h"
#include "speech/Outcome.h"
#include "speech/SpeechEngine.h"

#include <threads/ThreadPolicy.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

struct whisper_context;

namespace speech {

struct DecodeOptions {
    // 0: the engines' shared policy for a whole window's products
    // (threads::startEngineCall(threads::Workload::wholeWindows), which also
    // sets how the workers wait in that call).
    int threads = 0;
    // Encoder window in frames of 20 ms; 0 keeps the model's full 30 s window.
    // A window cut to the clip is faster but costs accuracy on real speech.
    int audioContext = 0;
    // Caps the tokens of each 30 s window: whisper.cpp ends a window once it
    // holds more than this many (so at most maxTokens + 1). 0 = only the
    // model's own limit.
    int maxTokens = 0;
};

// The whisper.cpp engine: greedy decoding at temperature 0 without sampling
// fallbacks, no timestamps, English for English-only models, and the text of
// all segments joined into one result.
class WhisperEngine final : public SpeechEngine {
public:
    // Checks the file (checkModelFile) and loads it.
    static Outcome<std::unique_ptr<WhisperEngine>> load(const std::filesystem::path &modelFile, bool englishOnly,
                                                        DecodeOptions options = {});
    ~WhisperEngine() override;

    WhisperEngine(const WhisperEngine &) = delete;
    WhisperEngine &operator=(const WhisperEngine &) = delete;

    // One short transcription of silence, so the first dictation does not pay
    // for the first-use costs of the compute buffers and the weights' pages.
    Status prewarm();

    Outcome<std::vector<TranscriptionResult>> transcribe(std::span<const float> samples) override;
    Outcome<std::vector<TranscriptionResult>> transcribe(std::span<const float> samples, const DecodeOptions &options);

    const DecodeOptions &options() const { return m_options; }
    const std::filesystem::path &modelFile() const { return m_file; }

private:
    WhisperEngine(whisper_context *context, std::filesystem::path file, bool englishOnly, DecodeOptions options);

    std::mutex m_mutex; // whisper.cpp contexts are not reentrant
    whisper_context *m_context;
    std::filesystem::path m_file;
    bool m_englishOnly;
    DecodeOptions m_options;
};

enum class LogLevel { debug, info, warning, error };

// Receives whole lines of the engine's log (no trailing newline), from any thread.
using LogSink = std::function<void(std::string_view line)>;

// Sends whisper.cpp's (and its ggml's) log lines at `threshold` and above to
// `sink`; with `verbose` off, or without a sink, they are dropped. The setting
// is process-wide: whisper.cpp keeps one log callback for the process and
// hands it to ggml as well.
void configureLogging(bool verbose, LogLevel threshold, LogSink sink);

struct EngineSettings {
    std::string modelName;           // "openai_dedurev-base.en"
    bool verbose = false;            // route whisper.cpp's log to the sink
    LogLevel logLevel = LogLevel::info;
    bool prewarm = true;
    bool load = true;                // false: the model is loaded by the first transcription
    bool download = true;            // fetch the model when it is not on disk
    std::filesystem::path downloadBase; // empty: defaultDownloadBase()
    std::string modelRepository;     // empty: defaultModelRepository
    DecodeOptions decode;
};

// Resolves the model name, makes sure its file is on disk (downloading it
// through `source` when allowed and missing), checks it, loads and prewarms
// it. Blocks; run it off the main thread. A cached file that fails the check
// is deleted, so that the next attempt downloads it again.
Outcome<std::unique_ptr<SpeechEngine>> createEngine(const EngineSettings &settings, ModelFileSource *source,
                                                    LogSink sink = {});

// For a program on its way out: every transcription under way stops at the
// engine's next step with an error, and nothing new is loaded, prewarmed or
// transcribed in this process again. Callers then wait for their threads.
void stopAllWork();

} // namespace speech
