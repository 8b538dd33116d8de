#pragma once

#include "Injecting.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <chrono>
#include <memory>

class AppState;

// Puts the final text of a dictation into the application that was in front
// when the hotkey went down: through the accessibility interface when that
// answers within 2 seconds, else by pasting. Publishes the outcome in
// AppState::lastInjectionStatus.
class TextInjectionService {
public:
    static constexpr qsizetype kMaxCharacters = 2000; // user-perceived characters
    static constexpr std::chrono::milliseconds kInsertionTimeLimit{2000};

    // Without an injector the desktop's SystemInjector is used.
    explicit TextInjectionService(AppState *appState, std::shared_ptr<Injecting> injector = nullptr);

    // Main thread. Returns once the status is set (after the paste, if any);
    // never fails. The running task holds what it needs, so it finishes even
    // if the service is destroyed meanwhile.
    QCoro::Task<void> inject(QString text);

private:
    QPointer<AppState> m_appState;
    std::shared_ptr<Injecting> m_injector;
};
