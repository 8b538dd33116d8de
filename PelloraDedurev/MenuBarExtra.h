#pragma once

#include "AppState.h"
#include "MenuBarIcon.h"

#include <QKeyEvent>
#include <QList>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

class MenuBarView;

// The application's tray entry: a QSystemTrayIcon showing MenuBarIcon for the
// recording state, with a QMenu built from MenuBarView and kept in step with
// it while open. Qt exports it as a StatusNotifierItem with its menu over
// D-Bus where the session has a StatusNotifierWatcher with a host, and as an
// XEmbed icon otherwise; both carry the same items (per-item tooltips show
// only where the host shows them).
//
// The menu is the icon's only function: a right click opens it as every tray
// does, and so do a left click (XEmbed) and a host's Activate,
// SecondaryActivate or ContextMenu (D-Bus), at the pointer. Its two shortcuts
// (Ctrl+, and Ctrl+Q) work while it is open and while any window of the
// application is active. While open it keeps its width as the relative times grow, so that
// a menu opened at the screen's edge stays whole on screen. Main thread only.
class MenuBarExtra : public QObject {
    Q_OBJECT

public:
    // `view` must outlive this object. `onContentAppear` runs when the icon is
    // first shown (right after show() when there is no tray) and again each
    // time the menu is shown.
    MenuBarExtra(AppState &state, MenuBarView &view, std::function<void()> onContentAppear,
                 QObject *parent = nullptr);
    ~MenuBarExtra() override;

    // Puts the icon in the tray. Without a tray it logs one line and the
    // application goes on; a tray that starts later picks the icon up.
    void show();

    QSystemTrayIcon &trayIcon() { return m_tray; }
    QMenu &menu();
    MenuBarIcon &icon() { return m_icon; }

    // The items the menu shows, in order, separators included.
    QList<QAction *> menuActions() const;

    // Opens the menu at the pointer, as a click on the icon does.
    void popUpAtPointer();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    class Menu;
    void buildMenu();
    void reserveTimeColumn();
    void keepOnScreen();
    bool handleShortcutOverride(QObject *receiver, QKeyEvent *event);
    void syncMenu();
    void updateIcon();

    AppState &m_state;
    MenuBarView &m_view;
    std::function<void()> m_onContentAppear;
    MenuBarIcon m_icon;
    std::unique_ptr<Menu> m_menu;
    QSystemTrayIcon m_tray;
    QAction *m_status = nullptr;
    QAction *m_entriesSeparator = nullptr;
    QList<QAction *> m_entrySlots;
    QAction *m_historySeparator = nullptr;
    QAction *m_history = nullptr;
    QAction *m_preferences = nullptr;
    QAction *m_quit = nullptr;
    bool m_appeared = false;
    bool m_probingOverride = false;
};
