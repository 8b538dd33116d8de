#pragma once

#include "AppState.h"
#include "OnboardingPlatform.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <memory>
#include <vector>

class OnboardingStepView;
class QWindow;

// The content of the onboarding window: the Accessibility step, then the
// microphone step, then "All Set!". Records each grant in AppState; the
// services that need them are set up by whoever watches AppState. Main thread
// only; a new window gets a new OnboardingWindow, so everything starts afresh.
class OnboardingWindow : public QObject {
    Q_OBJECT
    Q_MOC_INCLUDE("OnboardingStepView.h")
    Q_PROPERTY(int currentStep READ currentStep NOTIFY contentChanged)
    Q_PROPERTY(bool showingCompletion READ showingCompletion NOTIFY contentChanged)
    Q_PROPERTY(QString stepCounterText READ stepCounterText NOTIFY contentChanged)
    Q_PROPERTY(OnboardingStepView *step READ step NOTIFY contentChanged)
    Q_PROPERTY(bool animated READ animated NOTIFY contentChanged)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(int fixedWidth READ fixedWidth CONSTANT)
    Q_PROPERTY(int fixedHeight READ fixedHeight CONSTANT)
    Q_PROPERTY(QString heading READ heading CONSTANT)
    Q_PROPERTY(QString completionTitle READ completionTitle CONSTANT)
    Q_PROPERTY(QString completionMessage READ completionMessage CONSTANT)
    Q_PROPERTY(QString getStartedText READ getStartedText CONSTANT)
    Q_PROPERTY(int transitionMilliseconds READ transitionMilliseconds CONSTANT)
    Q_PROPERTY(int windowFlags READ windowFlagsValue CONSTANT)
    Q_PROPERTY(bool drawsOwnBorder READ drawsOwnBorder CONSTANT)

public:
    static constexpr const char *windowTitle = "Onboarding";
    static constexpr int width = 400;
    static constexpr int height = 500;
    static constexpr std::chrono::milliseconds buttonRemovalDelay{100};
    static constexpr const char *hasLaunchedBeforeKey = "hasLaunchedBefore";

    OnboardingWindow(AppState &appState, OnboardingPlatform platform, QObject *parent = nullptr);
    ~OnboardingWindow() override;

    int currentStep() const { return m_currentStep; }
    bool showingCompletion() const { return m_showingCompletion; }
    QString stepCounterText() const;
    // The step on screen; null while the completion view shows.
    OnboardingStepView *step() const;
    // Whether the last change of the content is animated (0.3 s ease-in-out).
    bool animated() const { return m_animated; }

    static QString title() { return QLatin1String(windowTitle); }
    static int fixedWidth() { return width; }
    static int fixedHeight() { return height; }
    static QString heading() { return QStringLiteral("Pellora Zaveviv Setup"); }
    static QString completionTitle() { return QStringLiteral("All Set!"); }
    static QString completionMessage() { return QStringLiteral("Pellora Zaveviv is ready to use. You can close this window."); }
    static QString getStartedText() { return QStringLiteral("Get Started"); }
    static int transitionMilliseconds() { return 300; }

    // The flags the window has from its first show: no close and no minimise
    // button. KWin, Mutter and most others take that from the Motif hints Qt
    // derives from the flags; openbox ignores those hints for both buttons and
    // drops them only for a splash window, which it shows without a frame.
    static Qt::WindowFlags windowFlagsFor(const QString &windowManager);
    Qt::WindowFlags windowFlags() const { return windowFlagsFor(m_windowManager); }
    int windowFlagsValue() const { return int(windowFlags()); }
    // No frame from the window manager: the window draws a thin edge of its own.
    bool drawsOwnBorder() const { return (windowFlags() & Qt::WindowType_Mask) == Qt::SplashScreen; }

    // The colours the window and its steps draw with, each readable on
    // `window` (the palette's window colour): "secondaryText" (the dimmed
    // description, counter and captions, from `dimmed`) and the green and
    // orange texts at 4.5:1 or more; "accentSymbol" (from `accent`) and
    // "greenSymbol" at 3:1 or more. `windowText` is the strongest colour there is.
    Q_INVOKABLE QVariantMap colours(const QColor &window, const QColor &windowText, const QColor &dimmed,
                                    const QColor &accent) const;
    static constexpr double textContrast = 4.5;
    static constexpr double symbolContrast = 3.0;

    // The content came on screen: skip what is granted, and 0.1 s later take
    // the close and minimise buttons off the window. From then on the window
    // follows AppState: a permission granted there (by the permission watcher,
    // a refresh) is taken by the step that waits for it as its own poll would.
    Q_INVOKABLE void appeared();
    // The window closed: its step leaves the screen.
    Q_INVOKABLE void disappeared();

    void accessibilityGranted();
    void microphoneGranted();
    void checkExistingPermissions();
    void removeWindowButtons();
    // "Get Started": records the first launch and closes the window.
    Q_INVOKABLE void completeOnboarding();

    // The first of the application's windows with this title, if any.
    static QWindow *findWindow(const QString &title);
    // Takes the close and minimise buttons off `window`, one flag at a time,
    // keeping every other flag.
    static void removeCloseAndMinimizeButtons(QWindow *window);

signals:
    void contentChanged();

private:
    void setContent(int currentStep, bool showingCompletion, bool animated);
    void showStepFor(PermissionType type);
    void followPermissions();

    AppState &m_appState;
    OnboardingPlatform m_platform;
    int m_currentStep = 0;
    bool m_showingCompletion = false;
    bool m_animated = false;
    bool m_onScreen = false;
    QString m_windowManager;
    // Every step this window made: one that left the screen may still have a
    // grant to deliver, and QML may still hold it while it fades out.
    std::vector<std::shared_ptr<OnboardingStepView>> m_steps;
    std::shared_ptr<OnboardingStepView> m_step;
};
