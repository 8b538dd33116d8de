/*
 * Runs submitted jobs one at a time on a single worker thread started by the constructor. `async`
 * and `sync` append to a shared deque under `m_mutex` and wake the worker through `m_wake`. `sync`
 * also waits on a per-call signal until its job has run. `shutdown` sets `m_stopping`, after which
 * the worker drains the jobs still queued and returns, and the caller joins it.
 */
#include "SerialQueue.h"

#include <exception>
#include <pthread.h>

namespace platform::audio {

SerialQueue::SerialQueue(std::string label)
    : m_label(std::move(label))
{
    m_thread = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue()
{
    shutdown();
}

std::string SerialQueue::threadNameFor(const std::string &label)
{
    constexpr size_t kMax = 15; // the kernel's limit, without the terminating NUL
    // A 20-byte label yields substr(5), its last 15 bytes; a label of 15 bytes or fewer is kept
    // whole.
    return label.size() <= kMax ? label : label.substr(label.size() - kMax);
}

void SerialQueue::run()
{
    pthread_setname_np(pthread_self(), threadNameFor(m_label).c_str());
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            // Jobs queued before stopping still run, because the thread leaves only when the deque
            // is empty.
            if (m_jobs.empty())
                return; // stopping, and nothing left to run
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // Runs outside the lock, so a job may itself call async or sync without deadlocking.
        job();
    }
}

void SerialQueue::async(std::function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void SerialQueue::sync(const std::function<void()> &job)
{
    if (isCurrent()) {
        job();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    std::exception_ptr failure;
    bool queued = false;
    {
        std::lock_guard lock(m_mutex);
        // A queue that is shutting down still runs what it holds, but takes
        // nothing new: run the job here rather than never.
        if (!m_stopping) {
            // Captures the caller's locals by reference; that holds only because sync waits below
            // until `done` is set.
            m_jobs.push_back([&] {
                try {
                    job();
                } catch (...) {
                    failure = std::current_exception();
                }
                // `done` is set under doneMutex so the waiter cannot check it and miss the notify
                // in between.
                std::lock_guard doneLock(doneMutex);
                done = true;
                doneSignal.notify_one();
            });
            queued = true;
        }
    }
    if (!queued) {
        job();
        return;
    }
    m_wake.notify_one();
    std::unique_lock lock(doneMutex);
    doneSignal.wait(lock, [&] { return done; });
    if (failure)
        std::rethrow_exception(failure);
}

void SerialQueue::shutdown()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    // Skips the join on the queue's own thread, since a thread cannot join itself.
    if (m_thread.joinable() && !isCurrent())
        m_thread.join();
}

} // namespace platform::audio
