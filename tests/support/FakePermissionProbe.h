#pragma once

#include "PermissionProbe.h"

namespace testsupport {

// Answers the permission questions with whatever the test sets.
class FakePermissionProbe final : public platform::PermissionProbe {
public:
    bool trusted = true;
    int microphone = int(platform::MicrophoneAuthorization::authorized);
    bool isAccessibilityTrusted() override { return trusted; }
    int microphoneAuthorizationStatus() override { return microphone; }
};

} // namespace testsupport
