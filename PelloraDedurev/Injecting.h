#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

// Outcome of inserting text through the accessibility interface.
enum class AXResult : uint8_t { success, failure, noFocusedElement };

// The case name, as log lines print it.
QString toString(AXResult result);

// Settles, once per insertion attempt, the race between the insertion call
// (on a worker thread) and the caller's time limit, so that the text can never
// land twice: once by a late insertion and once by the paste that followed.
//
// The injector calls beginWrite() right before its first change to the target.
// The waiting side calls close() when its time is up. Whichever comes first
// wins: after a successful close() no write may start (beginWrite() returns
// false and the injector changes nothing); after a successful beginWrite() the
// waiting side must take the injector's own answer instead of pasting.
//
// The gate also carries the deadline of the whole attempt: the injector
// waits for no answer of the target beyond it, so its answer comes in time
// for the race even when the edit had begun.
class InsertionGate {
public:
    using Clock = std::chrono::steady_clock;
    explicit InsertionGate(Clock::time_point deadline = Clock::time_point::max()) : m_deadline(deadline) {}

    Clock::time_point deadline() const { return m_deadline; }
    bool beginWrite()
    {
        int expected = kOpen;
        return m_state.compare_exchange_strong(expected, kWriting) || expected == kWriting;
    }
    bool close()
    {
        int expected = kOpen;
        return m_state.compare_exchange_strong(expected, kClosed) || expected == kClosed;
    }

private:
    static constexpr int kOpen = 0, kWriting = 1, kClosed = 2;
    std::atomic<int> m_state{kOpen};
    Clock::time_point m_deadline;
};

// The insertion engine: puts text into another application.
class Injecting {
public:
    virtual ~Injecting() = default;
    // Inserts `text` into the focused element of process `targetPid`: replaces
    // the selection, or inserts at the caret. Synchronous: may block its thread
    // while the target application answers, but not past `gate.deadline()`.
    // Must ask `gate.beginWrite()` right before changing the target and change
    // nothing when it says no.
    virtual AXResult setText(const QString &text, std::optional<int32_t> targetPid, InsertionGate &gate) = 0;
    // Pastes `text` into whatever has the keyboard focus, through the clipboard.
    // Called and awaited on the main thread (the clipboard lives there); its
    // blocking steps run off the main thread. Never fails.
    virtual QCoro::Task<void> pasteText(QString text) = 0;
};
