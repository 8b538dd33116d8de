#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace platform {
class PermissionProbe;
struct PermissionReport;
}

enum class RecordingState { idle, recording, processing };
enum class PermissionStatus { unknown, granted, denied };
enum class ModelState { notDownloaded, downloading, downloaded, loading, ready, downloadFailed, loadFailed };
enum class PermissionType { accessibility, microphone };

// The two permissions; compared member by member by whoever needs to.
struct PermissionState {
    PermissionStatus accessibility = PermissionStatus::unknown;
    PermissionStatus microphone = PermissionStatus::unknown;
};

// Text form of each case: its name, as used in log lines.
QString toString(RecordingState state);
QString toString(PermissionStatus status);
QString toString(ModelState state);
QString toString(PermissionType type);

// The microphone status as the platform reports it, mapped to a permission.
PermissionStatus microphoneStatusFromPlatform(int platformStatus);

// The one observable state object of the application. Main thread only.
//
// Notification rule: a write that leaves a value as it was is silent; a write
// that changes it emits the field's signal after the value is stored.
// permissionState is the exception: every write of it (whole or one member)
// notifies. The two settings are written to the user defaults on every write,
// silent or not.
class AppState : public QObject {
    Q_OBJECT
    Q_PROPERTY(RecordingState recordingState READ recordingState WRITE setRecordingState NOTIFY recordingStateChanged)
    Q_PROPERTY(ModelState modelState READ modelState WRITE setModelState NOTIFY modelStateChanged)
    Q_PROPERTY(int modelDownloadProgress READ modelDownloadProgress WRITE setModelDownloadProgress NOTIFY modelDownloadProgressChanged)
    Q_PROPERTY(ModelState cleanupModelState READ cleanupModelState WRITE setCleanupModelState NOTIFY cleanupModelStateChanged)
    Q_PROPERTY(int cleanupModelDownloadProgress READ cleanupModelDownloadProgress WRITE setCleanupModelDownloadProgress NOTIFY cleanupModelDownloadProgressChanged)
    Q_PROPERTY(bool textCleanupEnabled READ textCleanupEnabled WRITE setTextCleanupEnabled NOTIFY textCleanupEnabledChanged)
    Q_PROPERTY(bool pelloraConnected READ pelloraConnected WRITE setPelloraConnected NOTIFY pelloraConnectedChanged)
    Q_PROPERTY(bool autoSaveToPellora READ autoSaveToPellora WRITE setAutoSaveToPellora NOTIFY autoSaveToPelloraChanged)

public:
    static constexpr const char *textCleanupEnabledKey = "textCleanupEnabled";
    static constexpr const char *autoSaveToPelloraKey = "autoSaveToPellora";

    // `probe` answers refreshPermissions; without one the real Linux probe is used.
    explicit AppState(std::shared_ptr<platform::PermissionProbe> probe = nullptr, QObject *parent = nullptr);
    ~AppState() override;

    RecordingState recordingState() const { return m_recordingState; }
    void setRecordingState(RecordingState state);

    const PermissionState &permissionState() const { return m_permissionState; }
    void setPermissionState(PermissionState state);
    void setAccessibilityPermission(PermissionStatus status);
    void setMicrophonePermission(PermissionStatus status);

    const std::vector<float> &audioBuffer() const { return m_audioBuffer; }
    void setAudioBuffer(const std::vector<float> &samples);
    void setAudioBuffer(std::vector<float> &&samples);
    // Hands the samples over and leaves the buffer empty (a write of the empty array).
    std::vector<float> takeAudioBuffer();

    ModelState modelState() const { return m_modelState; }
    void setModelState(ModelState state);
    int modelDownloadProgress() const { return m_modelDownloadProgress; }
    void setModelDownloadProgress(int percent);

    const std::optional<QString> &lastInjectionStatus() const { return m_lastInjectionStatus; }
    void setLastInjectionStatus(std::optional<QString> status);

    std::optional<int32_t> targetAppPID() const { return m_targetAppPID; }
    void setTargetAppPID(std::optional<int32_t> pid);

    ModelState cleanupModelState() const { return m_cleanupModelState; }
    void setCleanupModelState(ModelState state);
    int cleanupModelDownloadProgress() const { return m_cleanupModelDownloadProgress; }
    void setCleanupModelDownloadProgress(int percent);

    bool textCleanupEnabled() const { return m_textCleanupEnabled; }
    void setTextCleanupEnabled(bool enabled);

    bool pelloraConnected() const { return m_pelloraConnected; }
    void setPelloraConnected(bool connected);
    const std::optional<QString> &pelloraUsername() const { return m_pelloraUsername; }
    void setPelloraUsername(std::optional<QString> name);

    bool autoSaveToPellora() const { return m_autoSaveToPellora; }
    void setAutoSaveToPellora(bool enabled);

    // Reads both permissions from the system; never asks for one. What was
    // missing is kept for missingPrerequisites().
    void refreshPermissions();
    // Writes both permissions from a report taken earlier (off the main
    // thread, say), as refreshPermissions does.
    void applyPermissionReport(const platform::PermissionReport &report);
    // What the last refresh found missing, one phrase each; empty when both
    // permissions were there.
    const QStringList &missingPrerequisites() const { return m_missingPrerequisites; }

    platform::PermissionProbe &permissionProbe() const { return *m_probe; }
    const std::shared_ptr<platform::PermissionProbe> &sharedPermissionProbe() const { return m_probe; }

signals:
    void recordingStateChanged();
    void permissionStateChanged();
    void audioBufferChanged();
    void modelStateChanged();
    void modelDownloadProgressChanged();
    void lastInjectionStatusChanged();
    void targetAppPIDChanged();
    void cleanupModelStateChanged();
    void cleanupModelDownloadProgressChanged();
    void textCleanupEnabledChanged();
    void pelloraConnectedChanged();
    void pelloraUsernameChanged();
    void autoSaveToPelloraChanged();

private:
    void storeAudioBuffer(std::vector<float> &&samples, bool changed);

    std::shared_ptr<platform::PermissionProbe> m_probe;
    QStringList m_missingPrerequisites;

    RecordingState m_recordingState = RecordingState::idle;
    PermissionState m_permissionState;
    std::vector<float> m_audioBuffer;
    ModelState m_modelState = ModelState::notDownloaded;
    int m_modelDownloadProgress = 0;
    std::optional<QString> m_lastInjectionStatus;
    std::optional<int32_t> m_targetAppPID;
    ModelState m_cleanupModelState = ModelState::notDownloaded;
    int m_cleanupModelDownloadProgress = 0;
    bool m_textCleanupEnabled = true;
    bool m_pelloraConnected = false;
    std::optional<QString> m_pelloraUsername;
    bool m_autoSaveToPellora = true;
};
