#pragma once

#include "ShortcutRecorder.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class AppState;
class ModelContainer;
class PelloraService;

// The preferences window's content: the user-defined dictation shortcut, the
// clean-up switch and the Pellora account (connect with an API key, or the
// connected account with its disconnect action and the auto-save switch).
//
// The QML form only lays these out and binds to them. The API key typed into
// the form lives in apiKeyInput until a validation succeeds and is then
// dropped; it is never logged. Main thread only.
class PreferencesView : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString apiKeyInput READ apiKeyInput WRITE setApiKeyInput NOTIFY apiKeyInputChanged)
    Q_PROPERTY(bool isValidating READ isValidating NOTIFY isValidatingChanged)
    Q_PROPERTY(QString connectionError READ connectionErrorText NOTIFY connectionErrorChanged)
    Q_PROPERTY(bool hasConnectionError READ hasConnectionError NOTIFY connectionErrorChanged)
    Q_PROPERTY(bool showDisconnectAlert READ showDisconnectAlert WRITE setShowDisconnectAlert NOTIFY showDisconnectAlertChanged)
    Q_PROPERTY(AccountSection accountSection READ accountSection NOTIFY accountSectionChanged)
    // accountSection's case name, for the QML form: "connected", "verifying", "keyEntry".
    Q_PROPERTY(QString accountState READ accountState NOTIFY accountSectionChanged)
    Q_PROPERTY(QString connectedLabel READ connectedLabel NOTIFY accountSectionChanged)
    Q_PROPERTY(bool showsValidateButton READ showsValidateButton NOTIFY showsValidateButtonChanged)
    Q_PROPERTY(QString apiKeyPlaceholder READ apiKeyPlaceholder CONSTANT)
    Q_PROPERTY(bool textCleanupEnabled READ textCleanupEnabled WRITE setTextCleanupEnabled NOTIFY textCleanupEnabledChanged)
    Q_PROPERTY(bool autoSaveToPellora READ autoSaveToPellora WRITE setAutoSaveToPellora NOTIFY autoSaveToPelloraChanged)
    Q_PROPERTY(ShortcutRecorder *hotkeyRecorder READ hotkeyRecorder CONSTANT)
    Q_PROPERTY(bool closesOnKeys READ closesOnKeys NOTIFY closesOnKeysChanged)
    Q_PROPERTY(int minimumWidth MEMBER minimumWidth CONSTANT)
    Q_PROPERTY(int minimumHeight MEMBER minimumHeight CONSTANT)

public:
    // Which of its three states the account section shows.
    enum class AccountSection { connected, verifying, keyEntry };
    Q_ENUM(AccountSection)

    static constexpr int minimumWidth = 400;
    static constexpr int minimumHeight = 360;
    static const QString invalidKeyMessage;
    static const QString keyNotSavedMessage;
    static const QString connectedPrefix; // "Connected as "

    // `pelloraService` may be null: then no account action reaches a service.
    // `shortcuts` null: the process-wide shortcut facility, the one the hotkey
    // service listens to.
    PreferencesView(AppState &appState, std::shared_ptr<PelloraService> pelloraService,
                    platform::KeyboardShortcuts *shortcuts = nullptr, QObject *parent = nullptr);
    ~PreferencesView() override;

    // The application's one store, installed for this content as for the
    // history window's; the preferences read nothing from it today.
    void setModelContainer(std::shared_ptr<ModelContainer> container) { m_container = std::move(container); }
    const std::shared_ptr<ModelContainer> &modelContainer() const { return m_container; }

    const QString &apiKeyInput() const { return m_apiKeyInput; }
    void setApiKeyInput(const QString &text);
    bool isValidating() const { return m_isValidating; }
    const std::optional<QString> &connectionError() const { return m_connectionError; }
    QString connectionErrorText() const { return m_connectionError.value_or(QString()); }
    bool hasConnectionError() const { return m_connectionError.has_value(); }
    bool showDisconnectAlert() const { return m_showDisconnectAlert; }
    void setShowDisconnectAlert(bool show);

    AccountSection accountSection() const;
    QString accountState() const;
    // "Connected as " and the user name; empty unless connected.
    QString connectedLabel() const;
    // The validate button exists only while a key is typed and none is being checked.
    bool showsValidateButton() const { return !m_apiKeyInput.isEmpty() && !m_isValidating; }
    // The key field's placeholder: the service's key prefix and "...".
    QString apiKeyPlaceholder() const;

    bool textCleanupEnabled() const;
    void setTextCleanupEnabled(bool enabled);
    bool autoSaveToPellora() const;
    void setAutoSaveToPellora(bool enabled);

    ShortcutRecorder *hotkeyRecorder() const { return m_hotkeyRecorder; }

    // Escape and Ctrl+W close the window, except while the disconnect alert
    // (where Escape is Cancel) is shown or the recorder records a shortcut.
    bool closesOnKeys() const;

    // The validate button: checks the typed key with the service and, when it
    // is accepted and stored, empties the field. A key the keyring did not
    // store shows keyNotSavedMessage, any other failure invalidKeyMessage; the
    // key stays in the field. Returns at once; the check runs on.
    Q_INVOKABLE void validateAndSaveKey();
    // "Disconnect Account" in the account section: asks for confirmation.
    Q_INVOKABLE void requestDisconnect();
    // The confirmation's two buttons; either closes it.
    Q_INVOKABLE void confirmDisconnect();
    Q_INVOKABLE void cancelDisconnect();

signals:
    void apiKeyInputChanged();
    void isValidatingChanged();
    void connectionErrorChanged();
    void showDisconnectAlertChanged();
    void accountSectionChanged();
    void showsValidateButtonChanged();
    void textCleanupEnabledChanged();
    void autoSaveToPelloraChanged();
    void closesOnKeysChanged();

private:
    QCoro::Task<void> validate();
    void setValidating(bool validating);
    void setConnectionError(std::optional<QString> error);
    // Emits the signals of the derived properties whose value moved.
    void refreshDerived();

    AppState &m_appState;
    std::shared_ptr<PelloraService> m_pelloraService;
    std::shared_ptr<ModelContainer> m_container;
    ShortcutRecorder *m_hotkeyRecorder;

    QString m_apiKeyInput;
    bool m_isValidating = false;
    std::optional<QString> m_connectionError;
    bool m_showDisconnectAlert = false;

    AccountSection m_lastSection;
    QString m_lastConnectedLabel;
    bool m_lastShowsValidateButton = false;
    // Shared with a validation in flight, so it never touches a gone view.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
