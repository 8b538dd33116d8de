#include "OnboardingWindow.h"

#include "OnboardingStepView.h"
#include "Scheduler.h"
#include "SymbolIcon.h"
#include "UserDefaults.h"

#include <QGuiApplication>
#include <QQmlEngine>
#include <QWindow>

OnboardingWindow::OnboardingWindow(AppState &appState, OnboardingPlatform platform, QObject *parent)
    : QObject(parent)
    , m_appState(appState)
    , m_platform(std::move(platform))
{
    if (m_platform.windowManagerName)
        m_windowManager = m_platform.windowManagerName();
    showStepFor(PermissionType::accessibility);
    connect(&m_appState, &AppState::permissionStateChanged, this, &OnboardingWindow::followPermissions);
}

OnboardingWindow::~OnboardingWindow()
{
    if (m_step)
        m_step->disappear();
}

QString OnboardingWindow::stepCounterText() const
{
    return QStringLiteral("Step %1 of 2").arg(m_currentStep + 1);
}

OnboardingStepView *OnboardingWindow::step() const
{
    return m_step.get();
}

void OnboardingWindow::showStepFor(PermissionType type)
{
    // The grant is recorded in AppState even when this window is gone by then;
    // only the window's own move to the next view needs the window.
    QPointer<OnboardingWindow> window(this);
    QPointer<AppState> state(&m_appState);
    auto onGranted = [window, state, type] {
        if (window) {
            type == PermissionType::accessibility ? window->accessibilityGranted() : window->microphoneGranted();
        } else if (state) {
            type == PermissionType::accessibility ? state->setAccessibilityPermission(PermissionStatus::granted)
                                                  : state->setMicrophonePermission(PermissionStatus::granted);
        }
    };
    m_step = OnboardingStepView::create(type, std::move(onGranted), m_platform);
    // Shared with the grants still pending: QML must never delete it.
    QQmlEngine::setObjectOwnership(m_step.get(), QQmlEngine::CppOwnership);
    m_steps.push_back(m_step);
}

void OnboardingWindow::setContent(int currentStep, bool showingCompletion, bool animated)
{
    const bool stepChanged = currentStep != m_currentStep;
    const bool completionChanged = showingCompletion != m_showingCompletion;
    if (!stepChanged && !completionChanged)
        return;
    m_currentStep = currentStep;
    m_showingCompletion = showingCompletion;
    m_animated = animated;

    // The view chosen now: completion, the Accessibility step (0) or the
    // microphone step. A different view means the old step leaves the screen
    // and the new one starts afresh.
    if (m_step)
        m_step->disappear();
    m_step.reset();
    if (!m_showingCompletion)
        showStepFor(m_currentStep == 0 ? PermissionType::accessibility : PermissionType::microphone);
    emit contentChanged();
    // A step that comes while its permission is already granted takes it at once.
    followPermissions();
}

void OnboardingWindow::followPermissions()
{
    if (!m_onScreen || !m_step)
        return;
    const PermissionState permissions = m_appState.permissionState();
    const PermissionStatus awaited = m_step->permissionType() == PermissionType::accessibility
        ? permissions.accessibility
        : permissions.microphone;
    // As the step's own poll would on seeing it: the checkmark now, the next
    // view 0.5 s later. A step already granted is left as it is.
    if (awaited == PermissionStatus::granted)
        m_step->markGranted();
}

void OnboardingWindow::accessibilityGranted()
{
    m_appState.setAccessibilityPermission(PermissionStatus::granted);
    setContent(1, m_showingCompletion, true);
}

void OnboardingWindow::microphoneGranted()
{
    m_appState.setMicrophonePermission(PermissionStatus::granted);
    setContent(m_currentStep, true, true);
}

void OnboardingWindow::checkExistingPermissions()
{
    const PermissionState permissions = m_appState.permissionState();
    if (permissions.accessibility == PermissionStatus::granted)
        setContent(1, m_showingCompletion, false);
    if (permissions.accessibility == PermissionStatus::granted && permissions.microphone == PermissionStatus::granted)
        setContent(m_currentStep, true, false);
}

void OnboardingWindow::appeared()
{
    checkExistingPermissions();
    removeWindowButtons();
    m_onScreen = true;
}

void OnboardingWindow::disappeared()
{
    m_onScreen = false;
    if (m_step)
        m_step->disappear();
}

Qt::WindowFlags OnboardingWindow::windowFlagsFor(const QString &windowManager)
{
    const Qt::WindowFlags hints = Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
        | Qt::WindowMaximizeButtonHint;
    if (windowManager.compare(QLatin1String("Openbox"), Qt::CaseInsensitive) == 0)
        return Qt::SplashScreen | hints;
    return Qt::Window | hints;
}

QVariantMap OnboardingWindow::colours(const QColor &window, const QColor &windowText, const QColor &dimmed,
                                      const QColor &accent) const
{
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    const auto text = [&](const QColor &wanted) {
        return SymbolIcon::readableOn(wanted, window, windowText, textContrast);
    };
    const auto symbol = [&](const QColor &wanted) {
        return SymbolIcon::readableOn(wanted, window, windowText, symbolContrast);
    };
    return {
        {QStringLiteral("secondaryText"), text(dimmed)},
        {QStringLiteral("greenText"), text(SymbolIcon::green(palette))},
        {QStringLiteral("orangeText"), text(SymbolIcon::orange(palette))},
        {QStringLiteral("accentSymbol"), symbol(accent)},
        {QStringLiteral("greenSymbol"), symbol(SymbolIcon::green(palette))},
    };
}

void OnboardingWindow::removeWindowButtons()
{
    m_platform.scheduler->schedule(buttonRemovalDelay, [] {
        if (QWindow *window = findWindow(QLatin1String(windowTitle)))
            removeCloseAndMinimizeButtons(window);
    });
}

void OnboardingWindow::completeOnboarding()
{
    UserDefaults::setBool(QLatin1String(hasLaunchedBeforeKey), true);
    if (QWindow *window = findWindow(QLatin1String(windowTitle)))
        window->close();
}

QWindow *OnboardingWindow::findWindow(const QString &title)
{
    const QWindowList windows = QGuiApplication::topLevelWindows();
    for (QWindow *window : windows) {
        if (window->title() == title)
            return window;
    }
    return nullptr;
}

namespace {

constexpr Qt::WindowFlags buttonHints = Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
    | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint;

// The window's flags with the decorations a plain window gets by default made
// explicit: a window that names none of them has them all.
Qt::WindowFlags effectiveFlags(const QWindow *window)
{
    Qt::WindowFlags flags = window->flags();
    if ((flags & Qt::WindowType_Mask) == Qt::Window && !(flags & buttonHints))
        flags |= Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
            | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint;
    return flags;
}

} // namespace

void OnboardingWindow::removeCloseAndMinimizeButtons(QWindow *window)
{
    window->setFlags(effectiveFlags(window) & ~Qt::WindowCloseButtonHint);
    window->setFlags(effectiveFlags(window) & ~Qt::WindowMinimizeButtonHint);
}
