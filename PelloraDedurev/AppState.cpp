/*
 * Implements AppState's setters under the header's notification rule, mostly through the assign
 * helper, together with the text names of the enums, the mapping of the platform's microphone
 * status and the permission refresh from the probe. Audio buffer writes compare the samples
 * element by element, and the two settings also write to the user defaults.
 */
#include "AppState.h"

#include "LinuxPermissionProbe.h"
#include "UserDefaults.h"

#include <algorithm>

// Each of these switches returns the empty string for a value outside the enum's cases.
QString toString(RecordingState state)
{
    switch (state) {
    case RecordingState::idle: return QStringLiteral("idle");
    case RecordingState::recording: return QStringLiteral("recording");
    case RecordingState::processing: return QStringLiteral("processing");
    }
    return {};
}

QString toString(PermissionStatus status)
{
    switch (status) {
    case PermissionStatus::unknown: return QStringLiteral("unknown");
    case PermissionStatus::granted: return QStringLiteral("granted");
    case PermissionStatus::denied: return QStringLiteral("denied");
    }
    return {};
}

QString toString(ModelState state)
{
    switch (state) {
    case ModelState::notDownloaded: return QStringLiteral("notDownloaded");
    case ModelState::downloading: return QStringLiteral("downloading");
    case ModelState::downloaded: return QStringLiteral("downloaded");
    case ModelState::loading: return QStringLiteral("loading");
    case ModelState::ready: return QStringLiteral("ready");
    case ModelState::downloadFailed: return QStringLiteral("downloadFailed");
    case ModelState::loadFailed: return QStringLiteral("loadFailed");
    }
    return {};
}

QString toString(PermissionType type)
{
    switch (type) {
    case PermissionType::accessibility: return QStringLiteral("accessibility");
    case PermissionType::microphone: return QStringLiteral("microphone");
    }
    return {};
}

// Compared as int against the platform's values: restricted and denied both become denied, and any
// value not listed, as well as notDetermined, becomes unknown.
PermissionStatus microphoneStatusFromPlatform(int platformStatus)
{
    switch (platformStatus) {
    case int(platform::MicrophoneAuthorization::notDetermined): return PermissionStatus::unknown;
    case int(platform::MicrophoneAuthorization::restricted): return PermissionStatus::denied;
    case int(platform::MicrophoneAuthorization::denied): return PermissionStatus::denied;
    case int(platform::MicrophoneAuthorization::authorized): return PermissionStatus::granted;
    default: return PermissionStatus::unknown;
    }
}

namespace {

// Writes `value` into `field` and emits `changed` only when it differs.
template <typename T, typename Signal>
void assign(AppState *self, T &field, T value, Signal changed)
{
    // Uses the type's own ==, so for the optional strings an absent value and an empty string
    // differ and switching between them notifies.
    if (field == value)
        return;
    field = std::move(value);
    // The signal is reached through a member pointer and emitted after the store, so connected
    // slots read the new value.
    emit(self->*changed)();
}

bool sameSamples(const std::vector<float> &a, const std::vector<float> &b)
{
    // Floating-point equality element by element: a NaN never equals anything,
    // so a buffer holding one always counts as new.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

} // namespace

AppState::AppState(std::shared_ptr<platform::PermissionProbe> probe, QObject *parent)
    : QObject(parent)
    , m_probe(probe ? std::move(probe) : std::make_shared<platform::LinuxPermissionProbe>())
    , m_textCleanupEnabled(UserDefaults::boolValue(QLatin1String(textCleanupEnabledKey)).value_or(true))
    , m_autoSaveToPellora(UserDefaults::boolValue(QLatin1String(autoSaveToPelloraKey)).value_or(true))
{
}

AppState::~AppState() = default;

void AppState::setRecordingState(RecordingState state)
{
    assign(this, m_recordingState, state, &AppState::recordingStateChanged);
}

void AppState::setPermissionState(PermissionState state)
{
    // No comparison here: the permission setters always notify, even when the value is unchanged.
    m_permissionState = state;
    emit permissionStateChanged();
}

void AppState::setAccessibilityPermission(PermissionStatus status)
{
    m_permissionState.accessibility = status;
    emit permissionStateChanged();
}

void AppState::setMicrophonePermission(PermissionStatus status)
{
    m_permissionState.microphone = status;
    emit permissionStateChanged();
}

void AppState::storeAudioBuffer(std::vector<float> &&samples, bool changed)
{
    m_audioBuffer = std::move(samples);
    if (changed)
        emit audioBufferChanged();
}

void AppState::setAudioBuffer(const std::vector<float> &samples)
{
    // Storing the array onto itself is skipped; otherwise the move into m_audioBuffer below would
    // be a self-move.
    if (&samples == &m_audioBuffer)
        return; // the very array already stored
    // Worked out before the store, since afterwards the comparison would be against the new
    // samples themselves.
    const bool changed = !sameSamples(samples, m_audioBuffer);
    storeAudioBuffer(std::vector<float>(samples), changed);
}

void AppState::setAudioBuffer(std::vector<float> &&samples)
{
    // Same guard as the copying overload: moving m_audioBuffer into itself would leave it in an
    // unspecified state.
    if (&samples == &m_audioBuffer)
        return;
    const bool changed = !sameSamples(samples, m_audioBuffer);
    storeAudioBuffer(std::move(samples), changed);
}

std::vector<float> AppState::takeAudioBuffer()
{
    std::vector<float> taken = std::move(m_audioBuffer);
    // A moved-from vector is only valid, not guaranteed empty, so it is cleared explicitly.
    m_audioBuffer.clear();
    // Taking from an empty buffer leaves it as it was and stays silent, as for any unchanged
    // write.
    if (!taken.empty())
        emit audioBufferChanged();
    return taken;
}

void AppState::setModelState(ModelState state)
{
    assign(this, m_modelState, state, &AppState::modelStateChanged);
}

void AppState::setModelDownloadProgress(int percent)
{
    assign(this, m_modelDownloadProgress, percent, &AppState::modelDownloadProgressChanged);
}

void AppState::setLastInjectionStatus(std::optional<QString> status)
{
    assign(this, m_lastInjectionStatus, std::move(status), &AppState::lastInjectionStatusChanged);
}

void AppState::setTargetAppPID(std::optional<int32_t> pid)
{
    assign(this, m_targetAppPID, pid, &AppState::targetAppPIDChanged);
}

void AppState::setCleanupModelState(ModelState state)
{
    assign(this, m_cleanupModelState, state, &AppState::cleanupModelStateChanged);
}

void AppState::setCleanupModelDownloadProgress(int percent)
{
    assign(this, m_cleanupModelDownloadProgress, percent, &AppState::cleanupModelDownloadProgressChanged);
}

void AppState::setTextCleanupEnabled(bool enabled)
{
    // The setting is saved even when unchanged; only the signal depends on the comparison.
    const bool changed = m_textCleanupEnabled != enabled;
    m_textCleanupEnabled = enabled;
    UserDefaults::setBool(QLatin1String(textCleanupEnabledKey), enabled);
    if (changed)
        emit textCleanupEnabledChanged();
}

void AppState::setPelloraConnected(bool connected)
{
    assign(this, m_pelloraConnected, connected, &AppState::pelloraConnectedChanged);
}

void AppState::setPelloraUsername(std::optional<QString> name)
{
    assign(this, m_pelloraUsername, std::move(name), &AppState::pelloraUsernameChanged);
}

void AppState::setAutoSaveToPellora(bool enabled)
{
    const bool changed = m_autoSaveToPellora != enabled;
    m_autoSaveToPellora = enabled;
    UserDefaults::setBool(QLatin1String(autoSaveToPelloraKey), enabled);
    if (changed)
        emit autoSaveToPelloraChanged();
}

void AppState::refreshPermissions()
{
    applyPermissionReport(m_probe->report());
}

void AppState::applyPermissionReport(const platform::PermissionReport &report)
{
    // Cleared before filling, so phrases from an earlier report do not linger.
    m_missingPrerequisites.clear();
    for (const std::string &phrase : report.missing)
        m_missingPrerequisites << QString::fromStdString(phrase);
    // Accessibility has only two outcomes here, never unknown; the list is already updated, so
    // slots of the two signals emitted below see it.
    setAccessibilityPermission(report.accessibilityTrusted ? PermissionStatus::granted : PermissionStatus::denied);
    setMicrophonePermission(microphoneStatusFromPlatform(report.microphoneStatus));
}
