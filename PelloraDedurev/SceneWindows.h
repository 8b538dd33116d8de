#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWindow>

#include <functional>
#include <memory>

// The windows the application opens by id ("onboarding", "history",
// "preferences"). Each id is a single window: opening it while it is open
// brings that window forward instead of making a second one. A new window is
// built by the id's factory, centred on its screen; closing it destroys it
// (and the view it owns), so the next opening starts afresh. Main thread only.
class SceneWindows : public QObject {
    Q_OBJECT

public:
    using Factory = std::function<std::unique_ptr<QWindow>()>;

    explicit SceneWindows(QObject *parent = nullptr);
    ~SceneWindows() override;

    // Registers (or replaces) the factory for `id`.
    void registerWindow(const QString &id, Factory factory);
    bool isRegistered(const QString &id) const { return m_factories.contains(id); }

    // Shows the window `id`, building it first when it is not open. False for
    // an unknown id or when the factory built nothing (logged).
    bool open(const QString &id);

    // The open window of `id`, or null.
    QWindow *window(const QString &id) const;

signals:
    // A window was built for `id` and is about to be shown.
    void windowCreated(const QString &id, QWindow *window);

private:
    QHash<QString, Factory> m_factories;
    QHash<QString, QPointer<QWindow>> m_open;
};
