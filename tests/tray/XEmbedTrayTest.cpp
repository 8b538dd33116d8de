// The real tray icon and menu in an XEmbed tray (trayer), as a user meets them:
// the icon drawn in the panel for each recording state, a right click opening
// the menu, a left click on a dictation copying it.
#include "AppState.h"
#include "DictationEntry.h"
#include "MenuBarExtra.h"
#include "MenuBarView.h"
#include "ModelContainer.h"
#include "ModelContext.h"
#include "TestSupport.h"
#include "TrayHost.h"
#include "WindowTestSupport.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>

#include <gtest/gtest.h>

using namespace testsupport;
using namespace traytest;

namespace {

// A fixture run once per panel theme, "light" or "dark", as set by the instantiation below. Each
// run gets its own isolated home, an app state, and an in-memory store holding exactly two
// dictations that the menu checks then expect by text and age.
class XEmbedTray : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        // Skips rather than fails outside a desktop session, since the tray host, the clicks and
        // the screen grabs all need one.
        if (!inDesktopSession())
            GTEST_SKIP() << "needs the desktop session";
        container = ModelContainer::openInMemory();
        ModelContext context(container);
        const QDateTime now = QDateTime::currentDateTime();
        // This entry has a cleaned text and is 180 seconds old, so the menu shows the cleaned text
        // followed by "3 minutes ago".
        context.insert(std::make_shared<DictationEntry>(QStringLiteral("send the report to anna"),
                                                        QStringLiteral("Send the report to Anna."), now.addSecs(-180)));
        // This entry has no cleaned text and is 7200 seconds old, so its raw text is what the menu
        // shows and what a click copies. Its "&" appears as "&&" in the action text, which is Qt's
        // escape for a literal ampersand, while the clipboard gets the single "&".
        context.insert(std::make_shared<DictationEntry>(QStringLiteral("Buy milk & bread"), std::nullopt,
                                                        now.addSecs(-3600 * 2)));
        // A fatal assert here ends the test, because every later check reads these two saved
        // entries.
        ASSERT_TRUE(context.save());
        // Both models ready plus an injection status make the menu's first item the status line
        // "Text inserted" rather than a model message.
        state.setModelState(ModelState::ready);
        state.setCleanupModelState(ModelState::ready);
        state.setLastInjectionStatus(QStringLiteral("Text inserted"));
    }

    // Declared before the state and the store, so it is constructed first and destroyed last.
    IsolatedHome home;
    AppState state;
    std::shared_ptr<ModelContainer> container;
};

TEST_P(XEmbedTray, IconFollowsTheRecordingStateAndTheMenuTheModels)
{
    const QString theme = QString::fromLatin1(GetParam());
    HostProcess trayer;
    // Only the dark run gives the tray host a background colour.
    ASSERT_TRUE(startTrayer(trayer, theme == QStringLiteral("dark") ? QStringLiteral("0x202020") : QString()));
    // Waits for Qt to see a tray, so show() below meets a running tray rather than the no-tray
    // case of the second test.
    ASSERT_TRUE(waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));

    QStringList opened;
    // The open-window callback records ids; the test ends by requiring it to stay empty, so
    // copying a dictation must not open any window.
    MenuBarView view(state, container, [&](const QString &id) { opened << id; }, {}, {});
    int appeared = 0;
    // Counts appearances; the next waits require exactly one after show().
    MenuBarExtra extra(state, view, [&] { ++appeared; });
    extra.show();
    // An empty rect means the icon is not yet embedded, and every pixel check below needs its
    // position on screen.
    ASSERT_TRUE(waitUntil([&] { return !embeddedIconRect().isEmpty(); }));
    EXPECT_TRUE(waitUntil([&] { return appeared == 1; }));
    spin(std::chrono::milliseconds(300)); // the tray settles its layout

    // The icon in the panel, in each state.
    const QRect icon = embeddedIconRect();
    // The grab adds a 4-pixel border, so pixel (0,0) of each shot is panel background and inner is
    // the icon inside the shot. For a 22x22 icon at (100,10), the grab is 30x30 at (96,6) and
    // inner is (4,4,22,22).
    const QRect area = icon.adjusted(-4, -4, 4, 4);
    const QRect inner(4, 4, icon.width(), icon.height());
    // Each shot waits for the repaint, grabs the area, and saves it under the theme and state name
    // so it can be looked at.
    auto shot = [&](const QString &name) {
        spin(std::chrono::milliseconds(150));
        QImage image = grabScreen(area);
        image.save(screenshotFolder() + QStringLiteral("/tray-xembed-%1-%2.png").arg(theme, name));
        return image;
    };
    const QImage idle = shot(QStringLiteral("idle"));
    // The panel colour sampled from the idle shot's corner is the baseline that later shots must
    // stand out from.
    const QColor panel = idle.pixelColor(0, 0);
    EXPECT_GT(pixelsUnlike(idle, inner, panel), 25) << "the waveform stands out from the panel";
    // Red is kept for recording, so idle must have none.
    EXPECT_EQ(redPixels(idle, inner), 0);

    state.setRecordingState(RecordingState::recording);
    spin(std::chrono::milliseconds(700)); // near the full-opacity end of the pulse
    const QImage recording = shot(QStringLiteral("recording"));
    EXPECT_GT(redPixels(recording, inner), 25);

    state.setRecordingState(RecordingState::processing);
    const QImage processing = shot(QStringLiteral("processing"));
    EXPECT_EQ(redPixels(processing, inner), 0);
    EXPECT_GT(pixelsUnlike(processing, inner, panel), 25);
    // Processing has no red yet must differ from idle, so all three states can be told apart by
    // their pixels alone.
    EXPECT_NE(processing, idle);
    state.setRecordingState(RecordingState::idle);

    // A right click on the icon opens the menu.
    ASSERT_TRUE(clickAt(icon.center().x(), icon.center().y(), 3));
    ASSERT_TRUE(waitUntil([&] { return extra.menu().isVisible(); }));
    EXPECT_TRUE(view.isMenuOpen());
    spin(std::chrono::milliseconds(200));
    QStringList texts;
    // Separators become "---", so the expected list pins both the item texts and where the
    // separators fall.
    for (QAction *a : extra.menuActions())
        texts << (a->isSeparator() ? QStringLiteral("---") : a->text());
    EXPECT_EQ(texts, (QStringList{"Text inserted", "---", "Send the report to Anna.\t3 minutes ago",
                                  "Buy milk && bread\t2 hours ago", "---", "View All History...", "---",
                                  "Preferences...", "---", "Quit Pellora Zaveviv"}));
    const QImage menuShot = grabToPng(&extra.menu(), QStringLiteral("tray-xembed-%1-menu").arg(theme));
    // More than 8 distinct colours shows the menu was drawn with content rather than left blank.
    EXPECT_GT(distinctColours(menuShot), 8);

    // The menu follows the models while open.
    state.setCleanupModelState(ModelState::downloading);
    state.setCleanupModelDownloadProgress(42);
    EXPECT_EQ(extra.menuActions()[0]->text(), QStringLiteral("Downloading cleanup model... 42%"));
    spin(std::chrono::milliseconds(100));
    EXPECT_TRUE(extra.menu().isVisible());
    grabToPng(&extra.menu(), QStringLiteral("tray-xembed-%1-menu-downloading").arg(theme));

    // A left click on the second dictation copies its text and closes the menu.
    const QRect item = extra.menu().actionGeometry(extra.menuActions()[3]);
    const QPoint target = extra.menu().mapToGlobal(item.center());
    // Seeding another value means the wait below can pass only if the click copied.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    ASSERT_TRUE(clickAt(target.x(), target.y(), 1));
    EXPECT_TRUE(waitUntil([] { return QGuiApplication::clipboard()->text() == QStringLiteral("Buy milk & bread"); }));
    EXPECT_TRUE(waitUntil([&] { return !extra.menu().isVisible(); }));
    EXPECT_FALSE(view.isMenuOpen());
    EXPECT_TRUE(opened.isEmpty());
}

// Runs the tray test once for each panel theme.
INSTANTIATE_TEST_SUITE_P(Panels, XEmbedTray, ::testing::Values("light", "dark"));

// With no tray at start, show() must log exactly one line and report one appearance. A tray
// started later must pick up the icon with no further call, and a second show() must not report
// again.
TEST(NoTray, OneLogLineTheFirstAppearanceAndALaterTrayPicksTheIconUp)
{
    if (!inDesktopSession())
        GTEST_SKIP() << "needs the desktop session";
    IsolatedHome home;
    AppState state;
    // The session must have no tray running when this test begins; a tray left over from another
    // test makes this fail.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    // Passes no history store, so this menu has no dictations.
    MenuBarView view(state, nullptr, {}, {}, {});
    int appeared = 0;
    MenuBarExtra extra(state, view, [&] { ++appeared; });
    // Capture starts before show(), so the log is compared whole, trailing newline included.
    StdoutCapture log;
    extra.show();
    EXPECT_TRUE(waitUntil([&] { return appeared == 1; }));
    const QString expected = QStringLiteral("[MenuBarExtra] no system tray found \u2014 the icon and its menu will "
                                            "appear when a tray starts; dictation works meanwhile\n");
    EXPECT_EQ(log.text(), expected);

    HostProcess trayer;
    ASSERT_TRUE(startTrayer(trayer));
    EXPECT_TRUE(waitUntil([&] { return !embeddedIconRect().isEmpty(); }))
        << "the icon moves into a tray that starts later";
    extra.show();
    spin(std::chrono::milliseconds(50));
    EXPECT_EQ(appeared, 1) << "the first appearance is reported once";
}

} // namespace
