#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace platform::audio {

// A worker thread that runs submitted jobs one at a time, in submission order.
//
// The label names the queue in full ("com.pellora.dedurev.capture.session");
// the kernel keeps at most 15 bytes of a thread name, so the thread itself is
// named after the label's last 15 bytes ("capture.session"), which is what
// ps, top and gdb show.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    // Runs the jobs already submitted, then ends the thread.
    ~SerialQueue();

    SerialQueue(const SerialQueue &) = delete;
    SerialQueue &operator=(const SerialQueue &) = delete;

    const std::string &label() const { return m_label; }
    // The name the thread carries in the system (at most 15 bytes).
    static std::string threadNameFor(const std::string &label);

    // Queues `job` and returns at once.
    void async(std::function<void()> job);
    // Runs `job` on the queue after everything submitted before it and waits
    // for it; an exception it throws is rethrown here. Called from the queue's
    // own thread it runs the job in place (waiting would never end).
    void sync(const std::function<void()> &job);

    // True on the queue's own thread.
    bool isCurrent() const { return std::this_thread::get_id() == m_thread.get_id(); }

    // Runs what is queued and ends the thread; later submissions are dropped
    // (async) or run in place (sync). Idempotent; the destructor calls it.
    void shutdown();

private:
    void run();

    std::string m_label;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace platform::audio
