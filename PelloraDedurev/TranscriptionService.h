#pragma once

#include "AppState.h"
#include "Transcribing.h"

#include <speech/Outcome.h>

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class DictationEntry;
class ModelContainer;
class ModelContext;
class PelloraService;
class TextCleaningService;
class TextInjectionService;

namespace speech {
class SpeechEngine;
}

// The transcription stage of the dictation core: loads the on-device speech
// model, reports its state in AppState, and runs the dictation pipeline for
// every finished recording (transcribe, clean up, insert, store, upload).
//
// Main thread only. Create it with std::make_shared: the model load and the
// pipeline's tasks hold the service while they run. Writes no log lines; its
// outcomes show in AppState and in the stored entries.
class TranscriptionService : public std::enable_shared_from_this<TranscriptionService> {
public:
    static constexpr const char *modelName = "openai_dedurev-base.en";
    // A recording is transcribed from at most its first 60 s at 16 kHz.
    static constexpr size_t maxSamples = 960000;
    // The history keeps this many entries, newest by timestamp.
    static constexpr int historyLimit = 50;
    // The pause before the state returns to idle after a dictation.
    static constexpr std::chrono::milliseconds idleDelay{50};

    // Creates the speech engine: downloads, loads and prewarms the model.
    // Called on a worker thread; blocks it.
    using EngineFactory = std::function<speech::Outcome<std::unique_ptr<speech::SpeechEngine>>()>;
    // The engine with the application's settings: the model above, the
    // engine's verbose log at information level, prewarm, load and download
    // on, everything else the engine's defaults.
    static EngineFactory defaultEngineFactory();

    // Starts nothing. With a transcriber the model counts as ready at once.
    explicit TranscriptionService(AppState &appState, std::shared_ptr<Transcribing> transcriber = nullptr,
                                  std::shared_ptr<TextInjectionService> injectionService = nullptr,
                                  std::shared_ptr<TextCleaningService> cleaningService = nullptr,
                                  std::shared_ptr<PelloraService> pelloraService = nullptr);
    ~TranscriptionService();

    TranscriptionService(const TranscriptionService &) = delete;
    TranscriptionService &operator=(const TranscriptionService &) = delete;

    // The hotkey's processing callback: takes AppState.audioBuffer and starts
    // the pipeline on it, or keeps it pending until the model is ready. Any
    // other state is ignored.
    void handleRecordingStateChange(RecordingState state);

    // After a failed load: back to notDownloaded and, without a transcriber,
    // a new load. Does nothing in any other model state.
    void retryModelDownload();

    // Creates the engine off the main thread and installs its transcriber;
    // then transcribes a recording that waited meanwhile. Never fails: the
    // outcome is AppState.modelState.
    QCoro::Task<void> loadModel();

    // One dictation: transcribe (at most maxSamples), clean up, insert, store
    // and start the upload, then idle after idleDelay. Never fails.
    QCoro::Task<void> transcribe(std::vector<float> samples);

    // The creator's (and the retry's) load: a detached task at background
    // priority that holds the service weakly and ends at once if it is gone.
    static void startModelLoad(std::weak_ptr<TranscriptionService> service);

    AppState &appState;
    std::shared_ptr<Transcribing> transcriber;
    std::shared_ptr<TextInjectionService> injectionService;
    std::shared_ptr<TextCleaningService> cleaningService;
    std::shared_ptr<PelloraService> pelloraService;
    // Set by the application object; without it nothing is stored or uploaded.
    std::shared_ptr<ModelContainer> modelContainer;
    std::optional<std::vector<float>> pendingBuffer;
    bool modelIsReady = false;

    // How loadModel creates the engine; tests put a stand-in here.
    EngineFactory engineFactory = defaultEngineFactory();

private:
    // A stored dictation that auto-save is to upload once the account is
    // confirmed.
    struct HeldUpload {
        std::shared_ptr<DictationEntry> entry;
        std::shared_ptr<ModelContext> context;
        QString text;
    };

    void setIdle();
    void startTranscription(std::vector<float> samples);
    // Auto-save of a stored dictation: uploaded now when the account is ready;
    // held, and the account checked again, while its key awaits the service's
    // word; else left unsaved.
    void autoSave(const std::shared_ptr<PelloraService> &account, HeldUpload dictation);
    // Uploads the held dictations one after another, oldest first, each once.
    QCoro::Task<void> uploadHeld();

    std::deque<HeldUpload> m_heldUploads;
    bool m_uploadingHeld = false;
    bool m_listensForConfirmation = false;
};
