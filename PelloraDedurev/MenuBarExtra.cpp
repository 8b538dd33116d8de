#include "MenuBarExtra.h"

#include "Log.h"
#include "MenuBarView.h"
#include "TextLimits.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QFontMetrics>
#include <QKeySequence>
#include <QScreen>
#include <QTimer>

#include <algorithm>

namespace {
// A text shown as it is. A QMenu takes "&" as a mnemonic mark ("&&" is one
// "&"). Exported over D-Bus, Qt turns the first "&" into the menu protocol's
// mnemonic mark "_" and passes the rest through, so there "_" is doubled and
// "&", which cannot get through literally, becomes the fullwidth ampersand.
QString literal(QString text, bool exported)
{
    if (!exported)
        return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return text.replace(QLatin1Char('_'), QStringLiteral("__")).replace(QLatin1Char('&'), QChar(0xFF06));
}

// The key combination of a key event, as a menu item's shortcut is written.
QKeySequence keySequenceOf(const QKeyEvent &event)
{
    const Qt::KeyboardModifiers modifiers =
        event.modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    return QKeySequence(QKeyCombination(modifiers, Qt::Key(event.key())));
}
} // namespace

// The popup, with room kept for its time column while it is open: QMenu
// sizes itself from its current labels and grows to the right whenever one
// widens, past the screen's edge when it was opened there.
class MenuBarExtra::Menu : public QMenu {
public:
    int reservedWidth = 0;
    QSize sizeHint() const override
    {
        QSize size = QMenu::sizeHint();
        size.setWidth(std::max(size.width(), reservedWidth));
        return size;
    }
};

MenuBarExtra::MenuBarExtra(AppState &state, MenuBarView &view, std::function<void()> onContentAppear,
                           QObject *parent)
    : QObject(parent)
    , m_state(state)
    , m_view(view)
    , m_onContentAppear(std::move(onContentAppear))
    , m_icon(state.recordingState())
    , m_menu(std::make_unique<Menu>())
{
    m_menu->setToolTipsVisible(true);
    m_tray.setContextMenu(m_menu.get());
    updateIcon();
    buildMenu();
    syncMenu();

    connect(&m_state, &AppState::recordingStateChanged, this,
            [this] { m_icon.setState(m_state.recordingState()); });
    connect(&m_icon, &MenuBarIcon::appearanceChanged, this, &MenuBarExtra::updateIcon);
    connect(&m_view, &MenuBarView::statusLineChanged, this, &MenuBarExtra::syncMenu);
    connect(&m_view, &MenuBarView::entriesChanged, this, &MenuBarExtra::syncMenu);
    connect(m_menu.get(), &QMenu::aboutToShow, this, [this] {
        m_view.setMenuOpen(true);
        reserveTimeColumn();
        // The content comes on screen: the application checks the permissions
        // again, after the menu is up.
        QTimer::singleShot(0, this, [this] {
            if (m_onContentAppear)
                m_onContentAppear();
        });
    });
    connect(m_menu.get(), &QMenu::aboutToHide, this, [this] { m_view.setMenuOpen(false); });
    // A click on the icon, or the host's activation of the item. A right
    // click on an XEmbed icon has opened the menu already; a StatusNotifier
    // host's request for the context menu (a host that does not draw the
    // exported menu itself) has not.
    connect(&m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::MiddleClick
            || (reason == QSystemTrayIcon::Context && !m_menu->isVisible()))
            popUpAtPointer();
    });
    // An item chosen through assistive technology (its Action interface) is
    // triggered without the menu closing itself: close it then too, or the
    // open popup keeps the keyboard from the window the choice opened.
    connect(m_menu.get(), &QMenu::triggered, m_menu.get(), &QMenu::hide);
    // A desktop switching between light and dark redraws the icon; the menu's
    // shortcuts are looked for in every key event of the application; the
    // menu's own events tell when it goes away (a choice, Escape, a click
    // elsewhere, hide()) and when it grows.
    qApp->installEventFilter(this);
}

MenuBarExtra::~MenuBarExtra()
{
    qApp->removeEventFilter(this);
    m_tray.setContextMenu(nullptr);
}

QMenu &MenuBarExtra::menu()
{
    return *m_menu;
}

bool MenuBarExtra::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::ApplicationPaletteChange:
        if (watched == qApp)
            updateIcon();
        break;
    case QEvent::Hide:
        if (watched == m_menu.get()) {
            m_view.setMenuOpen(false);
            m_menu->reservedWidth = 0;
        }
        break;
    case QEvent::Resize:
        if (watched == m_menu.get() && m_menu->isVisible())
            keepOnScreen();
        break;
    case QEvent::ShortcutOverride:
        if (handleShortcutOverride(watched, static_cast<QKeyEvent *>(event)))
            return true;
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

// Qt finds a menu item's shortcut only in a widget window whose menu bar
// holds the item: neither in the tray's own popup nor in a QML window. So the
// application's key events are looked at here, at the point where Qt asks the
// focused control whether it wants the keys itself.
bool MenuBarExtra::handleShortcutOverride(QObject *receiver, QKeyEvent *event)
{
    if (m_probingOverride)
        return false;
    const QKeySequence keys = keySequenceOf(*event);
    QAction *action = nullptr;
    for (QAction *candidate : {m_preferences, m_quit})
        if (candidate->isEnabled() && candidate->shortcut() == keys)
            action = candidate;
    if (!action)
        return false;
    // The focused control has the first word: a shortcut recorder that is
    // recording takes every key, and a text field may want its own.
    QKeyEvent probe(QEvent::ShortcutOverride, event->key(), event->modifiers(), event->nativeScanCode(),
                    event->nativeVirtualKey(), event->nativeModifiers(), event->text(), event->isAutoRepeat(),
                    quint16(event->count()), event->device());
    probe.setTimestamp(event->timestamp());
    probe.setAccepted(false);
    m_probingOverride = true;
    QCoreApplication::sendEvent(receiver, &probe);
    m_probingOverride = false;
    if (probe.isAccepted())
        return false;
    // Ours: the key press that follows finds no shortcut and goes on to the
    // control, which has just said it does not use it.
    event->accept();
    if (event->isAutoRepeat())
        return true;
    m_menu->hide(); // as a choice in the menu closes it
    QTimer::singleShot(0, action, &QAction::trigger);
    return true;
}

void MenuBarExtra::popUpAtPointer()
{
    if (m_menu->isVisible())
        return;
    m_menu->popup(QCursor::pos());
}

// Room for the widest label each shown time can grow into while the menu is
// open. Measured on a scratch menu holding the same items with that label in
// every time column, as QMenu's own layout would size it. Set before the
// popup sizes itself.
void MenuBarExtra::reserveTimeColumn()
{
    m_menu->reservedWidth = 0;
    const QFontMetrics metrics = m_menu->fontMetrics();
    QString widest;
    for (const QString &label : m_view.timeLabelsToMakeRoomFor())
        if (metrics.horizontalAdvance(label) > metrics.horizontalAdvance(widest))
            widest = label;
    if (widest.isEmpty())
        return;
    QMenu scratch;
    scratch.setFont(m_menu->font());
    for (QAction *action : m_menu->actions()) {
        if (!action->isVisible())
            continue;
        if (action->isSeparator()) {
            scratch.addSeparator();
            continue;
        }
        QString text = action->text();
        const qsizetype tab = text.indexOf(QLatin1Char('\t'));
        if (tab >= 0)
            text = text.left(tab + 1) + widest;
        QAction *copy = scratch.addAction(text);
        copy->setShortcut(action->shortcut());
        copy->setEnabled(action->isEnabled());
    }
    m_menu->reservedWidth = scratch.sizeHint().width();
}

// A menu that grows anyway (a new dictation while it is open) is moved back
// inside the screen rather than cut at its edge.
void MenuBarExtra::keepOnScreen()
{
    const QScreen *screen = m_menu->screen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    QRect frame = m_menu->geometry();
    if (frame.right() > area.right())
        frame.moveRight(area.right());
    if (frame.bottom() > area.bottom())
        frame.moveBottom(area.bottom());
    frame.moveLeft(std::max(frame.left(), area.left()));
    frame.moveTop(std::max(frame.top(), area.top()));
    if (frame.topLeft() != m_menu->pos())
        m_menu->move(frame.topLeft());
}

void MenuBarExtra::updateIcon()
{
    m_tray.setIcon(m_icon.icon(QGuiApplication::palette()));
}

void MenuBarExtra::show()
{
    const bool available = QSystemTrayIcon::isSystemTrayAvailable();
    if (!available)
        logLine(QStringLiteral("[MenuBarExtra] no system tray found \u2014 the icon and its menu will appear when "
                               "a tray starts; dictation works meanwhile"));
    m_tray.show();
    syncMenu(); // exported over D-Bus from now on, perhaps
    if (m_appeared)
        return;
    m_appeared = true;
    // The icon is on screen (or there is no tray): the content's first appearance.
    QTimer::singleShot(0, this, [this] {
        if (m_onContentAppear)
            m_onContentAppear();
    });
}

void MenuBarExtra::buildMenu()
{
    // Every slot exists from the start and is only shown, hidden or
    // relabelled afterwards: an open menu updates in place (adding or removing
    // items under an open popup makes X11 close it).
    m_status = m_menu->addAction(QString(), this, [this] { m_view.chooseStatusLine(); });
    m_entriesSeparator = m_menu->addSeparator();
    for (int i = 0; i < MenuBarView::shownEntries; ++i) {
        QAction *slot = m_menu->addAction(QString(), this, [this, i] {
            if (i < m_view.entries().size())
                m_view.chooseEntry(m_view.entries()[i].id);
        });
        m_entrySlots.append(slot);
    }
    m_historySeparator = m_menu->addSeparator();
    m_history = m_menu->addAction(QStringLiteral("View All History..."), this, [this] { m_view.chooseViewAllHistory(); });
    m_menu->addSeparator();
    m_preferences =
        m_menu->addAction(QStringLiteral("Preferences..."), this, [this] { m_view.choosePreferences(); });
    m_preferences->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    m_menu->addSeparator();
    m_quit = m_menu->addAction(QStringLiteral("Quit Pellora Zaveviv"), this, [this] { m_view.chooseQuit(); });
    m_quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
}

void MenuBarExtra::syncMenu()
{
    const bool exported = m_menu->platformMenu() != nullptr;
    const MenuStatusLine status = m_view.statusLine();
    const QString statusText = literal(status.text, exported);
    if (m_status->text() != statusText)
        m_status->setText(statusText);
    m_status->setEnabled(status.isEnabled());

    const QList<MenuEntryItem> &entries = m_view.entries();
    const bool anyEntries = !entries.isEmpty();
    m_entriesSeparator->setVisible(anyEntries);
    for (int i = 0; i < m_entrySlots.size(); ++i) {
        QAction *slot = m_entrySlots[i];
        if (i >= entries.size()) {
            slot->setVisible(false);
            continue;
        }
        const QString text =
            literal(singleLine(entries[i].preview), exported) + QLatin1Char('\t') + entries[i].relativeTime;
        if (slot->text() != text)
            slot->setText(text);
        if (slot->toolTip() != entries[i].displayText)
            slot->setToolTip(entries[i].displayText);
        slot->setVisible(true);
    }
    m_historySeparator->setVisible(anyEntries);
    m_history->setVisible(anyEntries);
}

QList<QAction *> MenuBarExtra::menuActions() const
{
    QList<QAction *> shown;
    for (QAction *action : m_menu->actions())
        if (action->isVisible())
            shown.append(action);
    return shown;
}
