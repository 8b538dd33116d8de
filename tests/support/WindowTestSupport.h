#pragma once

#include <QImage>
#include <QList>
#include <QPair>
#include <QPalette>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>

class QQuickItem;
class QQuickWindow;
class QWidget;

// Help for tests of the QML windows (and the tray's widgets) in the desktop
// session: show a real window, find its items, read what the user sees, and
// keep a screenshot under <build>/screenshots/.
namespace testsupport {

// Shows `window` and runs the event loop until it has drawn `frames` frames.
bool showAndWaitForFrames(QQuickWindow *window, int frames = 2,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Every item of the window's scene, depth first.
QList<QQuickItem *> allItems(QQuickWindow *window);
// The first item whose objectName or accessible name is `name`, or null.
QQuickItem *findItem(QQuickWindow *window, const QString &name);
// The name the item gives assistive technology (its Accessible.name).
QString accessibleName(QQuickItem *item);
// The actions the item offers assistive technology ("Press", "Toggle"...).
QStringList accessibleActions(QQuickItem *item);
// Runs one of them as a screen reader does (over AT-SPI the bridge makes the
// same call). False when the item does not offer it.
bool doAccessibleAction(QQuickItem *item, const QString &action);
// The item's "text" property (Label, Button, TextField...), empty when none.
QString itemText(QQuickItem *item);
// Enabled as the user sees it (the item and every ancestor).
bool isEffectivelyEnabled(QQuickItem *item);

// The folder screenshots go to (<build>/screenshots), created on first use.
QString screenshotFolder();
// Grabs the window (or widget), saves <screenshotFolder>/<name>.png and
// returns the image (null when the grab failed).
QImage grabToPng(QQuickWindow *window, const QString &name);
QImage grabToPng(QWidget *widget, const QString &name);
// Number of distinct colours, counted up to `cap`.
int distinctColours(const QImage &image, int cap = 64);
// True for a null image or one painted in a single colour.
bool isBlank(const QImage &image);

// The contrast ratio of two colours as WCAG defines it: 1 (same lightness) to
// 21 (black on white); 4.5 is the usual floor for text.
double contrastRatio(const QColor &a, const QColor &b);

// A colour of `item`'s palette (the role's property name, e.g. "buttonText").
QColor paletteColor(QQuickItem *item, const char *role);

// While it lives, the application's palette is a dark one (a desktop that
// switched to its dark scheme); the previous palette comes back afterwards.
class DarkPalette {
public:
    DarkPalette();
    ~DarkPalette();
    DarkPalette(const DarkPalette &) = delete;
    DarkPalette &operator=(const DarkPalette &) = delete;

private:
    QPalette m_before;
};

// This process's accessibility tree as AT-SPI gives it, read from outside by
// `treeProgram` (the tests' atspi_tree helper), as (role, name) pairs. The
// event loop keeps turning meanwhile, since this process answers the reader.
QList<QPair<QString, QString>> readAtspiTree(const QString &treeProgram, int minLines);

// The same for the application with process id `pid`, with each node's depth
// (0: the application, 1: its windows).
struct AtspiNode {
    int depth = 0;
    QString role;
    QString name;
    // Filled by readAtspiDetail only: the AT-SPI state nicks ("enabled",
    // "sensitive", "focused", "modal"...), the action names in order, and the
    // description.
    QStringList states;
    QStringList actions;
    QString description;
    bool has(const char *state) const { return states.contains(QLatin1String(state)); }
};
QList<AtspiNode> readAtspiNodes(const QString &treeProgram, qint64 pid, int minLines = 1);
// The same with each node's states and actions.
QList<AtspiNode> readAtspiDetail(const QString &treeProgram, qint64 pid, int minLines = 1);
// The nodes inside the window named `window` of that tree (the window excluded).
QList<AtspiNode> atspiWindowContent(const QList<AtspiNode> &tree, const QString &window);

// Presses, through its AT-SPI Action interface, the accessible with `role`
// and `name` in the window named `window` of the application `pid`, waiting
// up to 30 s for it to appear. True once pressed.
bool pressOverAtspi(const QString &treeProgram, qint64 pid, const QString &window, const QString &role,
                    const QString &name);

// Reads a popup menu of the application `pid` over AT-SPI as it opens. start()
// returns once the reader listens; then open the menu; items() gives the
// menu's shown items as (role, name) once it showed, and presses `pressItem`
// when it is not empty.
class AtspiMenuReader {
public:
    bool start(const QString &treeProgram, qint64 pid, const QString &pressItem = {});
    // Empty when no menu showed within 30 s (or the press failed).
    QList<QPair<QString, QString>> items();
    // After items(): the menu went away once `pressItem` was pressed.
    bool closedAfterPress() const { return m_closed; }
    QString errors() const { return m_errors; }

private:
    QProcess m_reader;
    QString m_errors;
    bool m_closed = false;
};

} // namespace testsupport
