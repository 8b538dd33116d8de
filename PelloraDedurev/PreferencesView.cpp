/*
 * Backs the preferences form with properties over AppState, a key-checking service and a shortcut
 * recorder. Edits to the typed key and the validating flag, plus AppState's connection signals,
 * all funnel into refreshDerived(), which compares the derived properties with cached copies and
 * emits only for those that moved. validateAndSaveKey() starts the validate() coroutine and
 * returns. The coroutine holds a weak handle on m_alive, so it stops quietly if the view is
 * destroyed while the service answers.
 */
#include "PreferencesView.h"

#include "AppState.h"
#include "KeyboardShortcuts.h"
#include "PasswordFieldAccessible.h"
#include "PelloraService.h"
#include "ShortcutRecorder.h"

const QString PreferencesView::invalidKeyMessage =
    QStringLiteral("Invalid API key \u2014 check the key and try again.");
const QString PreferencesView::keyNotSavedMessage = QStringLiteral("The key could not be saved in the keyring.");
const QString PreferencesView::connectedPrefix = QStringLiteral("Connected as ");

PreferencesView::PreferencesView(AppState &appState, std::shared_ptr<PelloraService> pelloraService,
                                 platform::KeyboardShortcuts *shortcuts, QObject *parent)
    : QObject(parent)
    , m_appState(appState)
    , m_pelloraService(std::move(pelloraService))
    , m_hotkeyRecorder(new ShortcutRecorder(shortcuts ? *shortcuts : platform::KeyboardShortcuts::shared(),
                                            platform::ShortcutName::customDictationHotkey(), &appState, this))
    , m_lastSection(accountSection())
    , m_lastConnectedLabel(connectedLabel())
{
    // The key field must never reach assistive technology as plain text.
    PasswordFieldAccessible::install();
    connect(&m_appState, &AppState::pelloraConnectedChanged, this, &PreferencesView::refreshDerived);
    connect(&m_appState, &AppState::pelloraUsernameChanged, this, &PreferencesView::refreshDerived);
    connect(&m_appState, &AppState::textCleanupEnabledChanged, this, &PreferencesView::textCleanupEnabledChanged);
    connect(&m_appState, &AppState::autoSaveToPelloraChanged, this, &PreferencesView::autoSaveToPelloraChanged);
    // closesOnKeys is derived from the alert flag and the recorder's recording state, so either
    // change re-announces it.
    connect(this, &PreferencesView::showDisconnectAlertChanged, this, &PreferencesView::closesOnKeysChanged);
    connect(m_hotkeyRecorder, &ShortcutRecorder::recordingChanged, this, &PreferencesView::closesOnKeysChanged);
}

PreferencesView::~PreferencesView()
{
    // Expires the weak handle held by a pending validate(), so its resumption returns before
    // touching this object.
    m_alive.reset();
}

void PreferencesView::setApiKeyInput(const QString &text)
{
    if (m_apiKeyInput == text)
        return;
    m_apiKeyInput = text;
    emit apiKeyInputChanged();
    // Needed because showsValidateButton depends on whether the input is empty.
    refreshDerived();
}

void PreferencesView::setShowDisconnectAlert(bool show)
{
    if (m_showDisconnectAlert == show)
        return;
    m_showDisconnectAlert = show;
    emit showDisconnectAlertChanged();
}

bool PreferencesView::closesOnKeys() const
{
    return !m_showDisconnectAlert && !m_hotkeyRecorder->recording();
}

PreferencesView::AccountSection PreferencesView::accountSection() const
{
    // Connected outranks verifying. Both the flag and a present user name are required, and
    // connectedLabel() dereferences that name.
    if (m_appState.pelloraConnected() && m_appState.pelloraUsername())
        return AccountSection::connected;
    if (m_isValidating)
        return AccountSection::verifying;
    return AccountSection::keyEntry;
}

QString PreferencesView::accountState() const
{
    switch (accountSection()) {
    case AccountSection::connected:
        return QStringLiteral("connected");
    case AccountSection::verifying:
        return QStringLiteral("verifying");
    case AccountSection::keyEntry:
        break;
    }
    return QStringLiteral("keyEntry");
}

QString PreferencesView::connectedLabel() const
{
    if (accountSection() != AccountSection::connected)
        return QString();
    return connectedPrefix + *m_appState.pelloraUsername();
}

QString PreferencesView::apiKeyPlaceholder() const
{
    return QLatin1String(PelloraService::apiKeyPrefix) + QStringLiteral("...");
}

bool PreferencesView::textCleanupEnabled() const
{
    return m_appState.textCleanupEnabled();
}

void PreferencesView::setTextCleanupEnabled(bool enabled)
{
    m_appState.setTextCleanupEnabled(enabled);
}

bool PreferencesView::autoSaveToPellora() const
{
    return m_appState.autoSaveToPellora();
}

void PreferencesView::setAutoSaveToPellora(bool enabled)
{
    m_appState.setAutoSaveToPellora(enabled);
}

void PreferencesView::validateAndSaveKey()
{
    // An empty field starts no check. It also leaves any earlier error as it is.
    if (m_apiKeyInput.isEmpty())
        return;
    setValidating(true);
    setConnectionError(std::nullopt);
    // Runs on its own; this returns at the check's first wait.
    validate();
}

QCoro::Task<void> PreferencesView::validate()
{
    // These are copied before the first co_await. After suspension only the copies are safe to
    // consult until alive is checked.
    std::weak_ptr<bool> alive = m_alive;
    // Held by the task, so the service outlives the request.
    std::shared_ptr<PelloraService> service = m_pelloraService;
    if (service) {
        // The key is read now. Later edits to the field do not change what the service checks.
        QCoro::Task<PelloraResult<void>> connecting = service->connect(m_apiKeyInput);
        PelloraResult<void> result = co_await std::move(connecting);
        if (alive.expired())
            co_return;
        if (!result.ok()) {
            // The service's answers all read as a bad key; nothing is logged.
            const bool notStored = result.failure().kind() == PelloraFailure::Kind::keyring;
            // The key stays in the field. Clearing validating makes the validate button reappear,
            // because the input is still non-empty.
            setConnectionError(notStored ? keyNotSavedMessage : invalidKeyMessage);
            setValidating(false);
            co_return;
        }
    }
    // The input is cleared before validating drops. Either refreshDerived() call therefore sees an
    // empty input, and the validate button never flashes back on.
    setApiKeyInput(QString());
    setValidating(false);
}

void PreferencesView::requestDisconnect()
{
    setShowDisconnectAlert(true);
}

void PreferencesView::confirmDisconnect()
{
    if (m_pelloraService)
        m_pelloraService->disconnect();
    setShowDisconnectAlert(false);
}

void PreferencesView::cancelDisconnect()
{
    setShowDisconnectAlert(false);
}

void PreferencesView::setValidating(bool validating)
{
    if (m_isValidating == validating)
        return;
    m_isValidating = validating;
    emit isValidatingChanged();
    refreshDerived();
}

void PreferencesView::setConnectionError(std::optional<QString> error)
{
    // std::nullopt and an empty string are different values here. Only nullopt makes
    // hasConnectionError false.
    if (m_connectionError == error)
        return;
    m_connectionError = std::move(error);
    emit connectionErrorChanged();
}

void PreferencesView::refreshDerived()
{
    const AccountSection section = accountSection();
    const QString label = connectedLabel();
    // The label is compared as well as the section. A user-name change while connected keeps the
    // section but must still re-notify connectedLabel, which shares the accountSectionChanged
    // signal.
    if (section != m_lastSection || label != m_lastConnectedLabel) {
        m_lastSection = section;
        m_lastConnectedLabel = label;
        emit accountSectionChanged();
    }
    if (showsValidateButton() != m_lastShowsValidateButton) {
        m_lastShowsValidateButton = showsValidateButton();
        emit showsValidateButtonChanged();
    }
}
