/*
 * Shows the recorder window, asks for activation, then waits until it is active and focused.
 */
#include "KeyRecorder.h"

#include "TestSupport.h"

#include <QApplication>

namespace testsupport {

bool KeyRecorder::showFocused()
{
    show();
    raise();
    activateWindow();
    return waitUntil([this] { return QApplication::activeWindow() == this && hasFocus(); });
}

} // namespace testsupport
