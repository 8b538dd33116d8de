/*
 * Drives QML windows and widgets in tests: waiting for real frames, walking an item tree, reading
 * and triggering accessible names and actions, saving and inspecting screenshots, measuring colour
 * contrast, and reading this or another process's AT-SPI tree through an external helper program.
 * The helper runs as a QProcess while the event loop turns, and its tab-separated output is parsed
 * into AtspiNode lists or (role, name) pairs. DarkPalette swaps the application palette for its
 * lifetime. Problems with the helper become non-fatal Google Test failures, so a test goes on with
 * whatever output it got.
 */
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
#include <memory>

namespace testsupport {

bool showAndWaitForFrames(QQuickWindow *window, int frames, std::chrono::milliseconds timeout)
{
    // frameSwapped comes from the render thread: a call queued before the
    // disconnect still runs after this function has returned, so the count
    // must outlive it (a count on this stack was written into later frames).
    auto drawn = std::make_shared<int>(0);
    auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, window, [drawn] { ++*drawn; });
    window->show();
    const bool ok = waitUntil(
        [&] {
            // Each poll asks for another frame, so a scene where nothing changes still renders and
            // the counter keeps rising until it reaches frames.
            window->update();
            return *drawn >= frames;
        },
        timeout);
    QObject::disconnect(connection);
    return ok;
}

static void collect(QQuickItem *item, QList<QQuickItem *> &out)
{
    // Pre-order: a parent comes before its children, starting with the window's content item.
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

QStringList accessibleActions(QQuickItem *item)
{
    QAccessibleInterface *iface = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    QAccessibleActionInterface *actions = iface ? iface->actionInterface() : nullptr;
    return actions ? actions->actionNames() : QStringList();
}

bool doAccessibleAction(QQuickItem *item, const QString &action)
{
    if (!accessibleActions(item).contains(action))
        return false;
    // The check above ensures that the interface and its action interface exist here.
    QAccessible::queryAccessibleInterface(item)->actionInterface()->doAction(action);
    return true;
}

QQuickItem *findItem(QQuickWindow *window, const QString &name)
{
    const QList<QQuickItem *> items = allItems(window);
    // Object names are searched over the whole tree before any accessible name, so an objectName
    // match deep in the tree wins over an earlier item whose accessible name matches.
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
    // Walks up through the parent items; one disabled ancestor is enough. A null item counts as
    // not enabled.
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
    // A null image is not written but still returned, so the caller can test for a failed grab.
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
    // Converting to 32-bit ARGB makes each pixel one QRgb, read straight off the scan line.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x) {
            colours.insert(line[x]);
            // Stops as soon as cap colours have been seen; isBlank's cap of 2 ends the scan at the
            // second colour found.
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
        // Each sRGB channel is linearized before weighting. Black against white gives luminances 0
        // and 1, so the ratio is (1 + 0.05) / (0 + 0.05) = 21.
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor paletteColor(QQuickItem *item, const char *role)
{
    // The QML palette property is read as an object and the role looked up by property name; an
    // unknown role gives an invalid QColor.
    QObject *palette = item ? item->property("palette").value<QObject *>() : nullptr;
    return palette ? palette->property(role).value<QColor>() : QColor();
}

DarkPalette::DarkPalette() : m_before(QGuiApplication::palette())
{
    // Starting from a copy of the current palette keeps every role not set here; three background
    // roles turn dark and three text roles near white.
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

// Runs `program` to its end (the event loop turning meanwhile); its output.
static QByteArray runReader(QProcess &reader, const QString &program, const QStringList &args)
{
    reader.start(program, args);
    // On timeout a non-fatal failure is added and the output read so far is still returned.
    if (!waitUntil([&] { return reader.state() == QProcess::NotRunning; }, std::chrono::seconds(40)))
        ADD_FAILURE() << "the AT-SPI reader did not finish within 40 s";
    return reader.readAllStandardOutput();
}

QList<AtspiNode> readAtspiNodes(const QString &treeProgram, qint64 pid, int minLines)
{
    QProcess reader;
    QList<AtspiNode> nodes;
    const QByteArray out = runReader(reader, treeProgram, {QString::number(pid), QString::number(minLines)});
    for (const QByteArray &line : out.split('\n')) {
        // depth, role, name: the name may hold tabs of its own.
        const qsizetype first = line.indexOf('\t');
        // Only the first two tabs split the line, so tabs inside the name stay in it; lines with
        // fewer than two tabs, such as the empty piece after the last newline, are skipped.
        const qsizetype second = first < 0 ? -1 : line.indexOf('\t', first + 1);
        if (second > 0)
            nodes.append({line.left(first).toInt(), QString::fromUtf8(line.mid(first + 1, second - first - 1)),
                          QString::fromUtf8(line.mid(second + 1))});
    }
    return nodes;
}

QList<AtspiNode> readAtspiDetail(const QString &treeProgram, qint64 pid, int minLines)
{
    QProcess reader;
    QList<AtspiNode> nodes;
    const QByteArray out =
        runReader(reader, treeProgram, {QStringLiteral("detail"), QString::number(pid), QString::number(minLines)});
    // depth, role, states, actions, description, name: the name may hold tabs and line
    // breaks of its own, so a line that does not start with a depth goes on
    // the name before it.
    for (const QByteArray &line : out.split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        bool isDepth = false;
        // A line counts as a node only when it has at least six fields and a numeric first field;
        // any other non-empty line continues the previous node's name.
        const int depth = fields.size() >= 6 ? fields[0].toInt(&isDepth) : 0;
        if (!isDepth) {
            if (!nodes.isEmpty() && !line.isEmpty())
                nodes.last().name += QLatin1Char('\n') + QString::fromUtf8(line);
            continue;
        }
        AtspiNode node;
        node.depth = depth;
        node.role = QString::fromUtf8(fields[1]);
        node.states = QString::fromUtf8(fields[2]).split(QLatin1Char(','), Qt::SkipEmptyParts);
        node.actions = QString::fromUtf8(fields[3]).split(QLatin1Char(','), Qt::SkipEmptyParts);
        node.description = QString::fromUtf8(fields[4]);
        // The name begins after the first five fields and their five tabs: for
        // '2\tbutton\tenabled\tPress\t\tOK' that is 1+6+7+5+0+5 = 24, which leaves 'OK' along with
        // any tabs that follow.
        qsizetype nameStart = 5;
        for (int i = 0; i < 5; ++i)
            nameStart += fields[i].size();
        node.name = QString::fromUtf8(line.mid(nameStart));
        nodes.append(node);
    }
    return nodes;
}

QList<QPair<QString, QString>> readAtspiTree(const QString &treeProgram, int minLines)
{
    QList<QPair<QString, QString>> pairs;
    for (const AtspiNode &node : readAtspiNodes(treeProgram, QCoreApplication::applicationPid(), minLines))
        pairs.append({node.role, node.name});
    return pairs;
}

QList<AtspiNode> atspiWindowContent(const QList<AtspiNode> &tree, const QString &window)
{
    QList<AtspiNode> content;
    bool inside = false;
    for (const AtspiNode &node : tree) {
        // Every node at depth 0 or 1 resets the flag, and only a window with the given name sets
        // it. For depths 1 'Main', 2, 3, 1 'Other', 2 with window 'Main', only the two nodes after
        // 'Main' are kept.
        if (node.depth <= 1)
            inside = node.depth == 1 && node.name == window;
        else if (inside)
            content.append(node);
    }
    return content;
}

bool pressOverAtspi(const QString &treeProgram, qint64 pid, const QString &window, const QString &role,
                    const QString &name)
{
    QProcess reader;
    const QByteArray out =
        runReader(reader, treeProgram, {QStringLiteral("press"), QString::number(pid), window, role, name});
    // On a non-zero exit, the helper's error output is written into the test log.
    if (reader.exitCode() != 0)
        ADD_FAILURE() << reader.readAllStandardError().toStdString();
    // Success needs a normal exit, exit code 0 and output that begins with 'pressed'.
    return reader.exitStatus() == QProcess::NormalExit && reader.exitCode() == 0 && out.startsWith("pressed");
}

bool AtspiMenuReader::start(const QString &treeProgram, qint64 pid, const QString &pressItem)
{
    QStringList args{QStringLiteral("menu"), QString::number(pid)};
    if (!pressItem.isEmpty())
        args << pressItem;
    m_reader.start(treeProgram, args);
    // Waits the default 5 s for a first line or an exit; the reader counts as ready only when that
    // line starts with 'listening'.
    return waitUntil([&] { return m_reader.canReadLine() || m_reader.state() == QProcess::NotRunning; })
        && m_reader.readLine().startsWith("listening");
}

QList<QPair<QString, QString>> AtspiMenuReader::items()
{
    // Blocks up to 40 s for the helper to exit; its error output is kept for errors() whatever the
    // outcome.
    waitUntil([&] { return m_reader.state() == QProcess::NotRunning; }, std::chrono::seconds(40));
    m_errors = QString::fromUtf8(m_reader.readAllStandardError());
    QList<QPair<QString, QString>> items;
    if (m_reader.exitStatus() != QProcess::NormalExit || m_reader.exitCode() != 0)
        return items;
    const QList<QByteArray> lines = m_reader.readAllStandardOutput().split('\n');
    // A line that reads exactly 'closed' shows that the menu went away after the press.
    m_closed = lines.contains("closed");
    for (const QByteArray &line : lines) {
        // role, name: the name may hold tabs of its own.
        const qsizetype tab = line.indexOf('\t');
        // A tab at position 0, or no tab at all, means no role, so such lines, 'closed' among
        // them, are skipped.
        if (tab > 0)
            items.append({QString::fromUtf8(line.left(tab)), QString::fromUtf8(line.mid(tab + 1))});
    }
    return items;
}

} // namespace testsupport
