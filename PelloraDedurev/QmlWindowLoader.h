#pragma once

#include <QByteArray>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QString>
#include <QVariantMap>

#include <memory>

// Builds the application's QML windows. Main thread only.
//
// The ground every window stands on:
// - The windows live in the QML module "PelloraDedurev" (PelloraDedurev/qml/,
//   compiled into pellora_core, so the executable and the tests load the same
//   files). A window is qml/<Name>.qml whose root is a Window/ApplicationWindow;
//   it is created here by <Name>, with its C++ view object as a required
//   property (by convention `required property var view`, or the view's own
//   type when it is marked QML_ELEMENT). The view holds every rule; the QML
//   only lays out and binds.
// - One Qt Quick Controls style for the whole application ("Fusion", set by
//   setUpStyle() before any QML loads). Colours come from `palette`: every
//   window built here takes the application's palette (the desktop's light or
//   dark scheme) on all its roles and groups, and again on every change, and
//   its controls inherit it. A window therefore sets no palette role on its
//   root (they would be overwritten); an item may set its own. No QML file
//   names a fixed colour for text or backgrounds; a red meant for a
//   destructive action is DestructiveButton's.
// - Symbols: the image provider "symbol" (see SymbolIcon.h), or in QML the
//   module's SymbolImage { name: "trash"; color: palette.windowText; size: 16 }.
// - Relative times: RelativeTimeClock (RelativeTime.h).
// - Assistive technology: the constructor installs QuickAccessible (enabled
//   state, headings, list order and modal dialogs as the screen shows them).
// - Opening by id, single windows: SceneWindows (SceneWindows.h); the
//   application's windows are registered in AppScenes.cpp, one line each.
class QmlWindowLoader {
public:
    // Chooses the Quick Controls style for the process. Call before the first
    // QML engine exists; later calls do nothing. The constructor calls it too.
    static void setUpStyle();

    QmlWindowLoader();
    ~QmlWindowLoader();

    QQmlEngine &engine() { return *m_engine; }

    // Creates the window qml/<name>.qml with `properties` as its initial (and
    // required) properties. The caller owns the window, which is not shown yet.
    // Null on failure, with the QML errors in `error` and in the log.
    std::unique_ptr<QQuickWindow> create(const QString &name, const QVariantMap &properties = {},
                                         QString *error = nullptr);

    // As create(), handing `view` to the window as its property "view"; the
    // window owns the view from then on (it goes when the window goes).
    std::unique_ptr<QQuickWindow> createWithView(const QString &name, std::unique_ptr<QObject> view,
                                                 QString *error = nullptr);

    // A window from QML source text (tests, and windows built on the fly).
    std::unique_ptr<QQuickWindow> createFromData(const QByteArray &qml, const QVariantMap &properties = {},
                                                 QString *error = nullptr);

    // The URL of qml/<name>.qml in the module's resources.
    static QUrl windowUrl(const QString &name);

private:
    std::unique_ptr<QQuickWindow> build(class QQmlComponent &component, const QVariantMap &properties,
                                        QString *error);
    std::unique_ptr<QQmlEngine> m_engine;
};
