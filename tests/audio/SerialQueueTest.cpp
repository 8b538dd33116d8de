#include <SerialQueue.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using platform::audio::SerialQueue;

namespace {

std::string currentThreadName()
{
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

} // namespace

TEST(SerialQueueTest, RunsJobsInOrderOnItsOwnNamedThread)
{
    SerialQueue queue("com.pellora.dedurev.capture.session");
    EXPECT_EQ(queue.label(), "com.pellora.dedurev.capture.session");

    std::vector<int> order; // touched only on the queue
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) {
        queue.async([&, i] {
            if (i == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20)); // later jobs must still wait
            order.push_back(i);
        });
    }
    std::thread::id worker;
    queue.sync([&] {
        worker = std::this_thread::get_id();
        names.push_back(currentThreadName());
    });

    EXPECT_NE(worker, std::this_thread::get_id());
    ASSERT_EQ(order.size(), 100u); // sync waited for everything submitted before it
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[size_t(i)], i);
    // The kernel keeps 15 bytes of a name: the label's distinctive end.
    EXPECT_EQ(names.at(0), "capture.session");
    EXPECT_EQ(SerialQueue::threadNameFor("com.pellora.dedurev.capture.samples"), "capture.samples");
    EXPECT_EQ(SerialQueue::threadNameFor("short"), "short");
}

TEST(SerialQueueTest, SyncRethrowsAndRunsInPlaceFromItsOwnThread)
{
    SerialQueue queue("test.queue");
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);

    // A job that submits synchronously to its own queue must not wait for itself.
    bool inner = false;
    queue.sync([&] { queue.sync([&] { inner = true; }); });
    EXPECT_TRUE(inner);

    // The queue still works after both.
    int value = 0;
    queue.sync([&] { value = 7; });
    EXPECT_EQ(value, 7);
}

TEST(SerialQueueTest, ShutdownRunsWhatIsQueuedThenRunsSyncInPlace)
{
    std::atomic<int> ran{0};
    SerialQueue queue("test.queue");
    for (int i = 0; i < 10; ++i)
        queue.async([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++ran;
        });
    queue.shutdown();
    EXPECT_EQ(ran.load(), 10);

    queue.async([&] { ran += 100; }); // dropped
    std::thread::id where;
    queue.sync([&] { where = std::this_thread::get_id(); });
    EXPECT_EQ(where, std::this_thread::get_id());
    EXPECT_EQ(ran.load(), 10);
}
