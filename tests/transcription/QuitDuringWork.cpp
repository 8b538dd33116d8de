// A program that quits while the speech engine works: `quit_during_work MODE
// DELAY_MS MODEL_FILE` starts a transcription (MODE "transcribe") or a model
// load (MODE "load") and returns from main DELAY_MS later, the way the tray's
// quit item ends the application. It must always end with status 0.

#include "AppState.h"
#include "DedurevTranscriber.h"
#include "TranscriptionService.h"

#include <speech/ModelName.h>
#include <speech/WhisperEngine.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

namespace {

std::vector<float> noise(double seconds)
{
    std::mt19937 random(1);
    std::uniform_real_distribution<float> amplitude(-0.5f, 0.5f);
    std::vector<float> samples(size_t(seconds * 16000));
    for (float &s : samples)
        s = amplitude(random);
    return samples;
}

speech::EngineSettings settingsFor(const std::filesystem::path &base)
{
    speech::EngineSettings settings;
    settings.modelName = "openai_dedurev-base.en";
    settings.downloadBase = base;
    settings.download = false;
    settings.decode.maxTokens = 64;
    settings.decode.threads = 2;
    settings.prewarm = false;
    return settings;
}

QCoro::Task<void> transcribeOnce(std::shared_ptr<DedurevTranscriber> transcriber)
{
    QCoro::Task<Result<QString>> running = transcriber->transcribe(noise(30));
    (void)co_await running;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 4)
        return 2;
    const std::string mode = argv[1];
    const int delay = std::atoi(argv[2]);

    QTemporaryDir dir;
    const std::filesystem::path base = dir.path().toStdString();
    const auto file = speech::modelFilePath(base, speech::defaultModelRepository, "ggml-base.en.bin");
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::copy_file(argv[3], file);

    AppState state;
    std::shared_ptr<TranscriptionService> service;
    if (mode == "transcribe") {
        auto engine = speech::createEngine(settingsFor(base), nullptr);
        if (!engine)
            return 3;
        auto transcriber =
            std::make_shared<DedurevTranscriber>(std::shared_ptr<speech::SpeechEngine>(std::move(engine).value()));
        transcribeOnce(transcriber); // detached: nothing waits for it
    } else if (mode == "load") {
        service = std::make_shared<TranscriptionService>(state);
        service->engineFactory = [base] { return speech::createEngine(settingsFor(base), nullptr); };
        TranscriptionService::startModelLoad(service);
    } else {
        return 2;
    }
    QTimer::singleShot(delay, &app, &QCoreApplication::quit);
    return app.exec();
}
