#include "MenuBarIcon.h"
#include "SymbolIcon.h"
#include "TestSupport.h"

#include <QAnimationDriver>
#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// The animation clock of the test: time moves only when the test says so.
class TestAnimationClock : public QAnimationDriver {
public:
    TestAnimationClock() { install(); }
    ~TestAnimationClock() override { uninstall(); }
    qint64 elapsed() const override { return m_elapsed; }
    // Moves time on in frames of `frameMs`, as a display would.
    void advance(qint64 ms, qint64 frameMs = 20)
    {
        for (qint64 done = 0; done < ms; done += frameMs) {
            QCoreApplication::processEvents(); // animations start on a queued call
            m_elapsed += std::min(frameMs, ms - done);
            QAnimationDriver::advance();
        }
        QCoreApplication::processEvents();
    }

private:
    qint64 m_elapsed = 0;
};

// The ease-in-out curve (0.42, 0) (0.58, 1) between 0.4 and 1.0 at fraction t.
double easedOpacity(double t)
{
    // Solve x(s) = t for the curve's parameter s by bisection, then take y(s).
    auto bez = [](double a, double b, double s) { return 3 * a * s * (1 - s) * (1 - s) + 3 * b * s * s * (1 - s) + s * s * s; };
    double lo = 0, hi = 1;
    for (int i = 0; i < 60; ++i) {
        const double mid = (lo + hi) / 2;
        (bez(0.42, 0.58, mid) < t ? lo : hi) = mid;
    }
    return 0.4 + 0.6 * bez(0.0, 1.0, lo);
}

TEST(MenuBarIconStates, EachStateShowsItsSymbolInItsColour)
{
    QPalette palette;
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::WindowText, QColor(0x20, 0x20, 0x20));
    struct Case {
        RecordingState state;
        const char *symbol;
        QColor color;
    };
    QColor dimRed = SymbolIcon::red(palette);
    dimRed.setAlphaF(0.4f);
    const Case cases[] = {
        {RecordingState::idle, "waveform", QColor(0x20, 0x20, 0x20)},
        {RecordingState::processing, "ellipsis.circle", QColor(0x20, 0x20, 0x20)},
        // Built while already recording: red at a steady 0.4, not pulsing.
        {RecordingState::recording, "mic.fill", dimRed},
    };
    TestAnimationClock clock;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.symbol);
        MenuBarIcon icon(c.state);
        EXPECT_EQ(icon.symbolName(), QString::fromLatin1(c.symbol));
        EXPECT_EQ(icon.color(palette).rgba(), c.color.rgba());
        EXPECT_FALSE(icon.isPulsing());
        clock.advance(1000);
        EXPECT_FALSE(icon.isAnimating());
        EXPECT_FALSE(icon.icon(palette).isNull());
    }
}

TEST(MenuBarIconStates, RecordingPulsesWithEaseInOutHalvesOfEightHundredMilliseconds)
{
    TestAnimationClock clock;
    MenuBarIcon icon(RecordingState::idle);
    QSignalSpy redraws(&icon, &MenuBarIcon::appearanceChanged);

    icon.setState(RecordingState::idle); // no change: nothing happens
    EXPECT_EQ(redraws.count(), 0);
    EXPECT_FALSE(icon.isAnimating());

    icon.setState(RecordingState::recording);
    EXPECT_TRUE(icon.isPulsing());
    EXPECT_EQ(icon.symbolName(), QStringLiteral("mic.fill"));
    EXPECT_DOUBLE_EQ(icon.opacity(), 0.4);

    // Sample the first three half-periods every 100 ms against the curve.
    double expectedPeak = 0, lowest = 1;
    for (int t = 100; t <= 2400; t += 100) {
        clock.advance(100);
        const int half = (t - 1) / 800;           // 0: rising, 1: falling, 2: rising
        const double within = (t - half * 800) / 800.0;
        const double expected = easedOpacity(half % 2 == 0 ? within : 1 - within);
        SCOPED_TRACE(t);
        EXPECT_NEAR(icon.opacity(), expected, 0.02);
        expectedPeak = std::max(expectedPeak, icon.opacity());
        lowest = std::min(lowest, icon.opacity());
    }
    EXPECT_NEAR(expectedPeak, 1.0, 0.01);
    EXPECT_NEAR(lowest, 0.4, 0.01);
    // Slow at the ends: the first quarter moves well under a quarter of the way.
    EXPECT_LT(easedOpacity(0.25), 0.4 + 0.6 * 0.2);
    // Redrawn step by step (0.05 apart), not on every frame.
    EXPECT_GT(redraws.count(), 20);
    EXPECT_LT(redraws.count(), 3 * 13 + 2);

    // Processing: the dots in the primary colour at once, the pulse stopped.
    icon.setState(RecordingState::processing);
    EXPECT_FALSE(icon.isPulsing());
    EXPECT_FALSE(icon.isAnimating());
    EXPECT_EQ(icon.symbolName(), QStringLiteral("ellipsis.circle"));
    EXPECT_DOUBLE_EQ(icon.opacity(), 1.0);
    icon.setState(RecordingState::idle);
    EXPECT_EQ(icon.symbolName(), QStringLiteral("waveform"));

    // A new recording starts the pulse afresh from the dim end.
    icon.setState(RecordingState::recording);
    EXPECT_DOUBLE_EQ(icon.opacity(), 0.4);
    clock.advance(400);
    EXPECT_NEAR(icon.opacity(), 0.7, 0.02);
}

TEST(MenuBarIconStates, IconReadsOnLightAndDarkPanels)
{
    // The idle symbol in the primary colour with a halo of the other lightness:
    // both the dark and the light tone are present in the icon.
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark);
        QPalette palette;
        palette.setColor(QPalette::Window, dark ? QColor(0x25, 0x25, 0x25) : QColor(0xf5, 0xf5, 0xf5));
        palette.setColor(QPalette::WindowText, dark ? QColor(0xf0, 0xf0, 0xf0) : QColor(0x10, 0x10, 0x10));
        MenuBarIcon icon(RecordingState::idle);
        const QImage image = icon.icon(palette).pixmap(22, 22).toImage().convertToFormat(QImage::Format_ARGB32);
        int darkPixels = 0, lightPixels = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QRgb p = image.pixel(x, y);
                if (qAlpha(p) < 100)
                    continue;
                (QColor(p).lightness() < 100 ? darkPixels : lightPixels) += 1;
            }
        EXPECT_GT(darkPixels, 10);
        EXPECT_GT(lightPixels, 10);
    }
}

} // namespace
