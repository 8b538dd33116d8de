#include "TextCleaningService.h"

#include "Log.h"
#include "ThreadPriority.h"

#include "AppState.h"
#include "DetachedLoad.h"
#include "HubDownloader.h"
#include "HubTokenizerLoader.h"
#include "MLXTextCleaner.h"

#include <lm/LanguageModelFactory.h>

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QDir>
#include <QStandardPaths>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>
#include <stdexcept>

const char *const TextCleaningService::modelId = "mlx-community/Qwen2.5-0.5B-Instruct-4bit";
const char *const TextCleaningService::modelRevision = "main";

namespace {

// Model loads run here, at low priority, so they never compete with a dictation.
QThreadPool &loadPool()
{
    static QThreadPool *pool = newModelLoadPool(QStringLiteral("com.pellora.dedurev.cleanup.load"));
    return *pool;
}

struct LoadOutcome {
    std::shared_ptr<lm::ModelContainer> container; // absent on failure; the error is not kept
};

} // namespace

TextCleaningService::ModelSource TextCleaningService::ModelSource::hub()
{
    ModelSource source;
    source.makeDownloader = [](const QString &downloadFolder) -> std::unique_ptr<lm::Downloader> {
        // The download folder as base; otherwise the client's defaults.
        hub::ClientOptions options;
        options.downloadBase = std::filesystem::path(downloadFolder.toStdString());
        return std::make_unique<HubDownloader>(hub::Client(options));
    };
    source.makeTokenizerLoader = []() -> std::unique_ptr<lm::TokenizerLoader> {
        return std::make_unique<HubTokenizerLoader>();
    };
    return source;
}

TextCleaningService::TextCleaningService(AppState &appState, std::shared_ptr<TextCleaning> cleaner,
                                         ModelSource source)
    : appState(appState), m_source(std::move(source))
{
    modelIsReady = false;
    if (cleaner) {
        this->cleaner = std::move(cleaner);
        modelIsReady = true;
        if (appState.cleanupModelState() != ModelState::ready)
            appState.setCleanupModelState(ModelState::ready);
    }
}

QString TextCleaningService::modelFolder()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("PelloraDedurev/models"));
}

lm::ModelConfiguration TextCleaningService::modelConfiguration()
{
    lm::ModelConfiguration configuration;
    configuration.id = modelId;
    configuration.revision = modelRevision;
    configuration.tokenizerId = std::nullopt;
    configuration.defaultPrompt = "";
    configuration.extraEOSTokens = {};
    configuration.toolCallFormat = std::nullopt;
    return configuration;
}

QCoro::Task<std::optional<QString>> TextCleaningService::clean(QString transcript)
{
    if (!appState.textCleanupEnabled())
        co_return std::nullopt;
    if (!modelIsReady)
        co_return std::nullopt;
    if (!cleaner)
        co_return std::nullopt;
    // Held for the call: a tear-down that drops the cleaner meanwhile does not pull it away.
    std::shared_ptr<TextCleaning> current = cleaner;
    QCoro::Task<std::optional<QString>> cleaning = current->clean(std::move(transcript));
    std::optional<QString> result = co_await cleaning;
    co_return result;
}

void TextCleaningService::retryModelDownload()
{
    const ModelState state = appState.cleanupModelState();
    if (state != ModelState::downloadFailed && state != ModelState::loadFailed)
        return;
    appState.setCleanupModelState(ModelState::notDownloaded);
    if (!cleaner)
        startModelLoad(weak_from_this());
}

void TextCleaningService::startModelLoad(std::weak_ptr<TextCleaningService> service)
{
    startDetachedModelLoad(std::move(service));
}

void TextCleaningService::applyProgress(double fractionCompleted)
{
    // Truncated toward zero: 0.999 is 99. A fraction that is not a number keeps the old percent.
    if (!std::isfinite(fractionCompleted))
        return;
    const int percent = static_cast<int>(fractionCompleted * 100.0);
    if (percent != appState.cleanupModelDownloadProgress())
        appState.setCleanupModelDownloadProgress(percent);
}

QCoro::Task<void> TextCleaningService::loadModel()
{
    // The load keeps the service alive until it ends, even past a tear-down.
    std::shared_ptr<TextCleaningService> self = shared_from_this();
    if (appState.cleanupModelState() != ModelState::downloading)
        appState.setCleanupModelState(ModelState::downloading);

    const lm::ModelConfiguration configuration = modelConfiguration();
    const QString folder = modelFolder();
    std::weak_ptr<TextCleaningService> weak = self;
    lm::ProgressCallback progress = [weak](const lm::Progress &report) {
        const double fraction = report.fractionCompleted;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak, fraction] {
                if (auto service = weak.lock())
                    service->applyProgress(fraction);
            },
            Qt::QueuedConnection);
    };

    // Named, not temporaries inside the co_await: g++ 12 may destroy those twice.
    ModelSource source = m_source;
    auto work = [source, folder, configuration, progress] {
        platform::moveThisThreadToBackground(); // the load yields to a dictation
        try {
            std::unique_ptr<lm::Downloader> downloader = source.makeDownloader(folder);
            std::unique_ptr<lm::TokenizerLoader> tokenizerLoader = source.makeTokenizerLoader();
            std::shared_ptr<lm::ModelContainer> container =
                lm::LanguageModelFactory::shared().load(*downloader, *tokenizerLoader, configuration, false, progress);
            // A chat template that cannot render makes every clean-up fail:
            // such a model is not usable.
            MLXTextCleaner::checkConversation(*container);
            // A cache as large as a clean-up can fill, not the runtime's general default.
            lm::ContainerOptions options = container->options();
            options.contextSize = MLXTextCleaner::contextPositions;
            container->setOptions(options);
            return LoadOutcome{container};
        } catch (const std::exception &e) {
            // The runtime's own line on why (files, repositories and HTTP
            // statuses; no token ever reaches an error text).
            logLine(QStringLiteral("[LanguageModel] the clean-up model is not available: ")
                    + QString::fromUtf8(e.what()));
            return LoadOutcome{};
        } catch (...) {
            logLine(QStringLiteral("[LanguageModel] the clean-up model is not available: an unknown error"));
            return LoadOutcome{};
        }
    };
    QFuture<LoadOutcome> loading = QtConcurrent::run(&loadPool(), std::move(work));
    const LoadOutcome outcome = co_await loading;

    if (!outcome.container) {
        if (appState.cleanupModelState() != ModelState::downloadFailed)
            appState.setCleanupModelState(ModelState::downloadFailed);
        co_return;
    }
    cleaner = std::make_shared<MLXTextCleaner>(outcome.container);
    modelIsReady = true;
    if (appState.cleanupModelState() != ModelState::ready)
        appState.setCleanupModelState(ModelState::ready);
    if (appState.cleanupModelDownloadProgress() != 100)
        appState.setCleanupModelDownloadProgress(100);

    // Warm-up: whatever the answer, it is dropped.
    if (std::shared_ptr<TextCleaning> warm = cleaner) {
        QCoro::Task<std::optional<QString>> warming = warm->clean(QStringLiteral("Hello"));
        (void)co_await warming;
    }
}
