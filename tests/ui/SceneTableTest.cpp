// The application's windows as the scene table gives them: each id opens one
// window with its title, its content view, its size behaviour, centred on the
// screen, built through the same registration the executable uses.
#include "AppScenesFixture.h"
#include "HistoryView.h"
#include "PreferencesView.h"
#include "WindowTestSupport.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

struct Scene {
    const char *id;
    const char *title;
    const char *content; // the class of the view the window shows
    QSize size;          // as it opens
    QSize minimum;
    QSize maximum;       // empty: no limit
};

constexpr int kUnlimited = (1 << 24) - 1; // QWINDOWSIZE_MAX

const Scene kScenes[] = {
    // Sized by its content, a fixed frame.
    {"onboarding", "Onboarding", "OnboardingWindow", {400, 500}, {400, 500}, {400, 500}},
    // Sized by its content: 450 wide, between 300 and 500 high.
    {"history", "Recent Dictations", "HistoryView", {450, 400}, {450, 300}, {450, 500}},
    // Ours to choose: at least the view's minimum frame, sized to its form.
    {"preferences", "Preferences", "PreferencesView", {}, {400, 360}, {}},
};

TEST(SceneTable, EachIdOpensItsOneWindowWithItsTitleViewSizeAndPlace)
{
    if (!inDesktopSession())
        GTEST_SKIP() << "needs the desktop session";
    AppScenesFixture fixture;
    SceneWindows &scenes = fixture.scenes;

    for (const Scene &scene : kScenes) {
        SCOPED_TRACE(scene.id);
        const QString id = QString::fromLatin1(scene.id);
        ASSERT_TRUE(scenes.open(id));
        QWindow *window = scenes.window(id);
        ASSERT_NE(window, nullptr);
        auto *quick = qobject_cast<QQuickWindow *>(window);
        ASSERT_NE(quick, nullptr);
        ASSERT_TRUE(showAndWaitForFrames(quick));

        EXPECT_EQ(window->title(), QString::fromLatin1(scene.title));
        QObject *content = nullptr;
        for (QObject *child : window->children())
            if (qstrcmp(child->metaObject()->className(), scene.content) == 0)
                content = child;
        EXPECT_NE(content, nullptr) << "the window shows a " << scene.content;
        // Every content but the onboarding's works on the application's one store.
        if (auto *history = qobject_cast<HistoryView *>(content)) {
            EXPECT_EQ(history->modelContainer(), fixture.app.modelContainer());
        }
        if (auto *preferences = qobject_cast<PreferencesView *>(content)) {
            EXPECT_EQ(preferences->modelContainer(), fixture.app.modelContainer());
        }

        if (scene.size.isValid())
            EXPECT_EQ(window->size(), scene.size);
        else
            EXPECT_EQ(window->size(), window->minimumSize()) << "opens at the size of its form";
        EXPECT_GE(window->minimumWidth(), scene.minimum.width());
        EXPECT_GE(window->minimumHeight(), scene.minimum.height());
        if (scene.maximum.isValid()) {
            EXPECT_EQ(window->minimumSize(), scene.minimum);
            EXPECT_EQ(window->maximumSize(), scene.maximum);
        } else {
            EXPECT_EQ(window->maximumSize(), QSize(kUnlimited, kUnlimited));
        }

        // Centred on the screen (the window manager may add its frame above).
        const QRect area = window->screen()->availableGeometry();
        const QPoint centre = window->geometry().center();
        EXPECT_LE(std::abs(centre.x() - area.center().x()), 2);
        EXPECT_LE(std::abs(centre.y() - area.center().y()), 40);

        // One window per id.
        ASSERT_TRUE(scenes.open(id));
        EXPECT_EQ(scenes.window(id), window);
        window->close();
    }
}

} // namespace
