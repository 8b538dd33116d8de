#include "DetachedLoad.h"

#include <speech/WhisperEngine.h>

#include <QDeadlineTimer>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

// How long the exit waits, in all, for the model loads under way.
constexpr int kLoadStopBoundMs = 10000;

std::mutex &poolsMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<QThreadPool *> &pools()
{
    static std::vector<QThreadPool *> all;
    return all;
}

void stopLoadsAtExit()
{
    speech::stopAllWork();
    const QDeadlineTimer deadline(kLoadStopBoundMs);
    std::lock_guard lock(poolsMutex());
    for (QThreadPool *pool : pools()) {
        if (!pool->waitForDone(int(std::max<qint64>(0, deadline.remainingTime())))) {
            // A download cannot be stopped midway. End here, without the static
            // destructors a running load could trip over; quitting runs no
            // other clean-up either.
            std::fflush(stdout);
            std::_Exit(0);
        }
    }
}

} // namespace

QThreadPool *newModelLoadPool(const QString &name)
{
    auto *pool = new QThreadPool;
    pool->setMaxThreadCount(1);
    pool->setObjectName(name);
    std::lock_guard lock(poolsMutex());
    if (pools().empty())
        qAddPostRoutine(&stopLoadsAtExit);
    pools().push_back(pool);
    return pool;
}
