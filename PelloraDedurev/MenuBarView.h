#pragma once

#include "AppState.h"
#include "RelativeTime.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

class ModelContainer;

// The status line at the top of the menu.
struct MenuStatusLine {
    enum class Retry { none, speechModel, cleanupModel };
    QString text;
    // The two failure lines are enabled and retry their model; every other
    // line is disabled text.
    Retry retry = Retry::none;
    bool isEnabled() const { return retry != Retry::none; }
    bool operator==(const MenuStatusLine &) const = default;
};

// One of the newest dictations in the menu.
struct MenuEntryItem {
    QUuid id;
    QString preview;      // the entry's preview (display text cut to 80 characters)
    QString displayText;  // what choosing it copies; the item's tooltip
    QDateTime timestamp;
    QString relativeTime; // "3 minutes ago", kept current while the menu is open
};

// The tray menu's content: the status line chosen from AppState by the ten
// rules, the five newest dictations from a live read of the store, and the
// actions of every item. Holds every rule of the menu; MenuBarExtra only turns
// it into a QMenu. Reads AppState and the store, writes neither. Main thread only.
class MenuBarView : public QObject {
    Q_OBJECT

public:
    using OpenWindow = std::function<void(const QString &windowId)>;
    using Callback = std::function<void()>;

    static constexpr int shownEntries = 5;

    // `container` may be absent (no store at all): the menu then lists nothing.
    // The retry callbacks are optional; an absent one makes its failure line
    // inert. `timeSource` tells the time for the relative times (the system
    // clock when empty).
    MenuBarView(AppState &state, std::shared_ptr<ModelContainer> container, OpenWindow openWindow,
                Callback onRetryModelDownload, Callback onRetryCleanupModelDownload,
                RelativeTimeClock::TimeSource timeSource = {}, QObject *parent = nullptr);
    ~MenuBarView() override;

    // The status line for these values: the first of the ten rules that holds.
    static MenuStatusLine statusLine(ModelState modelState, int modelDownloadProgress, ModelState cleanupModelState,
                                     int cleanupModelDownloadProgress, RecordingState recordingState,
                                     const std::optional<QString> &lastInjectionStatus);
    MenuStatusLine statusLine() const;

    // The newest dictations, newest first, at most five.
    const QList<MenuEntryItem> &entries() const { return m_entries; }

    // The actions.
    void chooseStatusLine();
    // Puts exactly the entry's display text on the clipboard as plain text.
    // An id no longer listed does nothing.
    void chooseEntry(const QUuid &id);
    void chooseViewAllHistory();
    void choosePreferences();
    void chooseQuit();

    // The labels the time column must have room for while the menu stays
    // open: every shown time as it reads now and the longest each may grow
    // into as the clock moves on.
    QStringList timeLabelsToMakeRoomFor() const;

    // While the menu is on screen its relative times follow the clock.
    void setMenuOpen(bool open);
    bool isMenuOpen() const { return m_clock.isRunning(); }
    RelativeTimeClock &clock() { return m_clock; }

    // The quit action (QCoreApplication::quit by default); for tests.
    void setQuitAction(Callback quit) { m_quit = std::move(quit); }

    // The window ids the menu opens.
    static QString historyWindowId() { return QStringLiteral("history"); }
    static QString preferencesWindowId() { return QStringLiteral("preferences"); }

signals:
    void statusLineChanged();
    // The list changed, or only its relative times.
    void entriesChanged();

private:
    void reloadEntries();
    void refreshRelativeTimes();

    AppState &m_state;
    std::shared_ptr<ModelContainer> m_container;
    OpenWindow m_openWindow;
    Callback m_onRetryModelDownload;
    Callback m_onRetryCleanupModelDownload;
    Callback m_quit;
    RelativeTimeClock m_clock;
    MenuStatusLine m_status;
    QList<MenuEntryItem> m_entries;
};
