#pragma once

#include "AppState.h"
#include "MenuBarIcon.h"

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
// only where the host shows them). Main thread only.
class MenuBarExtra : public QObject {
    Q_OBJECT

public:
    // `view` must outlive this object. `onFirstAppearance` runs once: when the
    // icon is first shown, or right after show() when there is no tray.
    MenuBarExtra(AppState &state, MenuBarView &view, std::function<void()> onFirstAppearance,
                 QObject *parent = nullptr);
    ~MenuBarExtra() override;

    // Puts the icon in the tray. Without a tray it logs one line and the
    // application goes on; a tray that starts later picks the icon up.
    void show();

    QSystemTrayIcon &trayIcon() { return m_tray; }
    QMenu &menu() { return *m_menu; }
    MenuBarIcon &icon() { return m_icon; }

    // The items the menu shows, in order, separators included.
    QList<QAction *> menuActions() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildMenu();
    void syncMenu();
    void updateIcon();

    AppState &m_state;
    MenuBarView &m_view;
    std::function<void()> m_onFirstAppearance;
    MenuBarIcon m_icon;
    std::unique_ptr<QMenu> m_menu;
    QSystemTrayIcon m_tray;
    QAction *m_status = nullptr;
    QAction *m_entriesSeparator = nullptr;
    QList<QAction *> m_entrySlots;
    QAction *m_historySeparator = nullptr;
    QAction *m_history = nullptr;
    bool m_appeared = false;
};
