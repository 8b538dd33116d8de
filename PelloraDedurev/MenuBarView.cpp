/*
 * Builds the tray menu's content from AppState and the store. The static statusLine applies the
 * rules in a fixed order, and the instance form feeds it AppState's current values. The
 * constructor recomputes the line on each AppState signal it reads and emits only when the result
 * differs. Entries are fetched from the container's main context at construction and again after
 * each storeChanged. Their relative times are refreshed on each tick of the clock, which
 * setMenuOpen runs only while the menu is shown. The choose methods forward to the callbacks and
 * window opener given at construction.
 */
#include "MenuBarView.h"

#include "ModelContainer.h"
#include "ModelContext.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>

// m_status is seeded from the current state, so a later signal that leaves the line as it was
// emits nothing.
MenuBarView::MenuBarView(AppState &state, std::shared_ptr<ModelContainer> container, OpenWindow openWindow,
                         Callback onRetryModelDownload, Callback onRetryCleanupModelDownload,
                         RelativeTimeClock::TimeSource timeSource, QObject *parent)
    : QObject(parent)
    , m_state(state)
    , m_container(std::move(container))
    , m_openWindow(std::move(openWindow))
    , m_onRetryModelDownload(std::move(onRetryModelDownload))
    , m_onRetryCleanupModelDownload(std::move(onRetryCleanupModelDownload))
    , m_quit([] { QCoreApplication::quit(); })
    , m_clock(std::move(timeSource))
    , m_status(statusLine())
{
    // Every field the status line reads.
    auto restatus = [this] {
        // Many signals do not change the text: a speech download progress update while the speech
        // model is ready still yields the same later line, so no statusLineChanged is sent.
        const MenuStatusLine now = statusLine();
        if (now == m_status)
            return;
        m_status = now;
        emit statusLineChanged();
    };
    connect(&m_state, &AppState::modelStateChanged, this, restatus);
    connect(&m_state, &AppState::modelDownloadProgressChanged, this, restatus);
    connect(&m_state, &AppState::cleanupModelStateChanged, this, restatus);
    connect(&m_state, &AppState::cleanupModelDownloadProgressChanged, this, restatus);
    connect(&m_state, &AppState::recordingStateChanged, this, restatus);
    connect(&m_state, &AppState::lastInjectionStatusChanged, this, restatus);

    // Without a container nothing signals a store change, and the entry list stays empty.
    if (m_container)
        connect(m_container.get(), &ModelContainer::storeChanged, this, &MenuBarView::reloadEntries);
    connect(&m_clock, &RelativeTimeClock::nowChanged, this, &MenuBarView::refreshRelativeTimes);
    reloadEntries();
}

MenuBarView::~MenuBarView() = default;

namespace {
// For ("Downloading speech model... ", 42) this gives "Downloading speech model... 42%".
QString percentLine(const char *prefix, int percent)
{
    // A plain decimal integer right before "%".
    return QLatin1String(prefix) + QString::number(qlonglong(percent)) + QLatin1Char('%');
}
} // namespace

MenuStatusLine MenuBarView::statusLine(ModelState modelState, int modelDownloadProgress, ModelState cleanupModelState,
                                       int cleanupModelDownloadProgress, RecordingState recordingState,
                                       const std::optional<QString> &lastInjectionStatus)
{
    using Retry = MenuStatusLine::Retry;
    // The speech model's state wins over everything else. With the speech model ready, the cleanup
    // model downloading at 30 and a transcription under way, the line reads "Downloading cleanup
    // model... 30%", not "Transcribing...".
    switch (modelState) {
    case ModelState::notDownloaded:
        return {QStringLiteral("Initializing...")};
    case ModelState::downloading:
        return {percentLine("Downloading speech model... ", modelDownloadProgress)};
    case ModelState::downloaded:
    case ModelState::loading:
        return {QStringLiteral("Preparing speech model...")};
    case ModelState::downloadFailed:
    case ModelState::loadFailed:
        return {QStringLiteral("Model download failed \u2014 tap to retry"), Retry::speechModel};
    case ModelState::ready:
        break;
    }
    switch (cleanupModelState) {
    case ModelState::downloading:
        return {percentLine("Downloading cleanup model... ", cleanupModelDownloadProgress)};
    case ModelState::downloaded:
    case ModelState::loading:
        return {QStringLiteral("Preparing cleanup model...")};
    case ModelState::downloadFailed:
    case ModelState::loadFailed:
        return {QStringLiteral("Cleanup model failed \u2014 tap to retry"), Retry::cleanupModel};
    // A cleanup model that was never downloaded does not hold the menu back; the line falls
    // through to the recording and injection rules.
    case ModelState::notDownloaded:
    case ModelState::ready:
        break;
    }
    if (recordingState == RecordingState::processing)
        return {QStringLiteral("Transcribing...")};
    // The last injection status shows only when no transcription is running; otherwise "Ready".
    if (lastInjectionStatus)
        return {*lastInjectionStatus};
    return {QStringLiteral("Ready")};
}

MenuStatusLine MenuBarView::statusLine() const
{
    return statusLine(m_state.modelState(), m_state.modelDownloadProgress(), m_state.cleanupModelState(),
                      m_state.cleanupModelDownloadProgress(), m_state.recordingState(), m_state.lastInjectionStatus());
}

void MenuBarView::reloadEntries()
{
    QList<MenuEntryItem> entries;
    if (m_container) {
        // Only the newest shownEntries (five) are fetched; the context merges its unsaved inserts
        // and deletes into that result.
        const auto fetched = m_container->mainContext().fetchNewestFirst(shownEntries);
        // A store that cannot be read keeps the list it showed.
        if (!fetched)
            return;
        for (const auto &entry : *fetched)
            entries.append({entry->id(), entry->preview(), entry->displayText(), entry->timestamp(),
                            RelativeTime::text(entry->timestamp(), m_clock.now())});
    }
    // The whole list is replaced and entriesChanged is emitted even when the new list equals the
    // old one.
    m_entries = entries;
    emit entriesChanged();
}

void MenuBarView::refreshRelativeTimes()
{
    bool changed = false;
    // Every item's text is recomputed against the clock, but the signal goes out only if at least
    // one label changed, e.g. "2 minutes ago" becoming "3 minutes ago".
    for (MenuEntryItem &item : m_entries) {
        const QString text = RelativeTime::text(item.timestamp, m_clock.now());
        changed |= text != item.relativeTime;
        item.relativeTime = text;
    }
    if (changed)
        emit entriesChanged();
}

QStringList MenuBarView::timeLabelsToMakeRoomFor() const
{
    // With no entries the time column needs no room at all.
    if (m_entries.isEmpty())
        return {};
    // The longest possible labels come first, followed by each entry's current label.
    QStringList labels = RelativeTime::longestTexts();
    for (const MenuEntryItem &item : m_entries)
        labels << item.relativeTime;
    return labels;
}

void MenuBarView::setMenuOpen(bool open)
{
    // The clock runs only while the menu is open, so relative times are not refreshed in the
    // background.
    m_clock.setRunning(open);
}

void MenuBarView::chooseStatusLine()
{
    const MenuStatusLine line = statusLine();
    // Only the two failure lines carry a retry kind. Every other line, and a failure line whose
    // callback was not given, ends with an empty callback, so nothing runs.
    const Callback &callback = line.retry == MenuStatusLine::Retry::speechModel    ? m_onRetryModelDownload
                               : line.retry == MenuStatusLine::Retry::cleanupModel ? m_onRetryCleanupModelDownload
                                                                                   : Callback();
    if (callback)
        callback();
}

void MenuBarView::chooseEntry(const QUuid &id)
{
    // A plain scan over at most five items; an id that has dropped out of the list matches
    // nothing.
    for (const MenuEntryItem &item : std::as_const(m_entries)) {
        if (item.id != id)
            continue;
        QClipboard *clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(item.displayText);
        return;
    }
}

void MenuBarView::chooseViewAllHistory()
{
    // Without a window opener, both window actions do nothing.
    if (m_openWindow)
        m_openWindow(historyWindowId());
}

void MenuBarView::choosePreferences()
{
    if (m_openWindow)
        m_openWindow(preferencesWindowId());
}

void MenuBarView::chooseQuit()
{
    if (m_quit)
        m_quit();
}
