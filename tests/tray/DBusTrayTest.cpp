// The D-Bus tray path: with a StatusNotifierWatcher and host on the session
// bus, Qt exports the icon as a StatusNotifierItem and the menu over
// com.canonical.dbusmenu. The test reads both as a panel would and chooses
// items through the menu's Event method.
#include "AppState.h"
#include "DictationEntry.h"
#include "MenuBarExtra.h"
#include "MenuBarView.h"
#include "ModelContainer.h"
#include "ModelContext.h"
#include "TestSupport.h"
#include "TrayHost.h"

#include <QClipboard>
#include <QCursor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QGuiApplication>

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

struct MenuNode {
    int id = 0;
    QVariantMap props;
    QList<MenuNode> children;
};

const QDBusArgument &operator>>(const QDBusArgument &arg, MenuNode &node)
{
    arg.beginStructure();
    arg >> node.id >> node.props;
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        MenuNode childNode;
        qvariant_cast<QDBusArgument>(child.variant()) >> childNode;
        node.children << childNode;
    }
    arg.endArray();
    arg.endStructure();
    return arg;
}

struct IconPixmap {
    int width = 0, height = 0;
    QByteArray argb; // big-endian ARGB32
};

// Calls without blocking the event loop: the item lives in this process.
QDBusMessage call(const QDBusMessage &message)
{
    QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(message, 10000);
    waitUntil([&] { return pending.isFinished(); }, std::chrono::seconds(10));
    return pending.reply();
}

QVariant property(const QString &service, const QString &path, const QString &interface, const QString &name)
{
    QDBusMessage get = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << interface << name;
    const QDBusMessage reply = call(get);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return qvariant_cast<QDBusVariant>(reply.arguments().first()).variant();
}

// The shown items: "label", or "---" for a separator, with "(off)" when disabled.
QStringList shownItems(const MenuNode &root)
{
    QStringList out;
    for (const MenuNode &child : root.children) {
        if (child.props.contains(QStringLiteral("visible")) && !child.props.value(QStringLiteral("visible")).toBool())
            continue;
        if (child.props.value(QStringLiteral("type")).toString() == QStringLiteral("separator")) {
            out << QStringLiteral("---");
            continue;
        }
        QString label = child.props.value(QStringLiteral("label")).toString();
        if (child.props.contains(QStringLiteral("enabled")) && !child.props.value(QStringLiteral("enabled")).toBool())
            label += QStringLiteral(" (off)");
        out << label;
    }
    return out;
}

// The test's watcher and host on the session bus, serving.
bool startWatcher(traytest::HostProcess &watcherProcess)
{
    watcherProcess.process().setProcessChannelMode(QProcess::SeparateChannels);
    watcherProcess.process().start(QStringLiteral(SNI_WATCHER), {});
    return watcherProcess.process().waitForReadyRead(10000)
           && watcherProcess.process().readLine().trimmed() == QByteArray("ready");
}

// The first item registered with the watcher, once one is (empty after 10 s).
QString registeredItem()
{
    const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
    QString item;
    waitUntil(
        [&] {
            item = property(watcher, QStringLiteral("/StatusNotifierWatcher"), watcher,
                            QStringLiteral("RegisteredStatusNotifierItems"))
                       .toStringList()
                       .value(0);
            return !item.isEmpty();
        },
        std::chrono::seconds(10));
    return item;
}

int redPixelsIn(const QVariant &pixmaps)
{
    int best = 0;
    const QDBusArgument arg = qvariant_cast<QDBusArgument>(pixmaps);
    arg.beginArray();
    while (!arg.atEnd()) {
        IconPixmap p;
        arg.beginStructure();
        arg >> p.width >> p.height >> p.argb;
        arg.endStructure();
        int red = 0;
        for (int i = 0; i + 3 < p.argb.size(); i += 4) {
            const int a = uchar(p.argb[i]), r = uchar(p.argb[i + 1]), g = uchar(p.argb[i + 2]), b = uchar(p.argb[i + 3]);
            red += a > 200 && r > g + 70 && r > b + 70;
        }
        best = std::max(best, red);
    }
    arg.endArray();
    return best;
}

// The test's own watcher and host serve on the session bus for each test.
class DBusTray : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!inDesktopSession())
            GTEST_SKIP() << "needs the desktop session";
        ASSERT_TRUE(startWatcher(watcherProcess));
    }

    IsolatedHome home;
    traytest::HostProcess watcherProcess;
};

TEST_F(DBusTray, ItemAndMenuReachTheWatcherWithTheSameItems)
{
    AppState state;
    state.setModelState(ModelState::downloadFailed);
    auto container = ModelContainer::openInMemory();
    {
        ModelContext context(container);
        context.insert(std::make_shared<DictationEntry>(QStringLiteral("Buy milk & snake_case bread"), std::nullopt,
                                                        QDateTime::currentDateTime().addSecs(-120)));
        ASSERT_TRUE(context.save());
    }
    int retries = 0;
    QStringList opened;
    MenuBarView view(state, container, [&](const QString &id) { opened << id; }, [&] { ++retries; }, {});
    view.setQuitAction([] {});
    int appeared = 0;
    MenuBarExtra extra(state, view, [&] { ++appeared; });
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    extra.show();

    // The item registers with the watcher.
    const QString item = registeredItem();
    ASSERT_FALSE(item.isEmpty());
    EXPECT_TRUE(waitUntil([&] { return appeared == 1; }));
    const QString itemPath = QStringLiteral("/StatusNotifierItem");
    const QString sni = QStringLiteral("org.kde.StatusNotifierItem");
    const QString menuPath =
        qvariant_cast<QDBusObjectPath>(property(item, itemPath, sni, QStringLiteral("Menu"))).path();
    ASSERT_FALSE(menuPath.isEmpty());

    auto layout = [&] {
        QDBusMessage get = QDBusMessage::createMethodCall(item, menuPath, QStringLiteral("com.canonical.dbusmenu"),
                                                          QStringLiteral("GetLayout"));
        get << 0 << -1 << QStringList();
        const QDBusMessage reply = call(get);
        MenuNode root;
        if (reply.arguments().size() == 2)
            qvariant_cast<QDBusArgument>(reply.arguments().at(1)) >> root;
        return root;
    };
    auto event = [&](int id, const char *name) {
        QDBusMessage message = QDBusMessage::createMethodCall(item, menuPath, QStringLiteral("com.canonical.dbusmenu"),
                                                              QStringLiteral("Event"));
        message << id << QString::fromLatin1(name) << QVariant::fromValue(QDBusVariant(0)) << 0u;
        call(message);
    };

    // The same items as the XEmbed menu; the failure line enabled. Labels use
    // the menu protocol's escapes ("__" is one underscore; a "&" shows as the
    // fullwidth ampersand, the one form that gets through Qt's export).
    MenuNode root = layout();
    EXPECT_EQ(shownItems(root),
              (QStringList{"Model download failed \u2014 tap to retry", "---", "Buy milk \uff06 snake__case bread\t2 minutes ago", "---",
                           "View All History...", "---", "Preferences...", "---", "Quit Pellora Zaveviv"}));

    // The host opening the menu starts the relative-time clock; closing stops it.
    {
        QDBusMessage open = QDBusMessage::createMethodCall(item, menuPath, QStringLiteral("com.canonical.dbusmenu"),
                                                           QStringLiteral("AboutToShow"));
        open << 0;
        call(open);
        EXPECT_TRUE(waitUntil([&] { return view.isMenuOpen(); }));
        event(0, "closed");
        EXPECT_TRUE(waitUntil([&] { return !view.isMenuOpen(); }));
    }

    // Choosing items through the host.
    event(root.children.at(0).id, "clicked");
    EXPECT_TRUE(waitUntil([&] { return retries == 1; }));
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    event(root.children.at(2).id, "clicked");
    EXPECT_TRUE(waitUntil(
        [] { return QGuiApplication::clipboard()->text() == QStringLiteral("Buy milk & snake_case bread"); }));

    // The exported menu follows the state; the icon follows the recording.
    state.setModelState(ModelState::ready);
    state.setRecordingState(RecordingState::processing);
    EXPECT_TRUE(waitUntil([&] { return shownItems(layout()).value(0) == QStringLiteral("Transcribing... (off)"); }));
    EXPECT_EQ(redPixelsIn(property(item, itemPath, sni, QStringLiteral("IconPixmap"))), 0);
    state.setRecordingState(RecordingState::recording);
    EXPECT_TRUE(waitUntil(
        [&] { return redPixelsIn(property(item, itemPath, sni, QStringLiteral("IconPixmap"))) > 25; },
        std::chrono::seconds(5)));

    root = layout();
    for (const MenuNode &child : root.children)
        if (child.props.value(QStringLiteral("label")).toString() == QStringLiteral("View All History..."))
            event(child.id, "clicked");
    EXPECT_TRUE(waitUntil([&] { return opened == QStringList{"history"}; }));
}

// The host's activation (a left click in KDE Plasma and others), its
// secondary activation (a middle click) and its request for the context menu
// (a right click in hosts that do not draw the exported menu themselves) open
// the same menu at the pointer.
class DBusTrayActivation : public DBusTray, public ::testing::WithParamInterface<const char *> {};

TEST_P(DBusTrayActivation, OpensTheMenuAtThePointer)
{
    AppState state;
    state.setModelState(ModelState::ready);
    MenuBarView view(state, nullptr, {}, {}, {});
    int appeared = 0;
    MenuBarExtra extra(state, view, [&] { ++appeared; });
    extra.show();
    const QString item = registeredItem();
    ASSERT_FALSE(item.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return appeared == 1; }));

    const QPoint pointer(500, 400);
    ASSERT_TRUE(traytest::movePointerTo(pointer.x(), pointer.y()));
    ASSERT_TRUE(waitUntil([&] { return QCursor::pos() == pointer; }));
    QDBusMessage activate = QDBusMessage::createMethodCall(
        item, QStringLiteral("/StatusNotifierItem"), QStringLiteral("org.kde.StatusNotifierItem"),
        QString::fromLatin1(GetParam()));
    activate << pointer.x() << pointer.y();
    const QDBusMessage reply = call(activate);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    ASSERT_TRUE(waitUntil([&] { return extra.menu().isVisible(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(extra.menu().geometry().adjusted(-3, -3, 3, 3).contains(pointer));
    EXPECT_TRUE(view.isMenuOpen());
    EXPECT_TRUE(waitUntil([&] { return appeared == 2; })) << "the menu coming on screen is reported";
    extra.menu().hide();
}

INSTANTIATE_TEST_SUITE_P(Host, DBusTrayActivation, ::testing::Values("Activate", "SecondaryActivate", "ContextMenu"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
