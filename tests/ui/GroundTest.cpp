/*
 * Tests the shared groundwork under the views: named symbol images, relative-time text and its
 * clock, the registry that keeps one window per id, and QML windows loaded from the application
 * module. Symbol checks measure pixels of rendered images: how much of the square is drawn,
 * whether it is in the tint, its alpha and its device pixel ratio. The registry tests read the
 * window manager's active window through xprop to confirm that a reopened window comes to the
 * front. The QML tests grab rendered windows and sample pixels to confirm the view binding, the
 * tinted symbol and the palette before and after a switch between light and dark.
 */
#include "QmlWindowLoader.h"
#include "RelativeTime.h"
#include "SceneWindows.h"
#include "SymbolIcon.h"
#include "TestSupport.h"
#include "WindowTestSupport.h"

#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QQuickItem>
#include <QQuickStyle>

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

// The share of a tinted symbol's pixels that are drawn, and their colour.
struct Coverage {
    // Partly transparent pixels count in part; ten opaque pixels plus four at half alpha give 12.
    double drawn = 0; // in whole pixels: the sum of the alphas
    // Only pixels with alpha above 200 are checked, so faint antialiased edges add to the drawn
    // sum but not to this count.
    int offTint = 0; // drawn pixels whose colour is not the tint
};

Coverage coverage(const QImage &image, const QColor &tint)
{
    Coverage c;
    // ARGB32 holds unpremultiplied values, so a drawn pixel's colour compares directly with the
    // tint whatever format the image came in.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y)
        for (int x = 0; x < argb.width(); ++x) {
            const QRgb p = argb.pixel(x, y);
            c.drawn += qAlpha(p) / 255.0;
            if (qAlpha(p) <= 200)
                continue;
            // Unpremultiplying edge pixels rounds by a step or two.
            c.offTint += std::abs(qRed(p) - tint.red()) > 3 || std::abs(qGreen(p) - tint.green()) > 3
                         || std::abs(qBlue(p) - tint.blue()) > 3;
        }
    return c;
}

// The full list of symbol names; the first test also requires SymbolIcon::names() to have exactly
// this many entries.
const char *const kSymbols[] = {"waveform",       "mic.fill",        "ellipsis.circle",
                                "checkmark.circle.fill", "hand.raised.fill", "arrow.up.circle",
                                "arrow.uturn.backward",  "trash",       "exclamationmark.circle.fill",
                                "xmark.circle.fill"};

TEST(Symbols, EveryNamedSymbolRendersInItsTintAtEachSize)
{
    // A sheet of every symbol at the sizes the views use, to look at.
    const QList<int> sheetSizes{16, 22, 48};
    // One 56-pixel column per symbol and one row per sheet size; the largest, 48 pixels at offset
    // 4, fits inside a cell.
    QImage sheet(int(std::size(kSymbols)) * 56, 3 * 56, QImage::Format_ARGB32);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    for (int i = 0; i < int(std::size(kSymbols)); ++i)
        for (int row = 0; row < sheetSizes.size(); ++row)
            painter.drawImage(i * 56 + 4, row * 56 + 4,
                              SymbolIcon::image(QString::fromLatin1(kSymbols[i]), Qt::black, sheetSizes[row]));
    painter.end();
    sheet.save(screenshotFolder() + QStringLiteral("/symbols.png"));

    for (const char *name : kSymbols) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(SymbolIcon::exists(QString::fromLatin1(name)));
        // Sizes 16, 22 and 24 are checked; the sheet sizes are only for viewing.
        for (int size : {16, 22, 24}) {
            const QColor tint(0x12, 0x80, 0xf0);
            const QImage image = SymbolIcon::image(QString::fromLatin1(name), tint, size);
            ASSERT_EQ(image.size(), QSize(size, size));
            const Coverage c = coverage(image, tint);
            // Recognisable: a real share of the square is drawn, not all of it.
            EXPECT_GT(c.drawn, size * size / 12);
            EXPECT_LT(c.drawn, size * size * 3 / 4);
            // No opaque pixel may stray more than 3 from the tint in any channel.
            EXPECT_EQ(c.offTint, 0);
        }
    }
    // Compares only the count, so a symbol added to the icon set without being listed here fails.
    EXPECT_EQ(SymbolIcon::names().size(), int(std::size(kSymbols)));
}

TEST(Symbols, OpacityOfTheTintAndTheDevicePixelRatioCarryThrough)
{
    // A tint at alpha 102 must set the highest alpha in the image to exactly 102, so the tint's
    // opacity scales the symbol and fully covered pixels carry it unchanged.
    const QImage half = SymbolIcon::image(QStringLiteral("mic.fill"), QColor(255, 0, 0, 102), 24);
    int maxAlpha = 0;
    for (int y = 0; y < half.height(); ++y)
        for (int x = 0; x < half.width(); ++x)
            maxAlpha = std::max(maxAlpha, qAlpha(half.pixel(x, y)));
    EXPECT_EQ(maxAlpha, 102);

    // A 16-pixel symbol at ratio 2.0 is 32x32 device pixels and carries the ratio, so it still
    // draws at 16 logical pixels.
    const QImage sharp = SymbolIcon::image(QStringLiteral("trash"), Qt::black, 16, 2.0);
    EXPECT_EQ(sharp.size(), QSize(32, 32));
    EXPECT_EQ(sharp.devicePixelRatio(), 2.0);
}

TEST(Symbols, UnknownNamesAndBadSizesGiveNothing)
{
    // Empty, unknown and path-like names, including one with a file extension, are all rejected,
    // and each gives a null image.
    for (const char *name : {"", "nope", "../icons/trash", "icons/trash", "trash.svg"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(SymbolIcon::exists(QString::fromLatin1(name)));
        EXPECT_TRUE(SymbolIcon::image(QString::fromLatin1(name), Qt::black, 16).isNull());
    }
    // A size of 0 gives a null image even for a known name.
    EXPECT_TRUE(SymbolIcon::image(QStringLiteral("trash"), Qt::black, 0).isNull());
    // An icon built without a size must still offer a 22x22 entry.
    EXPECT_TRUE(SymbolIcon::icon(QStringLiteral("trash"), Qt::black).availableSizes().contains(QSize(22, 22)));
}

TEST(Symbols, ProviderUrlsNameASymbolAndItsColour)
{
    struct Case {
        const char *id;
        bool ok;
        QColor color;
    };
    // Colours may be six hex digits, with or without a URL-encoded "#", or eight digits with alpha
    // first, or a colour name. An empty colour falls back to black, while an unparsable colour, an
    // unknown name or a path fails.
    const Case cases[] = {
        {"trash", true, Qt::black},
        {"trash?color=ff0000", true, QColor(255, 0, 0)},
        {"trash?color=%23ff0000", true, QColor(255, 0, 0)},
        {"trash?color=66ff0000", true, QColor(255, 0, 0, 0x66)},
        {"trash?color=orange", true, QColor(QStringLiteral("orange"))},
        {"trash?color=", true, Qt::black},
        {"trash?color=zzzzzz", false, {}},
        {"nope?color=ff0000", false, {}},
        {"../trash", false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        QString name;
        QColor color;
        EXPECT_EQ(SymbolImageProvider::parseId(QString::fromLatin1(c.id), &name, &color), c.ok);
        // The colour is compared only when parsing succeeds, because a failed parse has no colour
        // to check.
        if (c.ok)
            EXPECT_EQ(color, c.color);
    }
    SymbolImageProvider provider;
    QSize size;
    // The provider renders at the requested size and reports that size back; an unknown name gives
    // a null image.
    EXPECT_EQ(provider.requestImage(QStringLiteral("waveform?color=00ff00"), &size, QSize(20, 20)).size(), QSize(20, 20));
    EXPECT_EQ(size, QSize(20, 20));
    EXPECT_TRUE(provider.requestImage(QStringLiteral("nope"), &size, QSize(20, 20)).isNull());
}

TEST(Symbols, TintsReadOnLightAndDarkWindows)
{
    QPalette light;
    light.setColor(QPalette::Window, QColor(0xef, 0xef, 0xef));
    light.setColor(QPalette::WindowText, Qt::black);
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2a, 0x2a, 0x2a));
    dark.setColor(QPalette::WindowText, QColor(0xf0, 0xf0, 0xf0));
    // Light and dark are told apart from the palette alone: the first has a light window with
    // black text, the second a dark window with light text.
    EXPECT_FALSE(SymbolIcon::isDark(light));
    EXPECT_TRUE(SymbolIcon::isDark(dark));
    // On a dark palette, the primary tint is the palette's window text colour.
    EXPECT_EQ(SymbolIcon::primary(dark), QColor(0xf0, 0xf0, 0xf0));
    // Red stays red, and lighter on dark than on light.
    EXPECT_GT(SymbolIcon::red(dark).lightness(), SymbolIcon::red(light).lightness());
    // The hue divided by 20 is 0 only for hues from 0 to 19, the red end of the wheel; a hue of 25
    // fails.
    EXPECT_EQ(SymbolIcon::red(light).hue() / 20, 0);
}

TEST(RelativeTimeText, ElapsedTimeInTheLargestWholeUnit)
{
    // A fixed now makes every case exact.
    const QDateTime now(QDate(2026, 3, 10), QTime(12, 0, 0));
    struct Case {
        qint64 secondsAgo;
        const char *text;
    };
    // Floors to the largest whole unit: below 5 seconds is "just now", 119 seconds is 1 minute, 29
    // days is 4 weeks, and 364 days is 12 months. A negative age reads as the future ("in 3
    // minutes"), except within the just-now window.
    const Case cases[] = {
        {0, "just now"},          {4, "just now"},          {5, "5 seconds ago"},    {59, "59 seconds ago"},
        {60, "1 minute ago"},     {119, "1 minute ago"},    {180, "3 minutes ago"},  {3599, "59 minutes ago"},
        {3600, "1 hour ago"},     {7200, "2 hours ago"},    {86399, "23 hours ago"}, {86400, "1 day ago"},
        {6 * 86400, "6 days ago"}, {7 * 86400, "1 week ago"}, {29 * 86400, "4 weeks ago"},
        {30 * 86400, "1 month ago"}, {364 * 86400, "12 months ago"}, {365 * 86400, "1 year ago"},
        {3 * 365 * 86400, "3 years ago"}, {-180, "in 3 minutes"}, {-2, "just now"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.secondsAgo);
        EXPECT_EQ(RelativeTime::text(now.addSecs(-c.secondsAgo), now), QString::fromLatin1(c.text));
    }
    // An invalid date gives an empty string rather than a phrase.
    EXPECT_EQ(RelativeTime::text(QDateTime(), now), QString());
}

TEST(RelativeTimeText, ClockMovesOnlyWhileRunning)
{
    QDateTime fake(QDate(2026, 3, 10), QTime(12, 0, 0));
    // The clock reads time through this lambda, so assigning fake moves the clock's time.
    RelativeTimeClock clock([&] { return fake; });
    // A 10 ms interval means each 40 ms spin covers several ticks.
    clock.setInterval(std::chrono::milliseconds(10));
    int changes = 0;
    QObject::connect(&clock, &RelativeTimeClock::nowChanged, [&] { ++changes; });
    const QDateTime then = fake.addSecs(-120);
    EXPECT_EQ(clock.relative(then, clock.now()), QStringLiteral("2 minutes ago"));

    fake = fake.addSecs(60);
    spin(std::chrono::milliseconds(40));
    // Time moved while stopped, yet no change is counted.
    EXPECT_EQ(changes, 0) << "a stopped clock does not tick";
    clock.setRunning(true);
    // Checked with no spin in between, so starting must read the time and signal at once.
    EXPECT_EQ(changes, 1) << "starting reads the time at once";
    EXPECT_EQ(clock.relative(then, clock.now()), QStringLiteral("3 minutes ago"));
    fake = fake.addSecs(60);
    EXPECT_TRUE(waitUntil([&] { return changes == 2; }));
    spin(std::chrono::milliseconds(40));
    // Ticks that find the same time must not signal again.
    EXPECT_EQ(changes, 2) << "an unchanged time is not a change";
    clock.setRunning(false);
    fake = fake.addSecs(60);
    spin(std::chrono::milliseconds(40));
    // Time moved after stopping, and still no change, so ticking ends with setRunning(false).
    EXPECT_EQ(changes, 2);
}

TEST(SceneWindowsRegistry, OneWindowPerIdBroughtForwardAndBuiltAfreshAfterClosing)
{
    SceneWindows scenes;
    int built = 0;
    scenes.registerWindow(QStringLiteral("history"), [&] {
        ++built;
        auto window = std::make_unique<QWindow>();
        window->resize(200, 100);
        return window;
    });
    // A factory that returns null makes open fail and leaves no window recorded under the id.
    scenes.registerWindow(QStringLiteral("broken"), [] { return std::unique_ptr<QWindow>(); });

    StdoutCapture log;
    // An unknown id returns false and writes a log line naming the id.
    EXPECT_FALSE(scenes.open(QStringLiteral("nope")));
    EXPECT_FALSE(scenes.open(QStringLiteral("broken")));
    EXPECT_TRUE(log.text().contains(QStringLiteral("[SceneWindows] no window with id nope")));
    EXPECT_EQ(scenes.window(QStringLiteral("broken")), nullptr);

    ASSERT_TRUE(scenes.open(QStringLiteral("history")));
    // A guarded pointer lets the test see the window being deleted after it is closed.
    QPointer<QWindow> first = scenes.window(QStringLiteral("history"));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());
    // Centred on its screen.
    const QRect area = first->screen()->availableGeometry();
    // The window is 200 wide, so its centre is x + 100, which must be within 1 pixel of the
    // screen's available centre.
    EXPECT_LE(std::abs(first->x() + 100 - area.center().x()), 1);

    // A second open of an open id reuses the window: the factory count stays at 1.
    ASSERT_TRUE(scenes.open(QStringLiteral("history")));
    EXPECT_EQ(built, 1);
    EXPECT_EQ(scenes.window(QStringLiteral("history")), first.data());

    // Closing deletes the window and the registry forgets it, so the next open builds a new one
    // and the count reaches 2.
    first->close();
    EXPECT_TRUE(waitUntil([&] { return first.isNull(); }));
    EXPECT_EQ(scenes.window(QStringLiteral("history")), nullptr);
    ASSERT_TRUE(scenes.open(QStringLiteral("history")));
    EXPECT_EQ(built, 2);
}

// The window manager's active window (root _NET_ACTIVE_WINDOW), 0 if none.
WId activeWindow()
{
    QProcess xprop;
    // Reads the root window's active-window property; a timeout after 5 seconds gives 0.
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_ACTIVE_WINDOW")});
    if (!xprop.waitForFinished(5000))
        return 0;
    const QString out = QString::fromLatin1(xprop.readAllStandardOutput());
    // The id is the text after "# ", parsed as hex; output without "# " gives 0.
    const qsizetype hash = out.indexOf(QStringLiteral("# "));
    return hash < 0 ? 0 : out.mid(hash + 2).trimmed().toULong(nullptr, 16);
}

TEST(SceneWindowsRegistry, OpeningAnOpenWindowMakesItTheActiveOneAgain)
{
    SceneWindows scenes;
    scenes.registerWindow(QStringLiteral("history"), [] {
        auto window = std::make_unique<QWindow>();
        window->resize(200, 100);
        return window;
    });
    ASSERT_TRUE(scenes.open(QStringLiteral("history")));
    QWindow *history = scenes.window(QStringLiteral("history"));
    ASSERT_TRUE(history);
    // Waits until the window manager reports the registry's window as active, before another
    // window takes the focus.
    ASSERT_TRUE(waitUntil([&] { return activeWindow() == history->winId(); }));

    // Another window of the session takes the focus...
    QWindow other;
    other.resize(200, 100);
    other.show();
    other.requestActivate();
    ASSERT_TRUE(waitUntil([&] { return activeWindow() == other.winId(); }));

    // ...and opening "history" again brings the same window back to the front.
    ASSERT_TRUE(scenes.open(QStringLiteral("history")));
    // Reopening returns the same window rather than building a new one.
    EXPECT_EQ(scenes.window(QStringLiteral("history")), history);
    EXPECT_TRUE(waitUntil([&] { return activeWindow() == history->winId(); }));
}

// A small window in the application's module: style, palette, symbol, a view.
const char *const kWindow = R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import PelloraDedurev

ApplicationWindow {
    required property var view
    title: "Ground"
    width: 320; height: 140
    ColumnLayout {
        anchors.fill: parent; anchors.margins: 12
        RowLayout {
            SymbolImage { objectName: "symbol"; name: "checkmark.circle.fill"; color: "#1faa3c"; size: 48 }
            Label { objectName: "title"; text: view.objectName; font.bold: true }
        }
        Button { text: "Delete"; enabled: false; Accessible.name: "Delete entry" }
    }
}
)";

TEST(QmlWindows, ModuleWindowLoadsWithItsViewAndIsGrabbed)
{
    QmlWindowLoader loader;
    // The test application runs with the Fusion style.
    EXPECT_EQ(QQuickStyle::name(), QStringLiteral("Fusion"));

    QString error;
    // The window declares view as a required property, so creating it without one fails, with an
    // error that names the property.
    EXPECT_EQ(loader.createFromData(kWindow, {}, &error), nullptr) << "the view is required";
    EXPECT_TRUE(error.contains(QStringLiteral("view"))) << error.toStdString();
    // An unknown name fails, and a module type that is not a window fails with "not a window".
    EXPECT_EQ(loader.create(QStringLiteral("NoSuchWindow"), {}, &error), nullptr);
    EXPECT_EQ(loader.create(QStringLiteral("SymbolImage"), {}, &error), nullptr);
    EXPECT_TRUE(error.contains(QStringLiteral("not a window"))) << error.toStdString();

    auto view = std::make_unique<QObject>();
    view->setObjectName(QStringLiteral("Hello from the view"));
    QPointer<QObject> viewAlive = view.get();
    // The view's ownership moves into the call, so the view is destroyed when its window fails to
    // build.
    auto window = loader.createWithView(QStringLiteral("inline-unused"), std::move(view), &error);
    EXPECT_EQ(window, nullptr);
    EXPECT_TRUE(viewAlive.isNull()) << "a view whose window failed goes with it";

    QObject holder;
    holder.setObjectName(QStringLiteral("Hello from the view"));
    window = loader.createFromData(kWindow, {{QStringLiteral("view"), QVariant::fromValue(&holder)}}, &error);
    ASSERT_NE(window, nullptr) << error.toStdString();
    ASSERT_TRUE(showAndWaitForFrames(window.get()));

    // The title label is bound to the view's objectName, so it shows the holder's name.
    EXPECT_EQ(itemText(findItem(window.get(), QStringLiteral("title"))), QStringLiteral("Hello from the view"));
    // The button is found by its accessible name; its visible text is "Delete".
    QQuickItem *button = findItem(window.get(), QStringLiteral("Delete entry"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(itemText(button), QStringLiteral("Delete"));
    EXPECT_FALSE(isEffectivelyEnabled(button));

    const QImage light = grabToPng(window.get(), QStringLiteral("ground-light"));
    ASSERT_FALSE(isBlank(light));
    // The symbol is drawn in its tint through the "symbol" provider.
    QQuickItem *symbol = findItem(window.get(), QStringLiteral("symbol"));
    ASSERT_NE(symbol, nullptr);
    // Samples a 13x13 square around a point centred across the 48-pixel symbol, scaled by the
    // shot's pixel ratio. It counts pixels close to the tint #1faa3c, and more than 20 of the 169
    // must match.
    const QPointF centre = symbol->mapToScene(QPointF(24, 12));
    const qreal dpr = light.devicePixelRatio();
    int green = 0;
    for (int dy = -6; dy <= 6; ++dy)
        for (int dx = -6; dx <= 6; ++dx) {
            const QColor c = light.pixelColor(int(centre.x() * dpr) + dx, int(centre.y() * dpr) + dy);
            green += c.green() > 140 && c.red() < 80 && c.blue() < 110;
        }
    EXPECT_GT(green, 20);

    // The palette follows the application's (a desktop switching to dark).
    QImage darkShot;
    {
        // The dark palette holds only inside this block; the lightness check on the light shot
        // below depends on that.
        DarkPalette dark;
        ASSERT_TRUE(showAndWaitForFrames(window.get()));
        darkShot = grabToPng(window.get(), QStringLiteral("ground-dark"));
    }
    // A point 2 pixels from the left and 3 from the bottom lies inside the 12-pixel margin, so it
    // samples window background rather than a control.
    EXPECT_LT(QColor(darkShot.pixel(2, darkShot.height() - 3)).lightness(), 60);
    EXPECT_GT(QColor(light.pixel(2, light.height() - 3)).lightness(), 180);
}

} // namespace

namespace {

// Lightness of the pixel `at` (in item coordinates) of `item` in `shot`.
int lightnessIn(const QImage &shot, QQuickItem *item, QPointF at)
{
    // Scene coordinates times the device pixel ratio give the pixel in the grabbed image.
    const QPointF p = item->mapToScene(at) * shot.devicePixelRatio();
    return QColor(shot.pixel(p.toPoint())).lightness();
}

} // namespace

// Every window takes the palette the application has when it is built (a
// desktop already in its dark scheme) and follows it when it switches back.
TEST(QmlWindows, WindowsFollowThePaletteTheyAreBuiltUnderAndItsChanges)
{
    QmlWindowLoader loader;
    QObject holder;
    holder.setObjectName(QStringLiteral("Built in the dark"));
    std::unique_ptr<QQuickWindow> window;
    QImage darkShot;
    {
        DarkPalette dark;
        // Built while the application palette is dark, so the window must take the dark colours
        // from the start.
        window = loader.createFromData(kWindow, {{QStringLiteral("view"), QVariant::fromValue(&holder)}});
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(showAndWaitForFrames(window.get()));
        darkShot = grabToPng(window.get(), QStringLiteral("ground-built-dark"));
        QQuickItem *title = findItem(window.get(), QStringLiteral("title"));
        QQuickItem *button = findItem(window.get(), QStringLiteral("Delete entry"));
        ASSERT_NE(title, nullptr);
        ASSERT_NE(button, nullptr);
        // In the dark palette, the title text is #eeeeee.
        EXPECT_EQ(title->property("color").value<QColor>(), QColor(0xee, 0xee, 0xee));
        EXPECT_LT(QColor(darkShot.pixel(2, darkShot.height() - 3)).lightness(), 60) << "window";
        // Samples the button's face 4 pixels in from its left edge, at half its height.
        EXPECT_LT(lightnessIn(darkShot, button, QPointF(4, button->height() / 2)), 90) << "button";
    }
    // After the dark block ends, the window is shown and waited on again so it repaints in the
    // restored palette before the grab.
    ASSERT_TRUE(showAndWaitForFrames(window.get()));
    const QImage light = grabToPng(window.get(), QStringLiteral("ground-built-dark-then-light"));
    QQuickItem *title = findItem(window.get(), QStringLiteral("title"));
    QQuickItem *button = findItem(window.get(), QStringLiteral("Delete entry"));
    // The title now follows the application's current window text colour rather than keeping the
    // dark one.
    EXPECT_EQ(title->property("color").value<QColor>(), QGuiApplication::palette().color(QPalette::WindowText));
    EXPECT_GT(QColor(light.pixel(2, light.height() - 3)).lightness(), 180) << "window";
    EXPECT_GT(lightnessIn(light, button, QPointF(4, button->height() / 2)), 180) << "button";
}
