#pragma once

// A TranscriptionService wired as in the application, on stand-in engines:
// fake transcriber, the real cleaning service over a fake cleaner, the real
// injection service over a fake injector, and the real SQLite history store
// in a temporary folder.
#include "AppState.h"
#include "DictationEntry.h"
#include "ModelContainer.h"
#include "ModelContext.h"
#include "PipelineFakes.h"
#include "TestSupport.h"
#include "TextCleaningService.h"
#include "TextInjectionService.h"
#include "TranscriptionService.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

class PipelineHarness : public ::testing::Test {
public:
    void SetUp() override
    {
        QString error;
        container = ModelContainer::open(dir.filePath(QStringLiteral("history.store")), &error);
        ASSERT_TRUE(container) << error.toStdString();
        cleaner->answer = QStringLiteral("Cleaned.");
        service = std::make_shared<TranscriptionService>(
            state, transcriber, std::make_shared<TextInjectionService>(&state, injector),
            std::make_shared<TextCleaningService>(state, cleaner));
        service->modelContainer = container;
        state.setTargetAppPID(4242);
    }

    // What the hotkey's processing callback does after capture has stopped.
    void dictate(std::vector<float> samples = std::vector<float>(16000, 0.1f))
    {
        state.setRecordingState(RecordingState::processing);
        state.setAudioBuffer(std::move(samples));
        clock.start();
        service->handleRecordingStateChange(RecordingState::processing);
    }

    bool waitIdle()
    {
        return testsupport::waitUntil([&] { return state.recordingState() == RecordingState::idle; });
    }

    // The store as a fresh reader sees it, newest first.
    std::vector<std::shared_ptr<DictationEntry>> stored()
    {
        ModelContext reader(container);
        auto entries = reader.fetchNewestFirst();
        EXPECT_TRUE(entries);
        return entries ? *entries : std::vector<std::shared_ptr<DictationEntry>>{};
    }

protected:
    testsupport::IsolatedHome home;
    QTemporaryDir dir;

public:
    AppState state;
    std::shared_ptr<FakeTranscriber> transcriber = std::make_shared<FakeTranscriber>();
    std::shared_ptr<FakeCleaner> cleaner = std::make_shared<FakeCleaner>();
    std::shared_ptr<FakeInjector> injector = std::make_shared<FakeInjector>();
    std::shared_ptr<ModelContainer> container;
    std::shared_ptr<TranscriptionService> service;
    QElapsedTimer clock;
};
