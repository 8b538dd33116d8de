#include "WindowTestSupport.h"

#include "TestSupport.h"

#include <QAccessible>
#include <QDir>
#include <QProcess>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>

namespace testsupport {

bool showAndWaitForFrames(QQuickWindow *window, int frames, std::chrono::milliseconds timeout)
{
    int drawn = 0;
    auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] { ++drawn; });
    window->show();
    const bool ok = waitUntil(
        [&] {
            window->update();
            return drawn >= frames;
        },
        timeout);
    QObject::disconnect(connection);
    return ok;
}

static void collect(QQuickItem *item, QList<QQuickItem *> &out)
{
    out << item;
    for (QQuickItem *child : item->childItems())
        collect(child, out);
}

QList<QQuickItem *> allItems(QQuickWindow *window)
{
    QList<QQuickItem *> items;
    collect(window->contentItem(), items);
    return items;
}

QString accessibleName(QQuickItem *item)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(item);
    return iface ? iface->text(QAccessible::Name) : QString();
}

QQuickItem *findItem(QQuickWindow *window, const QString &name)
{
    const QList<QQuickItem *> items = allItems(window);
    for (QQuickItem *item : items)
        if (item->objectName() == name)
            return item;
    for (QQuickItem *item : items)
        if (accessibleName(item) == name)
            return item;
    return nullptr;
}

QString itemText(QQuickItem *item)
{
    return item ? item->property("text").toString() : QString();
}

bool isEffectivelyEnabled(QQuickItem *item)
{
    for (QQuickItem *it = item; it; it = it->parentItem())
        if (!it->isEnabled())
            return false;
    return item != nullptr;
}

QString screenshotFolder()
{
    const QString folder = QStringLiteral(PELLORA_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    return folder;
}

static QImage save(QImage image, const QString &name)
{
    if (!image.isNull())
        image.save(screenshotFolder() + QLatin1Char('/') + name + QStringLiteral(".png"));
    return image;
}

QImage grabToPng(QQuickWindow *window, const QString &name)
{
    return save(window->grabWindow(), name);
}

QImage grabToPng(QWidget *widget, const QString &name)
{
    return save(widget->grab().toImage(), name);
}

int distinctColours(const QImage &image, int cap)
{
    QSet<QRgb> colours;
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x) {
            colours.insert(line[x]);
            if (colours.size() >= cap)
                return cap;
        }
    }
    return colours.size();
}

bool isBlank(const QImage &image)
{
    return image.isNull() || distinctColours(image, 2) < 2;
}

double contrastRatio(const QColor &a, const QColor &b)
{
    const auto luminance = [](const QColor &c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor paletteColor(QQuickItem *item, const char *role)
{
    QObject *palette = item ? item->property("palette").value<QObject *>() : nullptr;
    return palette ? palette->property(role).value<QColor>() : QColor();
}

DarkPalette::DarkPalette() : m_before(QGuiApplication::palette())
{
    QPalette dark = m_before;
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x22));
    dark.setColor(QPalette::Base, QColor(0x16, 0x16, 0x18));
    dark.setColor(QPalette::Button, QColor(0x33, 0x33, 0x36));
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        dark.setColor(role, QColor(0xee, 0xee, 0xee));
    QGuiApplication::setPalette(dark);
}

DarkPalette::~DarkPalette()
{
    QGuiApplication::setPalette(m_before);
}

QList<QPair<QString, QString>> readAtspiTree(const QString &treeProgram, int minLines)
{
    QProcess reader;
    reader.start(treeProgram, {QString::number(QCoreApplication::applicationPid()), QString::number(minLines)});
    if (!waitUntil([&] { return reader.state() == QProcess::NotRunning; }, std::chrono::seconds(30)))
        ADD_FAILURE() << "the AT-SPI reader did not finish within 30 s";
    QList<QPair<QString, QString>> nodes;
    for (const QByteArray &line : reader.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> parts = line.split('\t');
        if (parts.size() == 3)
            nodes.append({QString::fromUtf8(parts[1]), QString::fromUtf8(parts[2])});
    }
    return nodes;
}

} // namespace testsupport
