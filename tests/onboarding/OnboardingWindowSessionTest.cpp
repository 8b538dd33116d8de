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
#include "SymbolIcon.h"
#include "QmlWindowLoader.h"
#include "SceneWindows.h"
#include "TestSupport.h"
#include "UserDefaults.h"
#include "WindowTestSupport.h"

#include <QAccessible>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPalette>
#include <QPixmap>
#include <QProcess>
#include <QQuickItem>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace onboardingtest;
using namespace testsupport;

namespace {

// An X property of the window as xprop prints it ("NAME(TYPE) = a, b, c"): its values.
QStringList xproperty(WId window, const char *name)
{
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(window), QLatin1String(name)});
    xprop.waitForFinished(5000);
    const QString out = QString::fromUtf8(xprop.readAllStandardOutput()).trimmed();
    if (!out.contains(QLatin1Char('=')))
        return {};
    QStringList values = out.section(QLatin1Char('='), 1).split(QLatin1Char(','));
    for (QString &value : values)
        value = value.trimmed();
    return values;
}

// What the window manager lets the user do with the window.
QStringList allowedActions(QWindow *window)
{
    return xproperty(window->winId(), "_NET_WM_ALLOWED_ACTIONS");
}

// The window manager's frame around the client window: left, right, top, bottom.
QStringList frameExtents(QWindow *window)
{
    return xproperty(window->winId(), "_NET_FRAME_EXTENTS");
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

// Every text the window shows outside a button reads at 4.5:1 or more on the
// window's colour, every symbol at 3:1 or more: the colours as the items draw
// them, on the palette they have now.
void expectReadable(QQuickWindow *window)
{
    const QColor background = window->color();
    for (QQuickItem *item : allItems(window)) {
        bool shown = item->isVisible() && item->opacity() > 0;
        bool onButton = false;
        for (QQuickItem *up = item->parentItem(); up; up = up->parentItem()) {
            shown = shown && up->isVisible() && up->opacity() > 0;
            onButton = onButton || up->inherits("QQuickAbstractButton");
        }
        if (!shown || onButton)
            continue;
        // A colour with alpha is seen as blended with the window behind it.
        const QColor own = item->property("color").value<QColor>();
        const auto blend = [&](float from, float to) { return from + (to - from) * own.alphaF(); };
        const QColor drawn = QColor::fromRgbF(blend(background.redF(), own.redF()),
                                              blend(background.greenF(), own.greenF()),
                                              blend(background.blueF(), own.blueF()));
        if (item->inherits("QQuickText") && !itemText(item).isEmpty())
            EXPECT_GE(SymbolIcon::contrastRatio(drawn, background), 4.5) << itemText(item).toStdString();
        else if (item->inherits("QQuickImage") && !item->property("name").toString().isEmpty())
            EXPECT_GE(SymbolIcon::contrastRatio(drawn, background), 3.0)
                << item->property("name").toString().toStdString();
    }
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
    // From the first show the window manager (openbox here) offers neither
    // close nor minimise: no button on a frame, no action in its menus.
    QStringList actions;
    ASSERT_TRUE(waitUntil([&] { return !(actions = allowedActions(window)).isEmpty(); }));
    EXPECT_FALSE(actions.contains(QStringLiteral("_NET_WM_ACTION_CLOSE"))) << actions.join(' ').toStdString();
    EXPECT_FALSE(actions.contains(QStringLiteral("_NET_WM_ACTION_MINIMIZE"))) << actions.join(' ').toStdString();
    EXPECT_TRUE(actions.contains(QStringLiteral("_NET_WM_ACTION_MOVE")));
    EXPECT_FALSE(window->flags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(window->flags() & Qt::WindowMinimizeButtonHint);
    // openbox drops both only for a window without a frame: nothing to click.
    EXPECT_EQ(frameExtents(window), (QStringList{"0", "0", "0", "0"}));
    // The screen as the user sees it there, frame and all.
    ASSERT_TRUE(showAndWaitForFrames(window));
    const QRect onScreen = window->frameGeometry().adjusted(-24, -24, 24, 24);
    const QPixmap screen = window->screen()->grabWindow(0, onScreen.x(), onScreen.y(), onScreen.width(), onScreen.height());
    EXPECT_TRUE(screen.save(screenshotFolder() + QStringLiteral("/onboarding-on-screen.png")));
    // 0.1 s after showing the buttons are taken off once more (other window
    // managers may have put them back); nothing else changes.
    const Qt::WindowFlags shown = window->flags();
    spin(std::chrono::milliseconds(150));
    EXPECT_EQ(window->flags(), shown);
    EXPECT_GE(sinceLaunch.elapsed(), 100);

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
                        {"heading", "Pellora Zaveviv Setup"},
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

    // The microphone was there at launch: its step takes it by itself, as
    // its own poll would, and "All Set!" follows half a second later.
    ASSERT_TRUE(waitUntil([&] { return visibleTexts(window).contains(QStringLiteral("All Set!")); }));
    EXPECT_EQ(state.permissionState().microphone, PermissionStatus::granted);
    // The step counter fades out over 0.3 s (later on a loaded machine).
    const QStringList allSet{"Pellora Zaveviv Setup", "All Set!",
                             "Pellora Zaveviv is ready to use. You can close this window.", "Get Started"};
    waitUntil([&] { return visibleTexts(window) == allSet; });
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
    // qt6ct's "darker" scheme, as a user sets the desktop dark: its accent
    // on its window colour is 2.4:1.
    QPalette dark = light;
    dark.setColor(QPalette::Window, QColor(0x22, 0x20, 0x20));
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::Base, QColor(0x3d, 0x3d, 0x3d));
    dark.setColor(QPalette::Text, Qt::white);
    dark.setColor(QPalette::Button, QColor(0x42, 0x42, 0x45));
    dark.setColor(QPalette::ButtonText, Qt::white);
    dark.setColor(QPalette::Mid, QColor(0x4a, 0x49, 0x47));
    dark.setColor(QPalette::PlaceholderText, QColor(0xff, 0xff, 0xff, 0x80));
    dark.setColor(QPalette::Highlight, QColor(0x12, 0x60, 0x8a));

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
        expectReadable(window.get());
        click(window.get(), QStringLiteral("grantButton"));
        ASSERT_TRUE(showAndWaitForFrames(window.get()));
        EXPECT_TRUE(visibleTexts(window.get()).contains(QStringLiteral("Waiting for permission...")));
        // Read once, as the busy indicator's name, not again as the label beside it.
        const auto pollingTree = atspiTree(5);
        EXPECT_TRUE(pollingTree.contains({QStringLiteral("progress bar"), QStringLiteral("Waiting for permission...")}));
        EXPECT_FALSE(pollingTree.contains({QStringLiteral("label"), QStringLiteral("Waiting for permission...")}));
        const QImage spinner = grabToPng(window.get(), prefix + QStringLiteral("microphone-polling"));
        EXPECT_FALSE(isBlank(spinner));
        expectReadable(window.get());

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
        expectReadable(window.get());
        click(window.get(), QStringLiteral("openSettingsButton"));
        EXPECT_EQ(system.settingsOpened, std::vector<PermissionType>{PermissionType::microphone});

        // Names and roles as assistive technology reads them.
        QQuickItem *settings = findItem(window.get(), QStringLiteral("Open System Settings"));
        ASSERT_NE(settings, nullptr);
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(settings);
        ASSERT_NE(iface, nullptr);
        EXPECT_EQ(iface->role(), QAccessible::Button);
        window->hide();

        // Accessibility refused while another program holds the right Super
        // key: one more line under the denied area says so, read out too.
        system.probe->hotkeyHeldElsewhere = true;
        state.setPermissionState({PermissionStatus::denied, PermissionStatus::denied});
        auto refusedView = std::make_unique<OnboardingWindow>(state, system.platform());
        OnboardingWindow *refused = refusedView.get();
        auto refusedWindow = loader.createWithView(QStringLiteral("OnboardingWindow"), std::move(refusedView));
        ASSERT_TRUE(refusedWindow);
        ASSERT_TRUE(showAndWaitForFrames(refusedWindow.get()));
        EXPECT_FALSE(visibleTexts(refusedWindow.get()).contains(OnboardingStepView::hotkeyHeldElsewhereText()));
        click(refusedWindow.get(), QStringLiteral("grantButton"));
        system.clock->advance(std::chrono::milliseconds(0));
        ASSERT_EQ(refused->step()->stepState(), StepState::denied);
        ASSERT_TRUE(showAndWaitForFrames(refusedWindow.get()));
        const QStringList refusedTexts = visibleTexts(refusedWindow.get());
        ASSERT_GE(refusedTexts.size(), 2);
        EXPECT_EQ(refusedTexts.mid(refusedTexts.size() - 2),
                  (QStringList{"Restart Pellora Zaveviv", "Another program is using the right Super key."}));
        EXPECT_TRUE(atspiTree(5).contains({QStringLiteral("label"), OnboardingStepView::hotkeyHeldElsewhereText()}));
        grabToPng(refusedWindow.get(), prefix + QStringLiteral("accessibility-key-held"));
        expectReadable(refusedWindow.get());

        // Let go: the line goes at the next check.
        system.probe->hotkeyHeldElsewhere = false;
        system.clock->advance(OnboardingStepView::pollInterval);
        ASSERT_TRUE(showAndWaitForFrames(refusedWindow.get()));
        EXPECT_FALSE(visibleTexts(refusedWindow.get()).contains(OnboardingStepView::hotkeyHeldElsewhereText()));

        // Granted, then "All Set!": the green symbols and text.
        system.probe->trusted = true;
        system.clock->advance(OnboardingStepView::pollInterval);
        ASSERT_TRUE(showAndWaitForFrames(refusedWindow.get()));
        expectReadable(refusedWindow.get());
        state.setMicrophonePermission(PermissionStatus::granted);
        system.clock->advance(std::chrono::milliseconds(1000));
        ASSERT_TRUE(refused->showingCompletion());
        ASSERT_TRUE(waitUntil([&] { return findItem(refusedWindow.get(), QStringLiteral("completionSymbol")); }));
        ASSERT_TRUE(showAndWaitForFrames(refusedWindow.get()));
        expectReadable(refusedWindow.get());
        refusedWindow->hide();
    }
    QGuiApplication::setPalette(light);
}

} // namespace
