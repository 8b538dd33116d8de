#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <optional>

// Outcome of inserting text through the accessibility interface.
enum class AXResult : uint8_t { success, failure, noFocusedElement };

// The insertion engine: puts text into another application.
class Injecting {
public:
    virtual ~Injecting() = default;
    // Inserts `text` into the focused element of process `targetPid`.
    // Synchronous: may block its thread while the target application answers.
    virtual AXResult setText(const QString &text, std::optional<int32_t> targetPid) = 0;
    // Pastes `text` into whatever has the keyboard focus, through the clipboard.
    // Runs its work off the main thread; never fails.
    virtual QCoro::Task<void> pasteText(QString text) = 0;
};
