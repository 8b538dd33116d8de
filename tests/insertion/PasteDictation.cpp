// A program that makes one dictation the way the application does, on a
// stand-in transcriber: `paste_dictation STORE_PATH` transcribes "dictated
// words", inserts them into the application in front (real injector: AT-SPI,
// else the clipboard paste) and stores the entry in the history at
// STORE_PATH. Prints "idle" when the dictation is through, then runs until a
// signal ends it: SIGTERM and SIGINT quit it as they quit the application,
// and the user's clipboard is handed over as the application hands it over.
#include "AppState.h"
#include "ClipboardKeeper.h"
#include "FrontApplication.h"
#include "ModelContainer.h"
#include "QuitSignals.h"
#include "TextInjectionService.h"
#include "TranscriptionService.h"

#include <QApplication>

#include <cstdio>

namespace {

class FixedTranscriber : public Transcribing {
public:
    QCoro::Task<Result<QString>> transcribe(std::vector<float>) override
    {
        co_return Result<QString>::success(QStringLiteral("dictated words"));
    }
};

} // namespace

int main(int argc, char *argv[])
{
    if (const std::optional<int> kept = ClipboardKeeper::runIfAsked(argc, argv))
        return *kept;
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (argc != 2)
        return 2;
    QuitSignals::install();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { ClipboardKeeper::handOverOnQuit(); });

    AppState state;
    state.setTargetAppPID(platform::queryFrontApplication().pid);
    auto service = std::make_shared<TranscriptionService>(state, std::make_shared<FixedTranscriber>(),
                                                          std::make_shared<TextInjectionService>(&state));
    service->modelContainer = ModelContainer::open(QString::fromLocal8Bit(argv[1]));
    if (!service->modelContainer)
        return 3;
    QObject::connect(&state, &AppState::recordingStateChanged, &state, [&state] {
        if (state.recordingState() == RecordingState::idle) {
            std::printf("idle\n");
            std::fflush(stdout);
        }
    });
    state.setRecordingState(RecordingState::processing);
    state.setAudioBuffer(std::vector<float>(16000, 0.1f));
    service->handleRecordingStateChange(RecordingState::processing);
    return app.exec();
}
