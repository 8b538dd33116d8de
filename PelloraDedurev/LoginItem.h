#pragma once

#include <QCoro/QCoroTask>

// Makes the application start at login, once: after the first success the
// user-defaults flag "loginItemRegistered" is set and no later launch registers
// again (so an entry the user removed or switched off stays so), and nothing is
// logged; an entry still on that starts the program from a place it has left is
// pointed at this one again. A failed registration prints "Login item
// registration failed: " and the reason; the next launch retries.
void registerLoginItem();

// Asks whether the microphone can be used. Resolves to true when it can.
// The question runs off the main thread; never fails.
QCoro::Task<bool> requestMicrophoneAccess();
