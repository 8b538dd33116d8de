#include "MenuBarExtra.h"

#include "Log.h"
#include "MenuBarView.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QTimer>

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

// A preview on one line: line breaks and tabs become spaces.
QString oneLine(QString text)
{
    for (QChar &c : text)
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t') || c == QChar::LineSeparator
            || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    return text;
}
} // namespace

MenuBarExtra::MenuBarExtra(AppState &state, MenuBarView &view, std::function<void()> onFirstAppearance,
                           QObject *parent)
    : QObject(parent)
    , m_state(state)
    , m_view(view)
    , m_onFirstAppearance(std::move(onFirstAppearance))
    , m_icon(state.recordingState())
    , m_menu(std::make_unique<QMenu>())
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
    connect(m_menu.get(), &QMenu::aboutToShow, this, [this] { m_view.setMenuOpen(true); });
    connect(m_menu.get(), &QMenu::aboutToHide, this, [this] { m_view.setMenuOpen(false); });
    // An item chosen through assistive technology (its Action interface) is
    // triggered without the menu closing itself: close it then too, or the
    // open popup keeps the keyboard from the window the choice opened.
    connect(m_menu.get(), &QMenu::triggered, m_menu.get(), &QMenu::hide);
    // However the menu goes away (a choice, Escape, a click elsewhere, hide()).
    m_menu->installEventFilter(this);
    // A desktop switching between light and dark redraws the icon.
    qApp->installEventFilter(this);
}

MenuBarExtra::~MenuBarExtra()
{
    qApp->removeEventFilter(this);
    m_tray.setContextMenu(nullptr);
}

bool MenuBarExtra::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange)
        updateIcon();
    if (watched == m_menu.get() && event->type() == QEvent::Hide)
        m_view.setMenuOpen(false);
    return QObject::eventFilter(watched, event);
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
        if (m_onFirstAppearance)
            m_onFirstAppearance();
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
    QAction *preferences =
        m_menu->addAction(QStringLiteral("Preferences..."), this, [this] { m_view.choosePreferences(); });
    preferences->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    m_menu->addSeparator();
    QAction *quit = m_menu->addAction(QStringLiteral("Quit Pellora Zaveviv"), this, [this] { m_view.chooseQuit(); });
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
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
            literal(oneLine(entries[i].preview), exported) + QLatin1Char('\t') + entries[i].relativeTime;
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
