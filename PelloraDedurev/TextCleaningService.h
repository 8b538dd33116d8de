#pragma once

#include "TextCleaning.h"

#include <lm/RuntimeInterfaces.h>

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class AppState;

namespace lm {
struct ModelConfiguration;
}

// The clean-up stage: fetches and loads the clean-up model through the
// language-model runtime, reports its state and download progress in AppState,
// installs the cleaner and warms it up. Main thread only; create it with
// std::make_shared (loads and progress reports hold it weakly).
class TextCleaningService : public std::enable_shared_from_this<TextCleaningService> {
public:
    // Where the model comes from: the downloader for a download folder and the
    // tokenizer loader handed to the runtime. The default is the model hub.
    struct ModelSource {
        std::function<std::unique_ptr<lm::Downloader>(const QString &downloadFolder)> makeDownloader;
        std::function<std::unique_ptr<lm::TokenizerLoader>()> makeTokenizerLoader;
        static ModelSource hub();
    };

    static const char *const modelId;  // "mlx-community/Qwen2.5-0.5B-Instruct-4bit"
    static const char *const modelRevision; // "main"

    // Starts nothing. With a cleaner the model counts as ready at once.
    explicit TextCleaningService(AppState &appState, std::shared_ptr<TextCleaning> cleaner = nullptr,
                                 ModelSource source = ModelSource::hub());

    // The cleaned transcript, or absent when clean-up is off, the model is not
    // ready or the cleaner has no usable answer. Never fails.
    QCoro::Task<std::optional<QString>> clean(QString transcript);

    // After a failed load: back to notDownloaded and, without a cleaner, a new load.
    void retryModelDownload();

    // Download and load, then the warm-up clean. The outcome shows only in
    // AppState.cleanupModelState.
    QCoro::Task<void> loadModel();

    // The creator's (and the retry's) load: a detached task at background
    // priority that holds the service weakly and ends at once if it is gone.
    static void startModelLoad(std::weak_ptr<TextCleaningService> service);

    // "PelloraDedurev/models" under the user's data home.
    static QString modelFolder();
    static lm::ModelConfiguration modelConfiguration();

    AppState &appState;
    // Written directly by the delegate's tear-down (absent, false) to release the model.
    std::shared_ptr<TextCleaning> cleaner;
    bool modelIsReady = false;

private:
    void applyProgress(double fractionCompleted);

    ModelSource m_source;
};
