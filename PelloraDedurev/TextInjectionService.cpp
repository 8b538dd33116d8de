#include "TextInjectionService.h"

#include "AppState.h"
#include "Log.h"
#include "PreciseWait.h"
#include "SystemInjector.h"
#include "TextLimits.h"

#include <QCoro/QCoroFuture>
#include <QFutureWatcher>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

namespace {

// The accessibility call on a pool thread against the time limit; the first
// to finish decides.
//
// The call cannot be interrupted, so a call that loses the race could still
// insert the text after the paste has put it there too. The InsertionGate
// rules that out: when the time is up the gate is closed, the result is
// failure and the paste starts at once; the late call, if it ever gets as far
// as editing the target, finds the gate closed and changes nothing (its log
// lines still appear when it returns). If instead the call had already begun
// its edit when the time ran out, pasting could double the text, so the race
// takes that edit's answer, which comes at the limit at the latest: the gate
// carries the limit as the deadline of every wait for the target.
QCoro::Task<AXResult> raceInsertion(std::shared_ptr<Injecting> injector, QString text,
                                    std::optional<int32_t> pid, std::chrono::milliseconds limit)
{
    auto gate = std::make_shared<InsertionGate>(InsertionGate::Clock::now() + limit);
    PreciseWait timeLimit(limit);
    QFuture<AXResult> insertion = QtConcurrent::run(QThreadPool::globalInstance(), [injector, text, pid, gate] {
        return injector->setText(text, pid, *gate);
    });
    QFutureWatcher<AXResult> watcher;
    QObject::connect(&watcher, &QFutureWatcher<AXResult>::finished, &watcher, [&timeLimit] { timeLimit.wake(); });
    watcher.setFuture(insertion);
    QCoro::Task<bool> waiting = timeLimit.finished();
    const bool finished = co_await waiting;
    if (finished)
        co_return insertion.result();
    if (gate->close())
        co_return AXResult::failure;
    co_return co_await insertion;
}

} // namespace

TextInjectionService::TextInjectionService(AppState *appState, std::shared_ptr<Injecting> injector)
    : m_appState(appState), m_injector(injector ? std::move(injector) : std::make_shared<SystemInjector>())
{
}

QCoro::Task<void> TextInjectionService::inject(QString text)
{
    // Copies, so that nothing below needs the service itself.
    QPointer<AppState> appState = m_appState;
    std::shared_ptr<Injecting> injector = m_injector;

    const QString cut = graphemePrefix(text, kMaxCharacters);
    const std::optional<int32_t> pid = appState ? appState->targetAppPID() : std::nullopt;

    const AXResult result = co_await raceInsertion(injector, cut, pid, kInsertionTimeLimit);
    logLine(QStringLiteral("[TextInjectionService] AX result: ") + toString(result));

    QString status;
    switch (result) {
    case AXResult::success:
        status = QStringLiteral("Text inserted");
        break;
    case AXResult::failure:
        co_await injector->pasteText(cut);
        status = QStringLiteral("Text pasted");
        break;
    case AXResult::noFocusedElement:
        status = QStringLiteral("No text field focused");
        break;
    }
    if (appState)
        appState->setLastInjectionStatus(status);
}
