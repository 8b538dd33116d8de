/*
 * Runs each finished recording through transcription, clean-up, insertion, storage and account
 * upload, and loads the speech engine on a low-priority thread pool. A recording that arrives
 * before the engine exists waits in pendingBuffer until loadModel installs the transcriber and
 * starts it. Every long-running task takes a shared_ptr from shared_from_this, so the service must
 * already be owned by one, and it outlives its tasks. Uploads that cannot go out yet queue in
 * m_heldUploads and are drained oldest first by a single uploadHeld loop.
 */
#include "TranscriptionService.h"

#include "PreciseWait.h"

#include "DedurevTranscriber.h"
#include "DetachedLoad.h"
#include "DictationEntry.h"
#include "Log.h"
#include "ThreadPriority.h"
#include "ModelContainer.h"
#include "ModelContext.h"
#include "PelloraService.h"
#include "TextCleaningService.h"
#include "TextInjectionService.h"

#include <speech/HubModelSource.h>
#include <speech/WhisperEngine.h>

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>


namespace {

// Model loads run here, at low priority, so they never compete with a dictation.
QThreadPool &loadPool()
{
    // Created on first use, then shared by every load for the life of the process.
    static QThreadPool *pool = newModelLoadPool(QStringLiteral("com.pellora.dedurev.speech.load"));
    return *pool;
}

struct LoadOutcome {
    std::shared_ptr<speech::SpeechEngine> engine; // absent on failure; the error is not kept
};

// The upload of one stored dictation; nothing waits for it. It keeps the
// account service, the entry and the dictation's context until it ends.
QCoro::Task<void> upload(std::shared_ptr<PelloraService> service, std::shared_ptr<DictationEntry> entry,
                         std::shared_ptr<ModelContext> context, QString text, QDateTime timestamp)
{
    QCoro::Task<PelloraResult<QString>> capturing = service->capture(std::move(text), std::move(timestamp));
    const PelloraResult<QString> result = co_await capturing;
    // A successful capture records the note id and marks the entry saved. notConnected leaves it
    // unsaved, and every other failure marks it failed.
    if (result) {
        entry->setNoteId(result.value());
        entry->setSyncStatus(SyncStatus::saved);
    } else if (result.failure() == PelloraError::notConnected) {
        entry->setSyncStatus(SyncStatus::unsaved);
    } else {
        entry->setSyncStatus(SyncStatus::failed);
    }
    context->save(); // a failed save is ignored
}

} // namespace

TranscriptionService::EngineFactory TranscriptionService::defaultEngineFactory()
{
    // Each call of the returned factory builds fresh settings and a fresh hub source. The hub
    // lives only for the createEngine call, and every engine log line goes to logLine with a
    // prefix.
    return []() -> speech::Outcome<std::unique_ptr<speech::SpeechEngine>> {
        speech::EngineSettings settings;
        settings.modelName = modelName;
        settings.verbose = true;
        settings.logLevel = speech::LogLevel::info;
        settings.prewarm = true;
        settings.load = true;
        settings.download = true;
        speech::HubModelSource hub;
        return speech::createEngine(settings, &hub, [](std::string_view line) {
            logLine(QStringLiteral("[SpeechEngine] ") + QString::fromUtf8(line.data(), qsizetype(line.size())));
        });
    };
}

TranscriptionService::TranscriptionService(AppState &appState, std::shared_ptr<Transcribing> transcriber,
                                           std::shared_ptr<TextInjectionService> injectionService,
                                           std::shared_ptr<TextCleaningService> cleaningService,
                                           std::shared_ptr<PelloraService> pelloraService)
    : appState(appState)
    , injectionService(std::move(injectionService))
    , cleaningService(std::move(cleaningService))
    , pelloraService(std::move(pelloraService))
{
    if (transcriber) {
        this->transcriber = std::move(transcriber);
        modelIsReady = true;
        appState.setModelState(ModelState::ready);
    }
}

TranscriptionService::~TranscriptionService() = default;

void TranscriptionService::setIdle()
{
    if (appState.recordingState() != RecordingState::idle)
        appState.setRecordingState(RecordingState::idle);
}

void TranscriptionService::startTranscription(std::vector<float> samples)
{
    // A task of its own on the main thread, started on a later turn of the
    // event loop; it holds the service until the dictation is through.
    auto run = [](std::shared_ptr<TranscriptionService> held, std::vector<float> samples) -> QCoro::Task<void> {
        QCoro::Task<void> dictation = held->transcribe(std::move(samples));
        co_await dictation;
    };
    // held is moved into the timer's lambda and on into the coroutine's parameter, so the
    // coroutine frame owns the service until the dictation ends.
    auto held = shared_from_this();
    QTimer::singleShot(0, QCoreApplication::instance(),
                       [run, held = std::move(held), samples = std::move(samples)]() mutable {
                           run(std::move(held), std::move(samples)); // detached: nothing waits for it
                       });
}

void TranscriptionService::handleRecordingStateChange(RecordingState state)
{
    if (state != RecordingState::processing)
        return;
    // Clears the previous dictation's insertion status at the start of every processing, including
    // one that turns out empty.
    appState.setLastInjectionStatus(std::nullopt);

    // An empty recording starts no pipeline. The state returns to idle on a later event-loop turn,
    // and the guarded pointer skips that step if the state object is gone by then.
    if (appState.audioBuffer().empty()) {
        QPointer<AppState> target = &appState;
        QTimer::singleShot(0, QCoreApplication::instance(), [target] {
            if (target && target->recordingState() != RecordingState::idle)
                target->setRecordingState(RecordingState::idle);
        });
        return;
    }

    std::vector<float> samples = appState.takeAudioBuffer();
    // Starts at once only with a transcriber present and the model marked ready; otherwise the
    // samples wait for the load.
    if (modelIsReady && transcriber) {
        startTranscription(std::move(samples));
        return;
    }
    // Waits for the model; a newer recording replaces an older one.
    pendingBuffer = std::move(samples);
}

void TranscriptionService::retryModelDownload()
{
    const ModelState state = appState.modelState();
    if (state != ModelState::downloadFailed && state != ModelState::loadFailed)
        return;
    appState.setModelState(ModelState::notDownloaded);
    // If a transcriber is already present, only the state is reset and no load starts.
    if (!transcriber)
        startModelLoad(weak_from_this());
}

void TranscriptionService::startModelLoad(std::weak_ptr<TranscriptionService> service)
{
    startDetachedModelLoad(std::move(service));
}

QCoro::Task<void> TranscriptionService::loadModel()
{
    // The load keeps the service alive until it ends, even past a tear-down.
    std::shared_ptr<TranscriptionService> self = shared_from_this();

    // Both states are set before the engine work begins; the zero-length wait lets one event-loop
    // turn pass between them.
    appState.setModelState(ModelState::downloading);
    QCoro::Task<void> turn = PreciseWait::sleep(std::chrono::milliseconds(0));
    co_await turn;
    appState.setModelState(ModelState::loading);

    EngineFactory factory = engineFactory;
    auto work = [factory] {
        platform::moveThisThreadToBackground(); // the load and the warm-up yield to a dictation
        // Any exception becomes an empty outcome, so no exception reaches the future awaited
        // below.
        try {
            auto created = factory();
            if (!created)
                return LoadOutcome{};
            return LoadOutcome{std::shared_ptr<speech::SpeechEngine>(std::move(created).value())};
        } catch (...) {
            return LoadOutcome{};
        }
    };
    QFuture<LoadOutcome> loading = QtConcurrent::run(&loadPool(), std::move(work));
    LoadOutcome outcome = co_await loading;

    // Any failure, in download or in load, shows as downloadFailed, since the outcome carries no
    // error.
    if (!outcome.engine) {
        appState.setModelState(ModelState::downloadFailed);
        co_return;
    }
    transcriber = std::make_shared<DedurevTranscriber>(std::move(outcome.engine));
    modelIsReady = true;
    appState.setModelState(ModelState::ready);
    appState.setModelDownloadProgress(100);
    // The waiting recording is taken and cleared before its transcription starts, so it runs only
    // once.
    if (pendingBuffer) {
        std::vector<float> samples = std::move(*pendingBuffer);
        pendingBuffer.reset();
        startTranscription(std::move(samples));
    }
}

void TranscriptionService::autoSave(const std::shared_ptr<PelloraService> &account, HeldUpload dictation)
{
    // True while anything is queued or a drain is running; in that case even a ready account
    // queues the new dictation instead of uploading it directly.
    const bool behindHeld = !m_heldUploads.empty() || m_uploadingHeld;
    if (account->isAccountReady() && !behindHeld) {
        dictation.entry->setSyncStatus(SyncStatus::saving);
        dictation.context->save();
        // A task of its own, started on a later turn of the event loop; not awaited.
        QTimer::singleShot(0, QCoreApplication::instance(),
                           [account, d = std::move(dictation)] {
                               upload(account, d.entry, d.context, d.text, d.entry->timestamp());
                           });
        return;
    }
    // Without a key, or with one the service rejected, the entry stays unsaved.
    if (!account->isAccountReady() && !account->isAccountPending())
        return;
    // The notes go out in the order of the dictations: behind those held.
    m_heldUploads.push_back(std::move(dictation));
    // With a ready account the queue is drained now. If a drain is already running, uploadHeld
    // returns at once, and the running loop, which repeats until the queue is empty, sends this
    // entry too.
    if (account->isAccountReady()) {
        uploadHeld();
        return;
    }
    // Only one confirmation listener is registered per service; the flag is never cleared, so
    // later held dictations rely on that same listener.
    if (!m_listensForConfirmation) {
        m_listensForConfirmation = true;
        account->whenAccountConfirmed([weak = weak_from_this()] {
            std::shared_ptr<TranscriptionService> self = weak.lock();
            if (self)
                self->uploadHeld();
            return self != nullptr;
        });
    }
    // The service may be back long before the next timed check.
    account->recheckAccount();
}

QCoro::Task<void> TranscriptionService::uploadHeld()
{
    // Only one drain runs at a time; a second call ends at once.
    if (m_uploadingHeld)
        co_return;
    std::shared_ptr<TranscriptionService> self = shared_from_this();
    m_uploadingHeld = true;
    while (!m_heldUploads.empty()) {
        // The account is read anew each round. Once it is missing or not ready, the loop stops and
        // the remaining entries stay queued for the next drain.
        std::shared_ptr<PelloraService> account = pelloraService;
        if (!account || !account->isAccountReady())
            break;
        HeldUpload next = std::move(m_heldUploads.front());
        m_heldUploads.pop_front();
        // A held dictation whose auto-save was turned off is dropped from the queue, not kept for
        // later.
        if (!appState.autoSaveToPellora())
            continue; // switched off meanwhile
        // Deleted, cut from the history or saved by hand meanwhile: not again.
        const auto stored = next.context->fetchNewestFirst();
        // The entry must still be among the stored ones, compared by pointer, and must still be
        // unsaved; a failed fetch counts as not unsaved.
        const bool unsaved =
            stored && std::find(stored->begin(), stored->end(), next.entry) != stored->end()
            && next.entry->syncStatus() == SyncStatus::unsaved;
        if (!unsaved)
            continue;
        next.entry->setSyncStatus(SyncStatus::saving);
        next.context->save();
        // Each upload is awaited before the next starts, which keeps the dictation order.
        QCoro::Task<void> uploading = upload(account, next.entry, next.context, next.text, next.entry->timestamp());
        co_await uploading;
    }
    m_uploadingHeld = false;
}

QCoro::Task<void> TranscriptionService::transcribe(std::vector<float> samples)
{
    std::shared_ptr<TranscriptionService> self = shared_from_this();

    std::shared_ptr<Transcribing> current = transcriber;
    if (!current) {
        setIdle();
        co_return;
    }
    // For example, a 75 s recording of 1,200,000 samples is cut to its first 960,000, which is the
    // first 60 s.
    if (samples.size() > maxSamples)
        samples.resize(maxSamples); // drops the tail in place: no copy

    QCoro::Task<Result<QString>> transcribing = current->transcribe(std::move(samples));
    const Result<QString> transcription = co_await transcribing;
    if (!transcription) {
        QCoro::Task<void> waiting = PreciseWait::sleep(idleDelay);
        co_await waiting;
        setIdle();
        co_return;
    }
    const QString transcript = transcription.value();

    // Without a cleaner, or when the cleaner returns nothing, the raw transcript is what gets
    // inserted and uploaded.
    std::optional<QString> cleaned;
    if (std::shared_ptr<TextCleaningService> cleaning = cleaningService) {
        QCoro::Task<std::optional<QString>> cleaningTask = cleaning->clean(transcript);
        cleaned = co_await cleaningTask;
    }
    const QString finalText = cleaned ? *cleaned : transcript;

    if (std::shared_ptr<TextInjectionService> injection = injectionService) {
        QCoro::Task<void> injecting = injection->inject(finalText);
        co_await injecting;
    }

    if (std::shared_ptr<ModelContainer> container = modelContainer) {
        auto context = std::make_shared<ModelContext>(container); // one context per dictation
        // The entry keeps both the raw transcript and the clean-up result, which is absent when
        // there was none.
        auto entry = std::make_shared<DictationEntry>(transcript, cleaned, QDateTime::currentDateTimeUtc());
        context->insert(entry);
        // Entries come newest first, so indices from historyLimit on are the oldest; with 52
        // stored entries, indices 50 and 51 are removed.
        if (auto entries = context->fetchNewestFirst()) {
            for (size_t i = historyLimit; i < entries->size(); ++i)
                context->remove((*entries)[i]);
        }
        context->save(); // a failed save is ignored

        std::shared_ptr<PelloraService> account = pelloraService;
        // The upload sends finalText, the cleaned text when there is one, not the raw transcript.
        if (account && appState.autoSaveToPellora())
            autoSave(account, {entry, context, finalText});
    }

    QCoro::Task<void> waiting = PreciseWait::sleep(idleDelay);
    co_await waiting;
    setIdle();
}
