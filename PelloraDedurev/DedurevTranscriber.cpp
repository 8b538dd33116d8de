#include "DedurevTranscriber.h"

#include <speech/SpeechEngine.h>
#include <speech/WhisperEngine.h>

#include <QCoreApplication>

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

namespace {

// Transcriptions run one at a time on their own thread; whisper.cpp spreads
// each over its own worker threads.
QThreadPool &transcriptionPool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(1);
        p->setExpiryTimeout(-1);
        p->setObjectName(QStringLiteral("com.pellora.dedurev.transcription"));
        // When the application object goes away, a transcription under way is
        // stopped and awaited, so none is still inside the engine while the
        // program's statics (ggml's among them) are destroyed.
        qAddPostRoutine([] {
            speech::stopAllWork();
            transcriptionPool().waitForDone();
        });
        return p;
    }();
    return *pool;
}

struct Outcome {
    bool ok = false;
    QString text;
};

} // namespace

DedurevTranscriber::DedurevTranscriber(std::shared_ptr<speech::SpeechEngine> engine)
    : engine(std::move(engine))
{
}

DedurevTranscriber::~DedurevTranscriber() = default;

QString DedurevTranscriber::transcriptOf(const std::vector<speech::TranscriptionResult> &results)
{
    if (results.empty())
        return QString();
    // trimmed() removes exactly the Unicode white space and line separators.
    return QString::fromStdString(results.front().text).trimmed();
}

QCoro::Task<Result<QString>> DedurevTranscriber::transcribe(std::vector<float> samples)
{
    std::shared_ptr<speech::SpeechEngine> worker = engine;
    auto work = [worker, samples = std::move(samples)] {
        auto results = worker->transcribe(samples);
        if (!results)
            return Outcome{false, QString::fromStdString(results.error().message)};
        return Outcome{true, transcriptOf(results.value())};
    };
    // Named, not a temporary inside the co_await: g++ 12 may destroy those twice.
    QFuture<Outcome> running = QtConcurrent::run(&transcriptionPool(), std::move(work));
    const Outcome outcome = co_await running;
    if (!outcome.ok)
        co_return Result<QString>::failure(outcome.text);
    co_return Result<QString>::success(outcome.text);
}
