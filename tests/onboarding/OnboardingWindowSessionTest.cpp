// The real onboarding window in the desktop session: opened by the
// application's own handler through the window id, its title, size and
// buttons as the window manager sees them, the whole walk clicked through its
// QML, and a screenshot of every state in light and dark.
#include "AppDelegate.h"
#include "AppScenes.h"
#include "AppState.h"
#include "FakePermissionProbe.h"
#include "OnboardingFakes.h"
#include "OnboardingStepView.h"
#include "OnboardingWindow.h"
#include "PelloraDedurevApp.h"
#include "QmlWindowLoader.h"
#include "SceneWindows.h"
#include "TestSupport.h"
#include "UserDefaults.h"
#include "WindowTestSupport.h"

#include <QAccessible>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPalette>
#include <QProcess>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace onboardingtest;
using namespace testsupport;

namespace {

// What the window asks of the window manager (_MOTIF_WM_HINTS), read from the
// X server. (openbox keeps its own close action whatever a window asks; the
// GNOME and KDE window managers drop the buttons.)
struct MotifHints {
    unsigned functions = 0;
    unsigned decorations = 0;
};
constexpr unsigned mwmFuncMove = 0x4, mwmFuncMinimize = 0x8, mwmFuncClose = 0x20;
constexpr unsigned mwmDecorTitle = 0x8, mwmDecorMinimize = 0x20;

MotifHints motifHints(QWindow *window)
{
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(window->winId()),
                                          QStringLiteral("_MOTIF_WM_HINTS")});
    xprop.waitForFinished(5000);
    // "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x3, 0x16, 0x5e, 0x0, 0x0": flags, functions, decorations...
    const QString out = QString::fromUtf8(xprop.readAllStandardOutput());
    const QStringList fields = out.section(QLatin1Char('='), 1).split(QLatin1Char(','));
    MotifHints hints;
    if (fields.size() >= 3) {
        hints.functions = fields[1].trimmed().toUInt(nullptr, 16);
        hints.decorations = fields[2].trimmed().toUInt(nullptr, 16);
    }
    return hints;
}

// The application's accessibility tree as AT-SPI gives it: (role, name) pairs.
QList<QPair<QString, QString>> atspiTree(int minLines)
{
    return readAtspiTree(QStringLiteral(ATSPI_TREE), minLines);
}

void click(QQuickWindow *window, const QString &name)
{
    QQuickItem *item = findItem(window, name);
    ASSERT_NE(item, nullptr) << name.toStdString();
    ASSERT_TRUE(item->isVisible()) << name.toStdString();
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
}

// The texts the user can read in the window right now.
QStringList visibleTexts(QQuickWindow *window)
{
    QStringList texts;
    for (QQuickItem *item : allItems(window)) {
        bool shown = item->isVisible() && item->opacity() > 0;
        for (QQuickItem *up = item->parentItem(); shown && up; up = up->parentItem())
            shown = up->isVisible() && up->opacity() > 0;
        const QString text = itemText(item);
        if (shown && !text.isEmpty() && item->inherits("QQuickText"))
            texts << text;
    }
    return texts;
}

class OnboardingWindowSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!inDesktopSession())
            GTEST_SKIP() << "needs the desktop session";
        qputenv("PELLORA_BASE_URL", "http://127.0.0.1:9/");
    }
    IsolatedHome home;
    QTemporaryDir dir;
};

TEST_F(OnboardingWindowSession, OpensFromTheAppAndIsWalkedThroughToAllSet)
{
    auto probe = std::make_shared<FakePermissionProbe>();
    probe->trusted = false;
    AppDelegate::Hooks hooks;
    hooks.startCleanupModelLoad = [](auto) {};
    hooks.startSpeechModelLoad = [](auto) {};
    QmlWindowLoader loader;
    SceneWindows scenes;
    PelloraDedurevApp app(std::make_unique<AppDelegate>(probe, hooks),
                          [&scenes](const QString &id) { scenes.open(id); },
                          dir.filePath(QStringLiteral("store/default.store")));
    registerAppScenes(scenes, loader, app);
    AppState &state = app.appDelegate().appState();

    // Accessibility missing at launch: the first appearance of the menu
    // content opens the window "onboarding".
    QElapsedTimer sinceLaunch;
    sinceLaunch.start();
    app.launch();
    ASSERT_TRUE(waitUntil([&] { return scenes.window(QStringLiteral("onboarding")) != nullptr; }));
    auto *window = qobject_cast<QQuickWindow *>(scenes.window(QStringLiteral("onboarding")));
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(waitUntil([&] { return window->isExposed(); }));
    EXPECT_EQ(window->title(), QStringLiteral("Onboarding"));
    EXPECT_EQ(window->size(), QSize(400, 500));
    EXPECT_EQ(window->minimumSize(), QSize(400, 500));
    EXPECT_EQ(window->maximumSize(), QSize(400, 500));
    EXPECT_TRUE(motifHints(window).functions & mwmFuncClose) << "the buttons go only 0.1 s after showing";

    // 0.1 s after showing: no close or minimise button, the rest kept.
    ASSERT_TRUE(waitUntil([&] { return !(window->flags() & Qt::WindowCloseButtonHint)
                                       && window->flags().testFlag(Qt::WindowTitleHint); }));
    EXPECT_GE(sinceLaunch.elapsed(), 100);
    EXPECT_FALSE(window->flags() & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(window->flags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(window->flags() & Qt::WindowSystemMenuHint);
    ASSERT_TRUE(waitUntil([&] { return !(motifHints(window).functions & mwmFuncClose); }));
    const MotifHints hints = motifHints(window);
    EXPECT_FALSE(hints.functions & mwmFuncMinimize);
    EXPECT_FALSE(hints.decorations & mwmDecorMinimize);
    EXPECT_TRUE(hints.functions & mwmFuncMove);
    EXPECT_TRUE(hints.decorations & mwmDecorTitle);

    // Opening it again brings the same window forward.
    scenes.open(QStringLiteral("onboarding"));
    EXPECT_EQ(scenes.window(QStringLiteral("onboarding")), window);

    ASSERT_TRUE(showAndWaitForFrames(window));
    EXPECT_EQ(visibleTexts(window),
              (QStringList{"Pellora Zaveviv Setup", "Step 1 of 2", "Accessibility",
                           "Pellora Zaveviv needs Accessibility access to type text at your cursor position in any app.",
                           "Grant Permission"}));
    EXPECT_FALSE(isBlank(grabToPng(window, QStringLiteral("onboarding-accessibility-waiting"))));

    click(window, QStringLiteral("grantButton"));
    ASSERT_TRUE(waitUntil([&] { return visibleTexts(window).contains(QStringLiteral("Permission not granted")); }));
    EXPECT_TRUE(visibleTexts(window).contains(QStringLiteral("After enabling in System Settings, click Restart below.")));
    EXPECT_TRUE(visibleTexts(window).contains(QStringLiteral("Restart Pellora Zaveviv")));
    ASSERT_TRUE(showAndWaitForFrames(window));
    grabToPng(window, QStringLiteral("onboarding-accessibility-denied"));
    // What assistive technology reads: the window and exactly what is shown.
    using Node = QPair<QString, QString>;
    const QList<Node> tree = atspiTree(10);
    EXPECT_EQ(tree, (QList<Node>{
                        {"application", QCoreApplication::applicationName()},
                        {"frame", "Onboarding"},
                        {"label", "Pellora Zaveviv Setup"},
                        {"label", "Step 1 of 2"},
                        {"heading", "Accessibility"},
                        {"label", "Pellora Zaveviv needs Accessibility access to type text at your cursor position in any app."},
                        {"label", "Permission not granted"},
                        {"push button", "Open System Settings"},
                        {"label", "After enabling in System Settings, click Restart below."},
                        {"push button", "Restart Pellora Zaveviv"},
                    }));

    // The user turns accessibility on; the next poll sees it.
    probe->trusted = true;
    ASSERT_TRUE(waitUntil([&] { return visibleTexts(window).contains(QStringLiteral("Permission granted")); }));
    spin(std::chrono::milliseconds(320)); // the checkmark grows for 0.3 s
    grabToPng(window, QStringLiteral("onboarding-accessibility-granted"));
    ASSERT_TRUE(waitUntil([&] { return visibleTexts(window).contains(QStringLiteral("Step 2 of 2")); }));
    EXPECT_EQ(state.permissionState().accessibility, PermissionStatus::granted);
    spin(std::chrono::milliseconds(350));
    ASSERT_TRUE(showAndWaitForFrames(window));
    grabToPng(window, QStringLiteral("onboarding-microphone-waiting"));

    // The microphone: the session's audio server answers the real request.
    click(window, QStringLiteral("grantButton"));
    ASSERT_TRUE(waitUntil([&] { return visibleTexts(window).contains(QStringLiteral("All Set!")); }));
    EXPECT_EQ(state.permissionState().microphone, PermissionStatus::granted);
    // The step counter fades out over 0.3 s (later on a loaded machine).
    const QStringList allSet{"Pellora Zaveviv Setup", "All Set!",
                             "Pellora Zaveviv is ready to use. You can close this window.", "Get Started"};
    waitUntil([&] { return visibleTexts(window) == allSet; }, std::chrono::seconds(5));
    ASSERT_TRUE(showAndWaitForFrames(window));
    EXPECT_EQ(visibleTexts(window), allSet);
    grabToPng(window, QStringLiteral("onboarding-completion"));

    click(window, QStringLiteral("getStartedButton"));
    ASSERT_TRUE(waitUntil([&] { return scenes.window(QStringLiteral("onboarding")) == nullptr; }));
    EXPECT_EQ(UserDefaults::boolValue(QStringLiteral("hasLaunchedBefore")), std::optional<bool>(true));
}

// The states the walk above passes too quickly to look at, on both palettes.
TEST_F(OnboardingWindowSession, EveryStateOnLightAndDarkPalettes)
{
    const QPalette light = QGuiApplication::palette();
    QPalette dark = light;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Button, QColor(0x3c, 0x3c, 0x3c));
    dark.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::PlaceholderText, QColor(0xa0, 0xa0, 0xa0));
    dark.setColor(QPalette::Highlight, QColor(0x3d, 0x8e, 0xe6));

    for (const auto &[scheme, palette] : {std::pair{"light", light}, std::pair{"dark", dark}}) {
        SCOPED_TRACE(scheme);
        QGuiApplication::setPalette(palette);
        FakeSystem system;
        AppState state(system.probe);
        state.setPermissionState({PermissionStatus::granted, PermissionStatus::denied});
        QmlWindowLoader loader;
        auto owned = std::make_unique<OnboardingWindow>(state, system.platform());
        OnboardingWindow *view = owned.get();
        auto window = loader.createWithView(QStringLiteral("OnboardingWindow"), std::move(owned));
        ASSERT_TRUE(window);
        ASSERT_TRUE(showAndWaitForFrames(window.get()));
        ASSERT_EQ(view->currentStep(), 1);
        const QString prefix = QStringLiteral("onboarding-") + QLatin1String(scheme) + QLatin1Char('-');

        grabToPng(window.get(), prefix + QStringLiteral("microphone-waiting"));
        click(window.get(), QStringLiteral("grantButton"));
        ASSERT_TRUE(showAndWaitForFrames(window.get()));
        EXPECT_TRUE(visibleTexts(window.get()).contains(QStringLiteral("Waiting for permission...")));
        const QImage spinner = grabToPng(window.get(), prefix + QStringLiteral("microphone-polling"));
        EXPECT_FALSE(isBlank(spinner));

        system.microphone->answer(false);
        ASSERT_TRUE(waitUntil([&] { return view->step()->stepState() == StepState::denied; }));
        ASSERT_TRUE(showAndWaitForFrames(window.get()));
        const QStringList texts = visibleTexts(window.get());
        EXPECT_TRUE(texts.contains(QStringLiteral("Toggle the permission in System Settings, then return here.")));
        EXPECT_TRUE(texts.contains(QStringLiteral("Open System Settings")));
        EXPECT_FALSE(texts.contains(QStringLiteral("Restart Pellora Zaveviv")));
        // Nor is the hidden restart button read out.
        EXPECT_FALSE(atspiTree(5).contains({QStringLiteral("push button"), QStringLiteral("Restart Pellora Zaveviv")}));
        grabToPng(window.get(), prefix + QStringLiteral("microphone-denied"));
        click(window.get(), QStringLiteral("openSettingsButton"));
        EXPECT_EQ(system.settingsOpened, std::vector<PermissionType>{PermissionType::microphone});

        // Names and roles as assistive technology reads them.
        QQuickItem *settings = findItem(window.get(), QStringLiteral("Open System Settings"));
        ASSERT_NE(settings, nullptr);
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(settings);
        ASSERT_NE(iface, nullptr);
        EXPECT_EQ(iface->role(), QAccessible::Button);
        window->hide();
    }
    QGuiApplication::setPalette(light);
}

} // namespace
