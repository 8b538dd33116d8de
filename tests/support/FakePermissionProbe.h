#pragma once

#include "PermissionProbe.h"

#include <atomic>

namespace testsupport {

// Answers the permission questions with whatever the test sets. Any thread:
// the application also asks from a worker thread.
class FakePermissionProbe final : public platform::PermissionProbe {
public:
    std::atomic<bool> trusted = true;
    std::atomic<int> microphone = int(platform::MicrophoneAuthorization::authorized);
    bool isAccessibilityTrusted() override { return trusted; }
    int microphoneAuthorizationStatus() override { return microphone; }
};

} // namespace testsupport
