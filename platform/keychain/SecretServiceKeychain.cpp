// The keyring on Linux: QtKeychain over the Secret Service D-Bus API.
//
// QtKeychain jobs are asynchronous and driven by an event loop (D-Bus replies,
// libsecret callbacks). Our callers want a plain blocking call, and a nested
// event loop on the caller's thread would let unrelated events (timers, clicks)
// run in the middle of it. So every job runs on one private thread with its own
// event loop, and the caller waits for the answer with a deadline.
#include "Keychain.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QPromise>
#include <QThread>

#include <qt6keychain/keychain.h>

#include <chrono>
#include <dlfcn.h>
#include <functional>
#include <future>
#include <memory>

namespace platform::keychain {

namespace {

constexpr const char *kSecretServiceName = "org.freedesktop.secrets";

// Desktops often start their keyring by D-Bus activation on first use: the
// bus is asked to start it and given this long to have it running.
constexpr std::chrono::seconds kActivationLimit{5};
// Questions to the bus itself (who owns a name, what can be started).
constexpr std::chrono::seconds kBusQuestionLimit{2};

// A keyring that has not answered after this long is treated as absent, so a
// hung keyring daemon cannot freeze the caller for good. Longer than the D-Bus
// call time-out (25 s), so a keyring that merely fails is reported as failing.
constexpr std::chrono::seconds kAnswerLimit{30};

struct JobOutcome {
    bool answered = false;
    QKeychain::Error error = QKeychain::OtherError;
    QByteArray data;
};

// The thread that owns every QtKeychain job of the process (QtKeychain queues
// its jobs through an executor that lives on the thread of first use).
class KeychainThread {
public:
    static KeychainThread &instance()
    {
        // Never destroyed: at exit the thread is stopped by a post routine of
        // the application object, and a job stuck in the keyring must not turn
        // exit into a crash.
        static KeychainThread *thread = new KeychainThread;
        return *thread;
    }

    using MakeJob = std::function<QKeychain::Job *(QObject *parent)>;

    // Runs `prepare` and then, when it returns true, the job on the keychain
    // thread; `done` gets the outcome there (not answered when `prepare`
    // refused).
    void post(std::function<bool()> prepare, MakeJob makeJob, std::function<void(JobOutcome)> done)
    {
        QMetaObject::invokeMethod(
            m_context,
            [this, prepare = std::move(prepare), makeJob = std::move(makeJob), done = std::move(done)] {
                if (prepare && !prepare()) {
                    done({});
                    return;
                }
                QKeychain::Job *job = makeJob(m_context);
                job->setInsecureFallback(false);
                job->setAutoDelete(true);
                QObject::connect(job, &QKeychain::Job::finished, m_context, [done](QKeychain::Job *finished) {
                    JobOutcome outcome;
                    outcome.answered = true;
                    outcome.error = finished->error();
                    if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(finished))
                        outcome.data = read->binaryData();
                    done(std::move(outcome));
                });
                job->start();
            },
            Qt::QueuedConnection);
    }

    // The caller waits for the outcome, at most kAnswerLimit.
    JobOutcome run(MakeJob makeJob)
    {
        auto promise = std::make_shared<std::promise<JobOutcome>>();
        std::future<JobOutcome> answer = promise->get_future();
        post(nullptr, std::move(makeJob), [promise](JobOutcome outcome) { promise->set_value(std::move(outcome)); });
        if (answer.wait_for(kAnswerLimit) != std::future_status::ready)
            return {};
        return answer.get();
    }

private:
    KeychainThread()
    {
        m_thread.setObjectName(QStringLiteral("app.pellora.dedurev.keychain"));
        m_context = new QObject;
        m_context->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::finished, m_context, &QObject::deleteLater);
        m_thread.start();
        qAddPostRoutine([] {
            QThread &thread = instance().m_thread;
            thread.quit();
            thread.wait(std::chrono::milliseconds(2000));
        });
    }

    QThread m_thread;
    QObject *m_context = nullptr;
};

Status statusOf(const JobOutcome &outcome)
{
    if (!outcome.answered)
        return Status::unavailable;
    switch (outcome.error) {
    case QKeychain::NoError:
        return Status::ok;
    case QKeychain::EntryNotFound:
        return Status::notFound;
    case QKeychain::NoBackendAvailable:
        return Status::unavailable;
    default:
        return Status::failed;
    }
}

Status write(const QString &service, const QString &key, std::function<void(QKeychain::WritePasswordJob &)> fill)
{
    if (!secretServiceAvailable())
        return Status::unavailable;
    // The job may start after a timed-out caller has returned: it owns copies.
    return statusOf(KeychainThread::instance().run([service, key, fill = std::move(fill)](QObject *parent) {
        auto *job = new QKeychain::WritePasswordJob(service, parent);
        job->setKey(key);
        fill(*job);
        return job;
    }));
}

} // namespace

bool secretServiceAvailable()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    const QString name = QString::fromLatin1(kSecretServiceName);
    auto askBus = [&bus](const char *method, const QVariantList &arguments, std::chrono::milliseconds limit) {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                           QStringLiteral("/org/freedesktop/DBus"),
                                                           QStringLiteral("org.freedesktop.DBus"),
                                                           QString::fromLatin1(method));
        call.setArguments(arguments);
        QDBusMessage reply = bus.call(call, QDBus::Block, int(limit.count()));
        return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() ? reply.arguments().constFirst()
                                                                                            : QVariant();
    };
    if (askBus("NameHasOwner", {name}, kBusQuestionLimit).toBool())
        return true;
    // Not running: fail at once unless the bus knows how to start it.
    if (!askBus("ListActivatableNames", {}, kBusQuestionLimit).toStringList().contains(name))
        return false;
    // 1: started now, 2: it was running already.
    const uint started = askBus("StartServiceByName", {name, 0u}, kActivationLimit).toUInt();
    return started == 1 || started == 2;
}

namespace {

QKeychain::Job *makeReadJob(const QString &service, const QString &key, QObject *parent)
{
    auto *job = new QKeychain::ReadPasswordJob(service, parent);
    job->setKey(key);
    return job;
}

ReadResult readResultOf(JobOutcome outcome)
{
    const Status status = statusOf(outcome);
    return {status, status == Status::ok ? std::move(outcome.data) : QByteArray()};
}

} // namespace

ReadResult read(const QString &service, const QString &key)
{
    if (!secretServiceAvailable())
        return {Status::unavailable, {}};
    return readResultOf(KeychainThread::instance().run(
        [service, key](QObject *parent) { return makeReadJob(service, key, parent); }));
}

QFuture<ReadResult> readAsync(const QString &service, const QString &key)
{
    auto promise = std::make_shared<QPromise<ReadResult>>();
    QFuture<ReadResult> future = promise->future();
    promise->start();
    // The keyring check (and a start on demand) waits on the keychain thread,
    // not on the caller's.
    KeychainThread::instance().post(
        &secretServiceAvailable, [service, key](QObject *parent) { return makeReadJob(service, key, parent); },
        [promise](JobOutcome outcome) {
            promise->addResult(readResultOf(std::move(outcome)));
            promise->finish();
        });
    return future;
}

Status writeText(const QString &service, const QString &key, const QString &text)
{
    return write(service, key, [text](QKeychain::WritePasswordJob &job) { job.setTextData(text); });
}

Status writeBytes(const QString &service, const QString &key, const QByteArray &data)
{
    return write(service, key, [data](QKeychain::WritePasswordJob &job) { job.setBinaryData(data); });
}

Status remove(const QString &service, const QString &key)
{
    if (!secretServiceAvailable())
        return Status::unavailable;
    return statusOf(KeychainThread::instance().run([service, key](QObject *parent) {
        auto *job = new QKeychain::DeletePasswordJob(service, parent);
        job->setKey(key);
        return job;
    }));
}

bool reconnect()
{
    // QtKeychain reaches the keyring through libsecret, loaded at run time,
    // whose one process-wide connection holds a session with the daemon that
    // answered first. Dropped here (on the keychain thread, between jobs), the
    // next job opens a new one with whichever daemon owns the name now.
    auto dropConnection = [] {
        void *libsecret = ::dlopen("libsecret-1.so.0", RTLD_LAZY | RTLD_NOLOAD);
        if (!libsecret)
            return; // not loaded yet: there is no connection to drop
        using Disconnect = void (*)();
        if (auto disconnect = reinterpret_cast<Disconnect>(::dlsym(libsecret, "secret_service_disconnect")))
            disconnect();
        ::dlclose(libsecret);
    };
    auto promise = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = promise->get_future();
    KeychainThread::instance().post(
        [dropConnection, promise] {
            dropConnection();
            promise->set_value(secretServiceAvailable());
            return false; // no job follows
        },
        nullptr, [](JobOutcome) {});
    return answer.wait_for(kAnswerLimit) == std::future_status::ready && answer.get();
}

QString toString(Status status)
{
    switch (status) {
    case Status::ok:
        return QStringLiteral("ok");
    case Status::notFound:
        return QStringLiteral("notFound");
    case Status::unavailable:
        return QStringLiteral("unavailable");
    case Status::failed:
        return QStringLiteral("failed");
    }
    return QStringLiteral("failed");
}

} // namespace platform::keychain
