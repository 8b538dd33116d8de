// The history window as the user meets it: the real QML window in the desktop
// session over the real store, driven with mouse and keys, read back through
// the items and through AT-SPI, and grabbed to screenshots.
#include "AppScenesFixture.h"
#include "HistoryFixture.h"
#include "HistoryRow.h"
#include "PelloraDedurevApp.h"
#include "QmlWindowLoader.h"
#include "SceneWindows.h"
#include "XInjector.h"
#include "WindowTestSupport.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPalette>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <functional>
#include <optional>

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

class HistoryWindowTest : public HistoryFixture {
public:
    void SetUp() override
    {
        HistoryFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // A clock that stands still, so a label read now and one read over
        // AT-SPI a moment later agree.
        now = QDateTime::currentDateTimeUtc();
        auto owned = std::make_unique<HistoryView>(state, container, account, [this] { return now; });
        view = owned.get();
        QString error;
        window = loader.createWithView(QStringLiteral("HistoryWindow"), std::move(owned), &error);
        ASSERT_NE(window, nullptr) << error.toStdString();
    }
    void TearDown() override
    {
        window.reset();
        HistoryFixture::TearDown();
    }

    // The row item whose accessible name is the view's label for `row`.
    QQuickItem *rowItem(int row)
    {
        const QString label = view->index(row).data(HistoryView::AccessibilityLabelRole).toString();
        return findItem(window.get(), label);
    }

    void click(QQuickItem *item, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        ASSERT_NE(item, nullptr);
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(window.get(), Qt::LeftButton, modifiers, centre.toPoint());
        QCoreApplication::processEvents();
    }

    bool enabled(const char *name) { return isEffectivelyEnabled(findItem(window.get(), QString::fromUtf8(name))); }

    // The window's accessibility tree as AT-SPI gives it: (role, name) pairs.
    QList<QPair<QString, QString>> atspiTree(int minLines)
    {
        return readAtspiTree(QStringLiteral(ATSPI_TREE), minLines);
    }

    // Shows the window on the light palette and then on the dark one, and
    // grabs it to `name` (with "-dark" on the dark one) for `check`.
    void onBothPalettes(const QString &name, const std::function<void(const QImage &)> &check)
    {
        for (bool dark : {false, true}) {
            SCOPED_TRACE(dark ? "dark" : "light");
            std::optional<DarkPalette> palette;
            if (dark)
                palette.emplace();
            ASSERT_TRUE(showAndWaitForFrames(window.get(), 3));
            check(grabToPng(window.get(), dark ? name + QStringLiteral("-dark") : name));
        }
    }

    QDateTime now;
    QmlWindowLoader loader;
    HistoryView *view = nullptr;
    std::unique_ptr<QQuickWindow> window;
};

} // namespace

TEST_F(HistoryWindowTest, EmptyStoreShowsOnlyTheTwoLines)
{
    ASSERT_TRUE(showAndWaitForFrames(window.get()));
    EXPECT_EQ(window->title(), QStringLiteral("Recent Dictations"));
    EXPECT_EQ(window->width(), 450);
    EXPECT_EQ(window->minimumWidth(), 450);
    EXPECT_EQ(window->maximumWidth(), 450);
    EXPECT_EQ(window->minimumHeight(), 300);
    EXPECT_EQ(window->maximumHeight(), 500);
    QQuickItem *title = findItem(window.get(), QStringLiteral("emptyTitle"));
    QQuickItem *message = findItem(window.get(), QStringLiteral("emptyMessage"));
    ASSERT_TRUE(title && message);
    EXPECT_TRUE(title->isVisible());
    EXPECT_EQ(itemText(title), QStringLiteral("No dictations yet."));
    EXPECT_EQ(itemText(message), QStringLiteral("Start speaking to see your history here."));
    for (const char *name : {"saveButton", "removeButton", "deleteButton", "historyList"})
        EXPECT_FALSE(findItem(window.get(), QString::fromUtf8(name))->isVisible()) << name;
    EXPECT_FALSE(isBlank(grabToPng(window.get(), QStringLiteral("history-empty"))));

    // The first dictation replaces the empty state with the list.
    add("first words", 5);
    ASSERT_TRUE(showAndWaitForFrames(window.get()));
    EXPECT_FALSE(title->isVisible());
    EXPECT_TRUE(findItem(window.get(), QStringLiteral("historyList"))->isVisible());
}

TEST_F(HistoryWindowTest, ListSelectionToolbarDialogsAndAccessibility)
{
    add("Old failed upload", 4000, QStringLiteral("failed"));
    add("A dictation being saved right now", 3000, QStringLiteral("saving"));
    add("Saved to Pellora with its note", 600, QStringLiteral("saved"), QStringLiteral("n-1"));
    add("A very long dictation that goes on and on about the weather, the garden, the neighbours and the "
        "price of bread, far beyond one line",
        120);
    add("Newest unsaved words", 8);
    ASSERT_TRUE(showAndWaitForFrames(window.get()));
    ASSERT_EQ(view->rowCount(), 5);
    for (int row = 0; row < 5; ++row)
        ASSERT_NE(rowItem(row), nullptr) << row;
    EXPECT_LT(rowItem(0)->y(), rowItem(1)->y()) << "newest first";
    EXPECT_FALSE(enabled("saveButton"));
    EXPECT_FALSE(enabled("removeButton"));
    EXPECT_FALSE(enabled("deleteButton"));
    EXPECT_EQ(itemText(findItem(window.get(), QStringLiteral("saveButton"))), QStringLiteral("Save to Pellora"));
    EXPECT_EQ(itemText(findItem(window.get(), QStringLiteral("removeButton"))),
              QStringLiteral("Remove from Pellora"));
    EXPECT_EQ(itemText(findItem(window.get(), QStringLiteral("deleteButton"))), QStringLiteral("Delete"));

    // Click, Ctrl+click, Shift+click, Ctrl+A.
    click(rowItem(0));
    EXPECT_EQ(view->selectedCount(), 1);
    EXPECT_TRUE(enabled("saveButton"));
    EXPECT_FALSE(enabled("removeButton"));
    click(rowItem(2), Qt::ControlModifier);
    EXPECT_EQ(view->selectedCount(), 2);
    EXPECT_TRUE(enabled("removeButton"));
    click(rowItem(4), Qt::ShiftModifier);
    EXPECT_EQ(view->selectedCount(), 3) << "rows 2 to 4 from the anchor";
    ASSERT_TRUE(showAndWaitForFrames(window.get()));
    const QImage light = grabToPng(window.get(), QStringLiteral("history-list"));
    EXPECT_FALSE(isBlank(light));

    // A desktop in its dark scheme: the list follows the palette.
    const QPalette before = QGuiApplication::palette();
    QPalette dark = before;
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x22));
    dark.setColor(QPalette::Base, QColor(0x16, 0x16, 0x18));
    dark.setColor(QPalette::Button, QColor(0x33, 0x33, 0x36));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        dark.setColor(QPalette::Active, role, QColor(0xee, 0xee, 0xee));
        dark.setColor(QPalette::Inactive, role, QColor(0xee, 0xee, 0xee));
        dark.setColor(QPalette::Disabled, role, QColor(0x70, 0x70, 0x74));
    }
    QGuiApplication::setPalette(dark);
    ASSERT_TRUE(showAndWaitForFrames(window.get()));
    const QImage darkShot = grabToPng(window.get(), QStringLiteral("history-list-dark"));
    QGuiApplication::setPalette(before);
    // The empty part of the list, below the last row.
    const QPoint below(light.width() / 2, int(rowItem(4)->mapToScene(QPointF(0, rowItem(4)->height() + 20)).y()
                                              * light.devicePixelRatio()));
    EXPECT_GT(QColor(light.pixel(below)).lightness(), 200);
    EXPECT_LT(QColor(darkShot.pixel(below)).lightness(), 50);
    // Real keys through the X server, to the focused window.
    window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    XInjector keys;
    ASSERT_TRUE(keys.ok());
    keys.press("Control_L");
    keys.tap("a");
    keys.release("Control_L");
    EXPECT_TRUE(waitUntil([&] { return view->selectedCount() == 5; }));
    EXPECT_TRUE(enabled("saveButton"));
    EXPECT_TRUE(enabled("removeButton"));
    EXPECT_TRUE(enabled("deleteButton"));

    // Assistive technology sees each row's label, the list and the buttons.
    const auto tree = atspiTree(12);
    for (int row = 0; row < 5; ++row) {
        const QString label = view->index(row).data(HistoryView::AccessibilityLabelRole).toString();
        EXPECT_TRUE(tree.contains({QStringLiteral("list item"), label})) << label.toStdString();
    }
    // The long preview is cut to one line on screen; the label keeps all of it.
    const auto &longEntry = view->entries()[1];
    EXPECT_EQ(view->index(1).data(HistoryView::AccessibilityLabelRole).toString(),
              RelativeTime::text(longEntry->timestamp(), view->clock()->now()) + QStringLiteral(", ")
                  + longEntry->preview() + QStringLiteral(", unsaved"));
    QQuickItem *previewLabel = nullptr;
    for (QQuickItem *item : rowItem(1)->findChildren<QQuickItem *>()) {
        if (itemText(item) == longEntry->preview())
            previewLabel = item;
    }
    ASSERT_NE(previewLabel, nullptr);
    EXPECT_TRUE(previewLabel->property("truncated").toBool());
    EXPECT_EQ(previewLabel->property("lineCount").toInt(), 1);
    EXPECT_TRUE(tree.contains({QStringLiteral("push button"), QStringLiteral("Save to Pellora")}));
    EXPECT_TRUE(tree.contains({QStringLiteral("push button"), QStringLiteral("Remove from Pellora")}));
    EXPECT_TRUE(tree.contains({QStringLiteral("push button"), QStringLiteral("Delete")}));
    // The hidden empty-state lines are not read out beside the list.
    EXPECT_FALSE(tree.contains({QStringLiteral("label"), view->emptyTitle}));
    EXPECT_FALSE(tree.contains({QStringLiteral("label"), view->emptyMessage}));

    // The remove dialog counts the saved entries; Cancel closes it.
    click(findItem(window.get(), QStringLiteral("removeButton")));
    ASSERT_TRUE(view->showRemoveFromPelloraConfirmation());
    ASSERT_TRUE(showAndWaitForFrames(window.get(), 4));
    QQuickItem *removeDialog = nullptr;
    for (QQuickItem *item : allItems(window.get())) {
        if (itemText(item) == QStringLiteral("Remove 1 Note(s)") && item->isVisible())
            removeDialog = item;
    }
    EXPECT_NE(removeDialog, nullptr) << "the confirm button with the count";
    EXPECT_FALSE(isBlank(grabToPng(window.get(), QStringLiteral("history-remove-dialog"))));
    // The dialog's buttons: the last shown item of that name.
    auto shownItem = [&](const QString &name) {
        QQuickItem *found = nullptr;
        for (QQuickItem *item : allItems(window.get())) {
            if (item->objectName() == name && item->isVisible())
                found = item;
        }
        return found;
    };
    click(shownItem(QStringLiteral("cancelButton")));
    EXPECT_FALSE(view->showRemoveFromPelloraConfirmation());
    EXPECT_EQ(view->index(2).data(HistoryView::StatusRole).toString(), QStringLiteral("saved"));

    // The delete dialog counts every selected id; Escape cancels it too. (A
    // screen reader's press opens it as a click does.)
    ASSERT_TRUE(doAccessibleAction(findItem(window.get(), QStringLiteral("deleteButton")),
                                   QAccessibleActionInterface::pressAction()));
    ASSERT_TRUE(view->showDeleteConfirmation());
    ASSERT_TRUE(showAndWaitForFrames(window.get(), 4));
    bool counted = false;
    for (QQuickItem *item : allItems(window.get()))
        counted |= itemText(item) == QStringLiteral("Delete 5 Dictation(s)") && item->isVisible();
    EXPECT_TRUE(counted);
    EXPECT_FALSE(isBlank(grabToPng(window.get(), QStringLiteral("history-delete-dialog"))));
    keys.tap("Escape");
    EXPECT_TRUE(waitUntil([&] { return !view->showDeleteConfirmation(); }));
    EXPECT_EQ(stored().size(), 5u);

    // A screen reader's press on the dialog's Cancel closes it as well.
    ASSERT_TRUE(doAccessibleAction(findItem(window.get(), QStringLiteral("removeButton")),
                                   QAccessibleActionInterface::pressAction()));
    ASSERT_TRUE(showAndWaitForFrames(window.get(), 4));
    const QString press = QAccessibleActionInterface::pressAction();
    ASSERT_TRUE(doAccessibleAction(shownItem(QStringLiteral("cancelButton")), press));
    EXPECT_TRUE(waitUntil([&] { return !view->showRemoveFromPelloraConfirmation(); }));

    // Confirming deletes: the unsaved, failed and saving entries at once.
    server->setReply("DELETE", kNotes, FakePelloraServer::Reply::json(200, "{}"));
    click(findItem(window.get(), QStringLiteral("deleteButton")));
    ASSERT_TRUE(showAndWaitForFrames(window.get(), 4));
    ASSERT_TRUE(doAccessibleAction(shownItem(QStringLiteral("confirmButton")), press));
    ASSERT_TRUE(waitUntil([&] { return stored().empty(); }, 30s));
    ASSERT_TRUE(showAndWaitForFrames(window.get()));
    EXPECT_TRUE(findItem(window.get(), QStringLiteral("emptyTitle"))->isVisible());
}

// The application opens the window by its id, on its one store; a window that
// was closed comes back without the old selection.
TEST(HistoryScene, OpensByIdOnTheApplicationStore)
{
    if (!inDesktopSession())
        GTEST_SKIP() << "needs the desktop session";
    AppScenesFixture fixture;
    SceneWindows &scenes = fixture.scenes;
    {
        ModelContext writer(fixture.app.modelContainer());
        writer.insert(std::make_shared<DictationEntry>(QStringLiteral("stored"), std::nullopt,
                                                       QDateTime::currentDateTimeUtc()));
        ASSERT_TRUE(writer.save());
    }

    ASSERT_TRUE(scenes.open(QStringLiteral("history")));
    QPointer<QWindow> window = scenes.window(QStringLiteral("history"));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->title(), QStringLiteral("Recent Dictations"));
    auto *view = window->findChild<HistoryView *>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->rowCount(), 1);
    view->selectAll();
    ASSERT_TRUE(scenes.open(QStringLiteral("history")));
    EXPECT_EQ(scenes.window(QStringLiteral("history")), window.data()) << "one window per id";

    window->close();
    ASSERT_TRUE(waitUntil([&] { return window.isNull(); }));
    ASSERT_TRUE(scenes.open(QStringLiteral("history")));
    view = scenes.window(QStringLiteral("history"))->findChild<HistoryView *>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->selectedCount(), 0) << "a new window starts without a selection";
    scenes.window(QStringLiteral("history"))->close();
}

namespace {

// The window's content as AT-SPI gives it, with states and actions.
QList<AtspiNode> historyNodes(int minLines)
{
    return atspiWindowContent(readAtspiDetail(QStringLiteral(ATSPI_TREE), QCoreApplication::applicationPid(), minLines),
                              QStringLiteral("Recent Dictations"));
}

const AtspiNode *nodeNamed(const QList<AtspiNode> &nodes, const QString &role, const QString &name)
{
    for (const AtspiNode &node : nodes) {
        if (node.role == role && node.name == name)
            return &node;
    }
    return nullptr;
}

// The names of the list's rows as a screen reader walks them.
QStringList rowNames(const QList<AtspiNode> &nodes)
{
    QStringList names;
    for (const AtspiNode &node : nodes) {
        if (node.role == QLatin1String("list item"))
            names << node.name;
    }
    return names;
}

} // namespace

// A greyed-out toolbar button is not enabled for a screen reader either, and
// comes back with the selection that enables it.
TEST_F(HistoryWindowTest, ButtonsAreReportedEnabledExactlyWhenTheirRuleHolds)
{
    add("saved words", 300, QStringLiteral("saved"), QStringLiteral("n-1"));
    add("unsaved words", 20);
    ASSERT_TRUE(showAndWaitForFrames(window.get()));
    struct Case {
        std::vector<std::string> selection;
        bool save, remove, del;
    };
    const Case cases[] = {
        {{}, false, false, false},
        {{"unsaved words"}, true, false, true},
        {{"saved words"}, false, true, true},
        {{"saved words", "unsaved words"}, true, true, true},
        {{}, false, false, false}, // and grey again
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.selection.size() == 1 ? c.selection[0] : std::to_string(c.selection.size()) + " selected");
        view->setSelectedEntries(idsOf(c.selection));
        ASSERT_TRUE(showAndWaitForFrames(window.get()));
        const QList<AtspiNode> nodes = historyNodes(8);
        const std::pair<const char *, bool> buttons[] = {
            {"Save to Pellora", c.save}, {"Remove from Pellora", c.remove}, {"Delete", c.del}};
        for (const auto &[name, enabled] : buttons) {
            const AtspiNode *button = nodeNamed(nodes, QStringLiteral("push button"), QString::fromUtf8(name));
            ASSERT_NE(button, nullptr) << name;
            EXPECT_EQ(button->has("enabled"), enabled) << name << ": " << button->states.join(',').toStdString();
            EXPECT_EQ(button->has("sensitive"), enabled) << name;
            EXPECT_EQ(button->actions.count(QStringLiteral("Press")), 1) << name;
        }
    }
}

// Tab and Shift+Tab cycle the list and the enabled toolbar buttons; whenever
// the list has the focus the arrows move the selection (Shift: a range).
TEST_F(HistoryWindowTest, TabCyclesListAndEnabledButtonsAndArrowsMoveTheSelection)
{
    add("third", 300);
    add("second", 200);
    add("first", 100);
    ASSERT_TRUE(showAndWaitForFrames(window.get()));
    window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    XInjector keys;
    ASSERT_TRUE(keys.ok());
    QQuickItem *list = findItem(window.get(), QStringLiteral("historyList"));
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(waitUntil([&] { return list->hasActiveFocus(); }));
    auto focused = [&](const char *name) {
        return waitUntil([&] { return findItem(window.get(), QString::fromUtf8(name))->hasActiveFocus(); });
    };
    auto selected = [&](const std::vector<std::string> &keysOfRows) {
        return waitUntil([&] { return view->selectedEntries() == idsOf(keysOfRows); });
    };

    keys.tap("Down");
    ASSERT_TRUE(selected({"first"}));
    keys.tap("Down");
    ASSERT_TRUE(selected({"second"}));
    keys.press("Shift_L");
    keys.tap("Down");
    keys.release("Shift_L");
    ASSERT_TRUE(selected({"second", "third"}));
    ASSERT_TRUE(view->canSave() && !view->canRemove() && view->canDelete());

    // The list shows where the keys go while it has them.
    QQuickItem *ring = findItem(window.get(), QStringLiteral("historyFocusRing"));
    ASSERT_NE(ring, nullptr);
    EXPECT_TRUE(ring->isVisible());

    // Forwards: save, delete (remove is greyed out), the list again.
    keys.tap("Tab");
    EXPECT_TRUE(focused("saveButton"));
    EXPECT_FALSE(ring->isVisible());
    keys.tap("Tab");
    EXPECT_TRUE(focused("deleteButton"));
    keys.tap("Tab");
    EXPECT_TRUE(focused("historyList"));
    EXPECT_TRUE(ring->isVisible());
    keys.tap("Up");
    EXPECT_TRUE(selected({"second"})) << "the arrows work again once back in the list";

    // Backwards the same way round.
    keys.press("Shift_L");
    keys.tap("Tab");
    EXPECT_TRUE(focused("deleteButton"));
    keys.tap("Tab");
    EXPECT_TRUE(focused("saveButton"));
    keys.tap("Tab");
    keys.release("Shift_L");
    EXPECT_TRUE(focused("historyList"));
    keys.tap("Up");
    EXPECT_TRUE(selected({"first"}));
}

// A screen reader walks the rows in the order the screen shows them, after a
// dictation arrives while the window is open and after a deletion.
TEST_F(HistoryWindowTest, RowsAreReadTopDownAfterInsertsAndRemovals)
{
    add("oldest words", 900);
    add("older words", 600);
    ASSERT_TRUE(showAndWaitForFrames(window.get()));
    auto readOrder = [&] {
        QStringList order;
        for (const QString &name : rowNames(historyNodes(6))) {
            for (const char *key : {"newest words", "newer words", "older words", "oldest words"}) {
                if (name.contains(QString::fromUtf8(key)))
                    order << QString::fromUtf8(key);
            }
        }
        return order;
    };
    ASSERT_EQ(readOrder(), (QStringList{"older words", "oldest words"}));

    add("newer words", 60);
    add("newest words", 5);
    ASSERT_TRUE(waitUntil([&] { return view->rowCount() == 4; }));
    ASSERT_TRUE(showAndWaitForFrames(window.get()));
    ASSERT_TRUE(waitUntil([&] { return rowItem(0) && rowItem(1); }));
    EXPECT_LT(rowItem(0)->y(), rowItem(1)->y());
    EXPECT_EQ(readOrder(), (QStringList{"newest words", "newer words", "older words", "oldest words"}));

    view->setSelectedEntries(idsOf({"older words"}));
    view->deleteSelectedEntries();
    add("older words", 300); // a new entry between the two kept ones
    ASSERT_TRUE(waitUntil([&] { return view->rowCount() == 4; }));
    ASSERT_TRUE(showAndWaitForFrames(window.get()));
    EXPECT_EQ(readOrder(), (QStringList{"newest words", "newer words", "older words", "oldest words"}));
}

// A dictation of several lines shows on one line with its breaks as spaces,
// cut with "..." only where the text goes on; the row's label reads the same.
TEST_F(HistoryWindowTest, ADictationOfSeveralLinesShowsAllItsLinesOnOne)
{
    add("Dear Ada,\nthanks for the call.\r\nSee you", 30);
    ASSERT_TRUE(showAndWaitForFrames(window.get()));
    const QString shown = QStringLiteral("Dear Ada, thanks for the call. See you");
    ASSERT_TRUE(waitUntil([&] { return rowItem(0) != nullptr; }));
    QQuickItem *preview = nullptr;
    for (QQuickItem *item : rowItem(0)->findChildren<QQuickItem *>()) {
        if (itemText(item) == shown)
            preview = item;
    }
    ASSERT_NE(preview, nullptr) << view->index(0).data(HistoryView::PreviewRole).toString().toStdString();
    EXPECT_EQ(preview->property("lineCount").toInt(), 1);
    EXPECT_FALSE(preview->property("truncated").toBool());
    EXPECT_TRUE(rowNames(historyNodes(5)).value(0).contains(shown));
}

// The toolbar's Delete reads red on the button, light and dark, enabled;
// Save keeps the plain button text.
TEST_F(HistoryWindowTest, DeleteHasTheDestructiveLookOnLightAndDark)
{
    add("words to delete", 30);
    ASSERT_TRUE(showAndWaitForFrames(window.get()));
    view->selectAll();
    // Reddish pixels inside the item in `shot`.
    auto redPixels = [&](const QImage &shot, const char *name) {
        QQuickItem *item = findItem(window.get(), QString::fromUtf8(name));
        const qreal dpr = shot.devicePixelRatio();
        const QRectF area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        int red = 0;
        for (int y = int(area.top() * dpr); y < int(area.bottom() * dpr); ++y)
            for (int x = int(area.left() * dpr); x < int(area.right() * dpr); ++x) {
                const QColor c = shot.pixelColor(x, y).toHsv();
                red += (c.hue() >= 345 || (c.hue() >= 0 && c.hue() <= 12)) && c.saturation() > 110 && c.value() > 110;
            }
        return red;
    };
    onBothPalettes(QStringLiteral("history-delete-red"), [&](const QImage &shot) {
        // (Font smoothing fringes give a plain label a few reddish pixels.)
        const int plain = redPixels(shot, "saveButton");
        EXPECT_GT(redPixels(shot, "deleteButton"), 4 * plain + 40) << plain;
        QQuickItem *del = findItem(window.get(), QStringLiteral("deleteButton"));
        EXPECT_GE(contrastRatio(del->property("labelColor").value<QColor>(), paletteColor(del, "button")), 4.5);
    });
}

// The list's focus ring stands out from the rows' ground as a symbol must,
// on both palettes.
TEST_F(HistoryWindowTest, TheFocusRingReadsOnLightAndDark)
{
    add("a dictation", 30);
    QQuickItem *ring = findItem(window.get(), QStringLiteral("historyFocusRing"));
    ASSERT_NE(ring, nullptr);
    ASSERT_TRUE(showAndWaitForFrames(window.get()));
    ASSERT_TRUE(waitUntil([&] { return ring->isVisible(); }));
    onBothPalettes(QStringLiteral("history-focus-ring"), [&](const QImage &shot) {
        // Halfway down the ring's left edge, below the only row.
        const QPointF edge = ring->mapToScene(QPointF(1, ring->height() * 0.75));
        const qreal dpr = shot.devicePixelRatio();
        const QColor drawn = shot.pixelColor(int(edge.x() * dpr), int(edge.y() * dpr));
        EXPECT_GE(contrastRatio(drawn, paletteColor(ring, "base")), 3.0) << drawn.name().toStdString();
    });
}

// Fifty dictations show a scroll bar while nothing scrolls; a few do not.
TEST_F(HistoryWindowTest, TheScrollBarShowsWhileTheRowsOverflow)
{
    add("the first dictation", 6000);
    ASSERT_TRUE(showAndWaitForFrames(window.get()));
    QQuickItem *bar = findItem(window.get(), QStringLiteral("historyScrollBar"));
    ASSERT_NE(bar, nullptr);
    auto *handle = bar->property("contentItem").value<QQuickItem *>();
    ASSERT_NE(handle, nullptr);
    auto handleShown = [&] { return bar->isVisible() && handle->opacity() > 0.5; };
    EXPECT_FALSE(handleShown()) << "one row fits";

    for (int i = 0; i < 49; ++i)
        add("dictation " + std::to_string(i), 60 * (i + 1));
    ASSERT_TRUE(waitUntil([&] { return view->rowCount() == 50; }));
    EXPECT_TRUE(waitUntil(handleShown, std::chrono::seconds(10)));
    ASSERT_TRUE(showAndWaitForFrames(window.get()));
    grabToPng(window.get(), QStringLiteral("history-fifty"));

    // Down to a few rows, which all fit: no bar.
    QSet<QUuid> all;
    for (const auto &entry : view->entries())
        all.insert(entry->id());
    for (int i = 0; i < 3; ++i)
        all.remove(view->entries()[size_t(i)]->id());
    view->setSelectedEntries(all);
    view->deleteSelectedEntries();
    ASSERT_TRUE(waitUntil([&] { return view->rowCount() == 3; }));
    EXPECT_TRUE(waitUntil([&] { return !handleShown(); }, std::chrono::seconds(10)));
}

// Escape and Ctrl+W close the window; with a confirmation dialog open,
// Escape closes only the dialog.
TEST_F(HistoryWindowTest, EscapeAndCtrlWCloseTheWindowButEscapeInADialogIsCancel)
{
    add("words", 30);
    XInjector keys;
    ASSERT_TRUE(keys.ok());
    auto showActive = [&] {
        ASSERT_TRUE(showAndWaitForFrames(window.get()));
        window->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    };
    const std::vector<const char *> chords[] = {{"Escape"}, {"Control_L", "w"}};
    for (const auto &chord : chords) {
        SCOPED_TRACE(chord.back());
        showActive();
        keys.tapChord(chord);
        EXPECT_TRUE(waitUntil([&] { return !window->isVisible(); }));
    }

    showActive();
    view->selectAll();
    view->pressDelete();
    ASSERT_TRUE(showAndWaitForFrames(window.get(), 4));
    keys.tap("Escape");
    // The same key press would have closed the window by now.
    ASSERT_TRUE(waitUntil([&] { return !view->showDeleteConfirmation(); }));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(stored().size(), 1u);
}
