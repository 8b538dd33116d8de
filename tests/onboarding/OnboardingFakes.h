#pragma once

#include "OnboardingPlatform.h"
#include "PermissionProbe.h"
#include "Scheduler.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QPromise>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace onboardingtest {

using std::chrono::milliseconds;

// A scheduler on a clock the test moves: advance() runs every job that falls
// due, in order of due time (ties in the order they were scheduled).
class ManualScheduler final : public Scheduler {
public:
    milliseconds now{0};

    std::shared_ptr<ScheduledJob> schedule(milliseconds delay, std::function<void()> job) override
    {
        auto entry = std::make_shared<Entry>();
        entry->due = now + delay;
        entry->order = m_nextOrder++;
        entry->job = std::move(job);
        m_entries.push_back(entry);
        return std::make_shared<Handle>(entry);
    }

    void advance(milliseconds by)
    {
        const milliseconds target = now + by;
        for (;;) {
            std::erase_if(m_entries, [](const auto &e) { return e->cancelled; });
            auto next = std::min_element(m_entries.begin(), m_entries.end(), [](const auto &a, const auto &b) {
                return a->due != b->due ? a->due < b->due : a->order < b->order;
            });
            if (next == m_entries.end() || (*next)->due > target)
                break;
            std::shared_ptr<Entry> entry = *next;
            m_entries.erase(next);
            now = entry->due;
            // Moved out first: the job may schedule more or free what it holds.
            std::function<void()> job = std::move(entry->job);
            job();
        }
        now = target;
    }

    size_t pending() const
    {
        return size_t(std::count_if(m_entries.begin(), m_entries.end(), [](const auto &e) { return !e->cancelled; }));
    }

private:
    struct Entry {
        milliseconds due{0};
        unsigned long order = 0;
        bool cancelled = false;
        std::function<void()> job;
    };
    struct Handle final : ScheduledJob {
        explicit Handle(std::weak_ptr<Entry> e)
            : entry(std::move(e))
        {
        }
        void cancel() override
        {
            if (auto e = entry.lock())
                e->cancelled = true;
        }
        std::weak_ptr<Entry> entry;
    };
    std::vector<std::shared_ptr<Entry>> m_entries;
    unsigned long m_nextOrder = 0;
};

// Answers the status checks with what the test sets, and counts them.
class ScriptedProbe final : public platform::PermissionProbe {
public:
    bool trusted = false;
    bool hotkeyHeldElsewhere = false;
    int microphone = int(platform::MicrophoneAuthorization::denied);
    int checks = 0;
    bool isAccessibilityTrusted() override
    {
        ++checks;
        return trusted;
    }
    platform::AccessibilityAnswer accessibility() override
    {
        ++checks;
        return {trusted, hotkeyHeldElsewhere};
    }
    int microphoneAuthorizationStatus() override
    {
        ++checks;
        return microphone;
    }
};

// A microphone request the test answers when it wants to.
class PendingMicrophone {
public:
    int requests = 0;

    QCoro::Task<bool> request()
    {
        ++requests;
        m_promise.emplace();
        m_promise->start();
        QFuture<bool> answer = m_promise->future();
        const bool granted = co_await answer;
        co_return granted;
    }

    void answer(bool granted)
    {
        m_promise->addResult(granted);
        m_promise->finish();
    }

private:
    std::optional<QPromise<bool>> m_promise;
};

// Everything the steps ask of the system, faked and recorded.
struct FakeSystem {
    std::shared_ptr<ScriptedProbe> probe = std::make_shared<ScriptedProbe>();
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    std::shared_ptr<PendingMicrophone> microphone = std::make_shared<PendingMicrophone>();
    QString windowManager;
    int accessibilityRequests = 0;
    std::vector<PermissionType> settingsOpened;
    int instancesStarted = 0;
    int quits = 0;

    OnboardingPlatform platform()
    {
        OnboardingPlatform p;
        p.probe = probe;
        // At once and on this thread, so each check falls at its moment on the
        // test's clock (the real checks run on a worker; see OffMainThread).
        p.runCheck = [](std::function<PermissionReading()> check) {
            QPromise<PermissionReading> promise;
            promise.start();
            promise.addResult(check());
            promise.finish();
            return promise.future();
        };
        p.scheduler = clock;
        p.windowManagerName = [this] { return windowManager; };
        p.requestAccessibility = [this] { ++accessibilityRequests; };
        p.requestMicrophone = [mic = microphone] { return mic->request(); };
        p.openSystemSettings = [this](PermissionType type) { settingsOpened.push_back(type); };
        p.startNewInstance = [this] { ++instancesStarted; };
        p.quit = [this] { ++quits; };
        return p;
    }
};

} // namespace onboardingtest
