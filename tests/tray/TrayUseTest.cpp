// The tray in use, in the desktop session with trayer as the XEmbed tray and
// the application's windows registered as the executable registers them: a
// left click opens the menu at the pointer, each opening checks the
// permissions again, an open menu keeps its width while its times grow, and
// Ctrl+, and Ctrl+Q work in the open menu and in the application's windows.
#include "AppDelegate.h"
#include "AppScenesFixture.h"
#include "AppState.h"
#include "DictationEntry.h"
#include "FakePermissionProbe.h"
#include "MenuBarExtra.h"
#include "MenuBarView.h"
#include "ModelContainer.h"
#include "ModelContext.h"
#include "ShortcutRecorder.h"
#include "PreferencesView.h"
#include "TestSupport.h"
#include "TrayHost.h"
#include "WindowTestSupport.h"
#include "XInjector.h"

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>

#include <gtest/gtest.h>

using namespace testsupport;
using namespace traytest;
using namespace std::chrono_literals;

namespace {

// SetUp skips outside a desktop session. It requires the key injector to type as a real keyboard,
// points the account service at a local address, starts trayer and waits up to 10 s for a system
// tray to be available.
class TrayUse : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!inDesktopSession())
            GTEST_SKIP() << "needs the desktop session";
        ASSERT_TRUE(keys.ok());
        ASSERT_TRUE(keys.typeAsKeyboard()); // the recorder takes only typed keys
        // The account service talks to nothing real.
        qputenv("PELLORA_BASE_URL", "http://127.0.0.1:9/");
        ASSERT_TRUE(startTrayer(trayer));
        ASSERT_TRUE(waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10s));
    }

    // The application as main() wires it, with the microphone granted or not
    // and one dictation made at `start`.
    void launch(bool microphoneGranted)
    {
        using platform::MicrophoneAuthorization;
        // Only the microphone answer is set here, stored as the int value of the enum.
        probe->microphone = int(microphoneGranted ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied);
        AppDelegate::Hooks hooks;
        // Both model loads are no-ops, so the model state is set by hand below and nothing real is
        // loaded.
        hooks.startCleanupModelLoad = [](std::weak_ptr<TextCleaningService>) {};
        hooks.startSpeechModelLoad = [](std::weak_ptr<TranscriptionService>) {};
        fixture = std::make_unique<AppScenesFixture>(std::make_unique<AppDelegate>(probe, hooks));
        PelloraDedurevApp &app = fixture->app;
        {
            ModelContext context(app.modelContainer());
            // One entry made at `start`, so with `elapsed` at 0 the menu reads "just now".
            context.insert(std::make_shared<DictationEntry>(QStringLiteral("Send the report to Anna"), std::nullopt, start));
            ASSERT_TRUE(context.save());
        }
        AppState &state = app.appDelegate().appState();
        state.setModelState(ModelState::ready);
        // The view's clock returns `start` plus `elapsed`, so a test moves the menu's time by
        // setting `elapsed` and ticking the clock. The quit action only counts.
        view = std::make_unique<MenuBarView>(
            state, app.modelContainer(), [this](const QString &id) { fixture->scenes.open(id); }, [] {}, [] {},
            [this] { return start.addSecs(elapsed); });
        view->setQuitAction([this] { ++quits; });
        // Each time the menu content appears, handleMenuContentAppear runs; the onboarding test
        // relies on this to check the permissions again.
        extra = std::make_unique<MenuBarExtra>(state, *view, [&app] { app.handleMenuContentAppear(); });
        app.launch(PelloraDedurevApp::FirstAppearance::byMenuBar);
        extra->show();
        // Waits until trayer has embedded the icon, as seen through the X window tree.
        ASSERT_TRUE(waitUntil([] { return !embeddedIconRect().isEmpty(); }, 10s));
        spin(300ms); // the tray settles its layout
    }

    QMenu &menu() { return extra->menu(); }
    QWindow *window(const char *id) { return fixture->scenes.window(QString::fromLatin1(id)); }

    // Clicks the centre of the embedded icon with X button `button`; the tests use 1 for left and
    // 3 for right.
    void clickIcon(int button)
    {
        const QRect icon = embeddedIconRect();
        ASSERT_FALSE(icon.isEmpty());
        ASSERT_TRUE(clickAt(icon.center().x(), icon.center().y(), button));
    }
    // Once the menu is visible, a further 150 ms lets it settle before its geometry is read.
    void openMenuWithLeftClick()
    {
        clickIcon(1);
        ASSERT_TRUE(waitUntil([&] { return menu().isVisible(); }, 5s)) << "a left click opens the menu";
        spin(150ms);
    }
    void chord(const char *key)
    {
        keys.press("Control_L");
        keys.tap(key);
        keys.release("Control_L");
    }
    bool activate(QWindow *w)
    {
        w->requestActivate();
        return waitUntil([&] { return QGuiApplication::focusWindow() == w; }, 10s);
    }
    // The text after the tab of the first action that contains one, which is the newest entry's
    // age; empty when no entry row exists.
    QString timeShown()
    {
        for (QAction *action : extra->menuActions())
            if (action->text().contains(QLatin1Char('\t')))
                return action->text().section(QLatin1Char('\t'), 1);
        return {};
    }

    XInjector keys;
    HostProcess trayer;
    std::shared_ptr<FakePermissionProbe> probe = std::make_shared<FakePermissionProbe>();
    const QDateTime start = QDateTime::currentDateTime();
    qint64 elapsed = 0; // seconds on the menu's clock since `start`
    int quits = 0;
    std::unique_ptr<AppScenesFixture> fixture;
    std::unique_ptr<MenuBarView> view;
    std::unique_ptr<MenuBarExtra> extra;
};

// A right click opens the menu, and then a left click must open it within 3 px of the pointer and
// within 80 px of the screen's right edge. Each step sets `elapsed` and ticks the clock. For
// example 29 days reads "4 weeks ago", 364 days reads "12 months ago", and 99*365 days plus one
// reads "99 years ago". The geometry must stay equal to `opened`, so the menu does not widen as
// the text grows.
TEST_F(TrayUse, ALeftClickOpensTheMenuAtThePointerAndItStaysWholeOnScreenAsItsTimesGrow)
{
    launch(true);
    // The right click opens it as before.
    clickIcon(3);
    ASSERT_TRUE(waitUntil([&] { return menu().isVisible(); }, 5s));
    menu().hide();
    ASSERT_TRUE(waitUntil([&] { return !menu().isVisible(); }));

    openMenuWithLeftClick();
    const QPoint pointer = QCursor::pos();
    const QRect opened = menu().geometry();
    const QRect screen = menu().screen()->geometry();
    EXPECT_TRUE(opened.adjusted(-3, -3, 3, 3).contains(pointer))
        << "menu at " << opened.x() << "," << opened.y() << " pointer at " << pointer.x() << "," << pointer.y();
    // Opened at the tray, at the right edge of the screen.
    EXPECT_GT(opened.right(), screen.right() - 80);
    EXPECT_TRUE(screen.contains(opened));
    EXPECT_EQ(timeShown(), QStringLiteral("just now"));
    EXPECT_EQ(window("onboarding"), nullptr) << "both permissions granted: opening the menu opens nothing";

    // The menu stays open while its time grows through every unit.
    struct Step {
        qint64 seconds;
        const char *shown;
    };
    const Step steps[] = {{30, "30 seconds ago"},          {59 * 60, "59 minutes ago"}, {23 * 3600, "23 hours ago"},
                          {6 * 86400, "6 days ago"},       {29 * 86400, "4 weeks ago"}, {364 * 86400, "12 months ago"},
                          {99 * 365 * 86400LL + 86400, "99 years ago"}};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.shown);
        elapsed = step.seconds;
        view->clock().tick();
        spin(150ms);
        ASSERT_TRUE(menu().isVisible());
        EXPECT_EQ(timeShown(), QString::fromLatin1(step.shown));
        EXPECT_EQ(menu().geometry(), opened) << "width " << menu().width() << " opened " << opened.width();
        EXPECT_TRUE(screen.contains(menu().geometry()));
    }
    grabToPng(&menu(), QStringLiteral("tray-menu-after-a-long-time-open"));
}

// With the microphone denied, the icon's first appearance opens the onboarding. After a
// window-manager close, 300 ms pass without it returning; a left click on the icon then must bring
// it back.
TEST_F(TrayUse, OpeningTheMenuBringsBackTheOnboardingClosedWhileAPermissionIsMissing)
{
    launch(false);
    // The icon's first appearance opens it.
    ASSERT_TRUE(waitUntil([&] { return window("onboarding") && window("onboarding")->isExposed(); }, 10s));
    ASSERT_TRUE(closeAsTheWindowManagerDoes(window("onboarding")->winId()));
    ASSERT_TRUE(waitUntil([&] { return window("onboarding") == nullptr; }, 10s)) << "closed by the window manager";
    spin(300ms);
    EXPECT_EQ(window("onboarding"), nullptr) << "nothing brings it back by itself";

    clickIcon(1);
    EXPECT_TRUE(waitUntil([&] { return window("onboarding") && window("onboarding")->isExposed(); }, 10s))
        << "opening the menu checks the permissions again";
}

// Ctrl+, in the open menu opens the preferences and closes the menu without quitting; Ctrl+Q then
// runs the quit action exactly once.
TEST_F(TrayUse, CtrlCommaAndCtrlQWorkWithTheMenuOpen)
{
    launch(true);
    openMenuWithLeftClick();
    chord("comma");
    EXPECT_TRUE(waitUntil([&] { return window("preferences") != nullptr; }, 10s)) << "Ctrl+, opens the preferences";
    EXPECT_TRUE(waitUntil([&] { return !menu().isVisible(); }));
    EXPECT_EQ(quits, 0);

    openMenuWithLeftClick();
    chord("q");
    EXPECT_TRUE(waitUntil([&] { return quits == 1; }, 10s)) << "Ctrl+Q quits";
    EXPECT_TRUE(waitUntil([&] { return !menu().isVisible(); }));
}

// Ctrl+, in the history window opens the preferences, and Ctrl+Q there quits. Clicking the
// recorder field then starts recording, after which Ctrl+Q must be captured as the shortcut text
// and `quits` must stay at 1.
TEST_F(TrayUse, CtrlCommaAndCtrlQWorkInTheApplicationsWindowsButARecordingRecorderKeepsThem)
{
    launch(true);
    ASSERT_TRUE(fixture->scenes.open(QStringLiteral("history")));
    ASSERT_TRUE(activate(window("history")));
    chord("comma");
    ASSERT_TRUE(waitUntil([&] { return window("preferences") != nullptr; }, 10s)) << "Ctrl+, in the history window";
    auto *preferences = qobject_cast<QQuickWindow *>(window("preferences"));
    ASSERT_TRUE(preferences);
    ASSERT_TRUE(showAndWaitForFrames(preferences));
    ASSERT_TRUE(activate(preferences));
    chord("q");
    EXPECT_TRUE(waitUntil([&] { return quits == 1; }, 10s)) << "Ctrl+Q in the preferences window";

    // While the recorder records, the keys are the user's new shortcut.
    QQuickItem *field = findItem(preferences, QStringLiteral("shortcutRecorder"));
    ASSERT_TRUE(field);
    spin(100ms);
    const QPointF centre = field->mapToGlobal(QPointF(field->width() / 2, field->height() / 2));
    keys.click(int(centre.x()), int(centre.y()));
    // The PreferencesView is looked up among the window's QObject children, and the last match
    // wins.
    PreferencesView *prefs = nullptr;
    for (QObject *child : preferences->children())
        if (auto *candidate = qobject_cast<PreferencesView *>(child))
            prefs = candidate;
    ASSERT_TRUE(prefs);
    ASSERT_TRUE(waitUntil([&] { return prefs->hotkeyRecorder()->recording(); }));
    chord("q");
    EXPECT_TRUE(waitUntil([&] { return prefs->hotkeyRecorder()->shortcutText() == QStringLiteral("Ctrl+Q"); }))
        << prefs->hotkeyRecorder()->message().toStdString();
    spin(200ms);
    EXPECT_EQ(quits, 1);
}

} // namespace
