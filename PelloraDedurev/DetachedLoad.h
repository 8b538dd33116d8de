#pragma once

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QString>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <memory>

// Starts `service->loadModel()` as a detached job on a later turn of the main
// thread. The job holds the service weakly until it starts: a service dropped
// by then is not loaded. Once started, the load holds the service to its end,
// so a load under way at tear-down still records its outcome. Nothing waits for
// the job and nothing can cancel it.
template <typename Service>
void startDetachedModelLoad(std::weak_ptr<Service> service)
{
    QTimer::singleShot(0, QCoreApplication::instance(), [service = std::move(service)] {
        auto run = [](std::shared_ptr<Service> held) -> QCoro::Task<void> {
            QCoro::Task<void> loading = held->loadModel();
            co_await loading;
        };
        if (auto held = service.lock())
            run(std::move(held));
    });
}

// A pool of one thread for a model service's loads; each load moves its thread
// to the background (moveThisThreadToBackground), so a load never competes with
// a dictation. Made once per service type, never freed. When the application
// object goes away, the loads under way are told to stop at their next step
// and awaited (bounded), so none is inside an engine while the program's
// statics (ggml's among them) are destroyed.
QThreadPool *newModelLoadPool(const QString &name);
