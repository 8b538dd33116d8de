/*
 * Google Tests for AppState. They cover its initial values, which writes emit change signals,
 * settings persisted through UserDefaults, how the probe's raw permission values map to
 * PermissionStatus, and the text form of its enums. Each test builds a fresh fixture, so it gets
 * its own IsolatedHome and FakePermissionProbe. The probe is handed to AppState as a shared_ptr,
 * so a test can set its fields before calling refreshPermissions. Settings written by one AppState
 * are read back by a later one created under the same home.
 */
#include "AppState.h"
#include "FakePermissionProbe.h"
#include "TestSupport.h"
#include "UserDefaults.h"

#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using FakeProbe = testsupport::FakePermissionProbe;

// The probe is shared with every AppState a test creates. The settings tests depend on home
// keeping stored values for the whole test.
class AppStateTest : public ::testing::Test {
protected:
    testsupport::IsolatedHome home;
    std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
};

TEST_F(AppStateTest, InitialValues)
{
    AppState state(probe);
    EXPECT_EQ(state.recordingState(), RecordingState::idle);
    EXPECT_EQ(state.permissionState().accessibility, PermissionStatus::unknown);
    EXPECT_EQ(state.permissionState().microphone, PermissionStatus::unknown);
    EXPECT_TRUE(state.audioBuffer().empty());
    EXPECT_EQ(state.modelState(), ModelState::notDownloaded);
    EXPECT_EQ(state.cleanupModelState(), ModelState::notDownloaded);
    EXPECT_EQ(state.modelDownloadProgress(), 0);
    EXPECT_FALSE(state.lastInjectionStatus().has_value());
    EXPECT_FALSE(state.targetAppPID().has_value());
    EXPECT_TRUE(state.textCleanupEnabled());
    EXPECT_TRUE(state.autoSaveToPellora());
    EXPECT_FALSE(state.pelloraConnected());
    EXPECT_FALSE(state.pelloraUsername().has_value());
}

// Each pair writes the same value twice, and only the first write of a pair may notify. Writing
// nullopt over nullopt is silent, so the status and pid counts come only from the first real
// value.
TEST_F(AppStateTest, EqualWritesAreSilentChangingWritesNotifyOnce)
{
    AppState state(probe);
    QSignalSpy recording(&state, &AppState::recordingStateChanged);
    QSignalSpy model(&state, &AppState::modelStateChanged);
    QSignalSpy progress(&state, &AppState::modelDownloadProgressChanged);
    QSignalSpy status(&state, &AppState::lastInjectionStatusChanged);
    QSignalSpy pid(&state, &AppState::targetAppPIDChanged);
    QSignalSpy user(&state, &AppState::pelloraUsernameChanged);
    QSignalSpy connected(&state, &AppState::pelloraConnectedChanged);

    state.setRecordingState(RecordingState::processing);
    state.setRecordingState(RecordingState::processing);
    state.setModelState(ModelState::ready);
    state.setModelState(ModelState::ready);
    state.setModelDownloadProgress(40);
    state.setModelDownloadProgress(40);
    state.setLastInjectionStatus(std::nullopt); // absent → absent
    state.setLastInjectionStatus(QStringLiteral("Text inserted"));
    state.setLastInjectionStatus(QStringLiteral("Text inserted"));
    state.setTargetAppPID(std::nullopt);
    state.setTargetAppPID(42);
    state.setTargetAppPID(42);
    state.setPelloraUsername(QStringLiteral("ada"));
    state.setPelloraUsername(QStringLiteral("ada"));
    state.setPelloraConnected(false);

    EXPECT_EQ(recording.count(), 1);
    EXPECT_EQ(model.count(), 1);
    EXPECT_EQ(progress.count(), 1);
    EXPECT_EQ(status.count(), 1);
    EXPECT_EQ(pid.count(), 1);
    EXPECT_EQ(user.count(), 1);
    // The default is already false, as InitialValues shows, so writing false emits nothing.
    EXPECT_EQ(connected.count(), 0);
    EXPECT_EQ(state.targetAppPID(), 42);
}

TEST_F(AppStateTest, ObserversSeeTheNewValueWhenNotified)
{
    AppState state(probe);
    RecordingState seen = RecordingState::idle;
    // The slot reads the getter, so this passes only if the value is stored before the signal is
    // emitted.
    QObject::connect(&state, &AppState::recordingStateChanged, [&] { seen = state.recordingState(); });
    state.setRecordingState(RecordingState::recording);
    EXPECT_EQ(seen, RecordingState::recording);
}

// Permission writes skip the equality check. Each refreshPermissions call emits once for
// accessibility and once for microphone, so 3 + 2 × 2 = 7.
TEST_F(AppStateTest, EveryPermissionWriteNotifies)
{
    AppState state(probe);
    QSignalSpy spy(&state, &AppState::permissionStateChanged);
    state.setAccessibilityPermission(PermissionStatus::unknown);
    state.setMicrophonePermission(PermissionStatus::unknown);
    state.setPermissionState({PermissionStatus::unknown, PermissionStatus::unknown});
    EXPECT_EQ(spy.count(), 3);

    // An unchanged system still notifies once per member.
    state.refreshPermissions();
    state.refreshPermissions();
    EXPECT_EQ(spy.count(), 7);
}

// The counts trace 1, 1, 1, 2, 3. Then {nan} replaces {0.1} and gives 4. A second {nan} is unequal
// because NaN != NaN, which gives 5. takeAudioBuffer gives 6, and setting an empty buffer over an
// empty one stays at 6.
TEST_F(AppStateTest, AudioBufferComparedElementByElement)
{
    AppState state(probe);
    QSignalSpy spy(&state, &AppState::audioBufferChanged);
    const float nan = std::numeric_limits<float>::quiet_NaN();

    state.setAudioBuffer(std::vector<float>{0.1f, 0.2f});
    EXPECT_EQ(spy.count(), 1);
    state.setAudioBuffer(std::vector<float>{0.1f, 0.2f}); // equal copy: silent
    EXPECT_EQ(spy.count(), 1);
    state.setAudioBuffer(state.audioBuffer()); // the very array: silent
    EXPECT_EQ(spy.count(), 1);
    state.setAudioBuffer(std::vector<float>{0.1f, 0.3f});
    EXPECT_EQ(spy.count(), 2);
    state.setAudioBuffer(std::vector<float>{0.1f});
    EXPECT_EQ(spy.count(), 3);

    // A NaN never compares equal, even against the same bits.
    state.setAudioBuffer(std::vector<float>{nan});
    state.setAudioBuffer(std::vector<float>{nan});
    EXPECT_EQ(spy.count(), 5);

    // Taking returns the stored samples, leaves the buffer empty and emits one change.
    std::vector<float> taken = state.takeAudioBuffer();
    EXPECT_EQ(taken.size(), 1u);
    EXPECT_TRUE(std::isnan(taken[0]));
    EXPECT_TRUE(state.audioBuffer().empty());
    EXPECT_EQ(spy.count(), 6);
    state.setAudioBuffer(std::vector<float>{}); // empty → empty: silent
    EXPECT_EQ(spy.count(), 6);
}

// Writes reach UserDefaults even when they emit nothing, and the second AppState below reads the
// stored false values back.
TEST_F(AppStateTest, SettingsWrittenOnEveryWriteAndReadBack)
{
    {
        AppState state(probe);
        QSignalSpy spy(&state, &AppState::textCleanupEnabledChanged);
        state.setTextCleanupEnabled(true); // unchanged: silent but stored
        EXPECT_EQ(spy.count(), 0);
        EXPECT_EQ(UserDefaults::boolValue(QStringLiteral("textCleanupEnabled")), std::optional<bool>(true));
        state.setTextCleanupEnabled(false);
        state.setAutoSaveToPellora(false);
        EXPECT_EQ(spy.count(), 1);
    }
    AppState again(probe);
    EXPECT_FALSE(again.textCleanupEnabled());
    EXPECT_FALSE(again.autoSaveToPellora());
}

// name becomes the suffix of the generated test name.
struct StoredSetting {
    const char *name;
    QVariant stored; // invalid: nothing stored
    bool expected;
};

class StoredSettingTest : public AppStateTest, public ::testing::WithParamInterface<StoredSetting> {};

// Both keys get the same stored value. Only a stored boolean false reads as false. An absent key,
// text, integer 0 and a date all read as true.
TEST_P(StoredSettingTest, NonBooleanValuesReadAsTrue)
{
    const auto &c = GetParam();
    for (const char *key : {"textCleanupEnabled", "autoSaveToPellora"}) {
        if (c.stored.isValid())
            UserDefaults::setValue(QLatin1String(key), c.stored);
    }
    AppState state(probe);
    EXPECT_EQ(state.textCleanupEnabled(), c.expected);
    EXPECT_EQ(state.autoSaveToPellora(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Values, StoredSettingTest,
                         ::testing::Values(StoredSetting{"absent", QVariant(), true},
                                           StoredSetting{"false", QVariant(false), false},
                                           StoredSetting{"true", QVariant(true), true},
                                           StoredSetting{"text", QVariant(QStringLiteral("nope")), true},
                                           StoredSetting{"number", QVariant(0), true},
                                           StoredSetting{"date", QVariant(QDateTime::currentDateTimeUtc()), true}),
                         [](const auto &info) { return std::string(info.param.name); });

// microphone is the raw integer the probe reports. trusted decides the accessibility status.
struct PermissionCase {
    const char *name;
    bool trusted;
    int microphone;
    PermissionStatus accessibility;
    PermissionStatus expectedMicrophone;
};

class PermissionMappingTest : public AppStateTest, public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(PermissionMappingTest, MapsSystemStatus)
{
    const auto &c = GetParam();
    probe->trusted = c.trusted;
    probe->microphone = c.microphone;
    AppState state(probe);
    state.refreshPermissions();
    EXPECT_EQ(state.permissionState().accessibility, c.accessibility);
    EXPECT_EQ(state.permissionState().microphone, c.expectedMicrophone);
}

// Across these rows, trusted maps to granted and untrusted to denied. For microphone, 0 maps to
// unknown, 1 and 2 to denied, 3 to granted, and values outside 0–3, such as 7 and -1, to unknown.
INSTANTIATE_TEST_SUITE_P(
    Table, PermissionMappingTest,
    ::testing::Values(
        PermissionCase{"notDetermined", true, 0, PermissionStatus::granted, PermissionStatus::unknown},
        PermissionCase{"restricted", true, 1, PermissionStatus::granted, PermissionStatus::denied},
        PermissionCase{"denied", false, 2, PermissionStatus::denied, PermissionStatus::denied},
        PermissionCase{"authorized", true, 3, PermissionStatus::granted, PermissionStatus::granted},
        PermissionCase{"unknownValue", false, 7, PermissionStatus::denied, PermissionStatus::unknown},
        PermissionCase{"negativeValue", true, -1, PermissionStatus::granted, PermissionStatus::unknown}),
    [](const auto &info) { return std::string(info.param.name); });

// Each enum value's text form is its case name spelled exactly.
TEST(EnumText, CaseNamesAreTheirTextForm)
{
    EXPECT_EQ(toString(RecordingState::processing), QStringLiteral("processing"));
    EXPECT_EQ(toString(PermissionStatus::denied), QStringLiteral("denied"));
    EXPECT_EQ(toString(ModelState::downloadFailed), QStringLiteral("downloadFailed"));
    EXPECT_EQ(toString(PermissionType::microphone), QStringLiteral("microphone"));
}

} // namespace
