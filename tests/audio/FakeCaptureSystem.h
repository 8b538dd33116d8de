/*
 * A scripted capture system: one mutex guards its event log, its session count and its pointer to
 * the live session. makeSession numbers each session from 1 and makes it the live one. Each
 * session logs its steps back into the system, and its destructor clears the live pointer if it
 * still points to it. deliver calls the live session's handler only while that session runs and
 * has a handler. The failure field picks which set-up step fails. The handler runs with the mutex
 * held, so it must not call back into the fake's locking methods.
 */
#pragma once

#include "FakePermissionProbe.h"

// A capture system that records what the back end asks of it and delivers
// the buffers a test hands it, from the test's own thread (as the audio
// system would from its thread).

#include <CaptureSystem.h>
#include <PermissionProbe.h>

#include <pthread.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class FakeCaptureSystem : public platform::audio::CaptureSystem {
public:
    // inputThrows makes addInput throw, inputRejected makes it return false, outputRejected makes
    // addOutput return false, and notRunning leaves startRunning without running.
    enum class Failure { none, inputThrows, inputRejected, outputRejected, notRunning };

    // Reset it to report no input device; defaultInputDevice returns it as is.
    std::optional<platform::audio::CaptureDevice> device =
        platform::audio::CaptureDevice{"fake-source", "Fake Microphone", {48000, 2}};
    Failure failure = Failure::none;

    // What happened, in order: "make 1", "input 1 on capture.session",
    // "start 1", "stop 1", "gone 1", ...
    std::vector<std::string> events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    int sessionsMade()
    {
        std::lock_guard lock(m_mutex);
        return m_made;
    }

    // Hands a buffer to the live session's handler; false when no session
    // delivers (none made, or stopped).
    bool deliver(platform::audio::SampleBuffer buffer)
    {
        std::lock_guard lock(m_mutex);
        // Refused when no session is live, when the live one is not running, or when no handler
        // was set.
        if (!m_live || !m_live->running || !m_live->handler)
            return false;
        m_live->handler(std::move(buffer));
        return true;
    }

private:
    class Session : public platform::audio::CaptureSession {
    public:
        Session(FakeCaptureSystem &system, int number) : system(system), number(number) {}
        ~Session() override
        {
            // Only a session that is still live clears the pointer. An older session destroyed
            // after a newer one was made leaves the newer one live.
            std::lock_guard lock(system.m_mutex);
            if (system.m_live == this)
                system.m_live = nullptr;
            system.m_events.push_back("gone " + std::to_string(number));
        }
        bool addInput(const platform::audio::CaptureDevice &) override
        {
            // Records the calling thread's name, so tests can check which thread set the session
            // up.
            char thread[32] = {};
            pthread_getname_np(pthread_self(), thread, sizeof thread);
            system.note("input " + std::to_string(number) + " on " + thread);
            if (system.failure == Failure::inputThrows)
                throw platform::audio::CaptureFailure("Connection refused");
            return system.failure != Failure::inputRejected;
        }
        bool addOutput(SampleHandler h) override
        {
            // Rejection happens before the handler is stored, so deliver later finds no handler.
            if (system.failure == Failure::outputRejected)
                return false;
            std::lock_guard lock(system.m_mutex);
            handler = std::move(h);
            return true;
        }
        void startRunning() override
        {
            std::lock_guard lock(system.m_mutex);
            system.m_events.push_back("start " + std::to_string(number));
            // For notRunning, the start is still logged but the session never reports running.
            running = system.failure != Failure::notRunning;
        }
        bool isRunning() const override
        {
            std::lock_guard lock(system.m_mutex);
            return running;
        }
        void stopRunning() override
        {
            std::lock_guard lock(system.m_mutex);
            system.m_events.push_back("stop " + std::to_string(number));
            running = false;
        }

        FakeCaptureSystem &system;
        int number;
        SampleHandler handler;
        bool running = false;
    };

public:
    std::optional<platform::audio::CaptureDevice> defaultInputDevice() override { return device; }
    std::unique_ptr<platform::audio::CaptureSession> makeSession() override
    {
        std::lock_guard lock(m_mutex);
        // The pre-increment numbers sessions from 1.
        auto session = std::make_unique<Session>(*this, ++m_made);
        m_live = session.get();
        m_events.push_back("make " + std::to_string(m_made));
        return session;
    }

private:
    void note(const std::string &event)
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(event);
    }

    std::mutex m_mutex;
    std::vector<std::string> m_events;
    int m_made = 0;
    // A non-owning pointer: the caller of makeSession owns the session through the unique_ptr it
    // receives.
    Session *m_live = nullptr;
};

using testsupport::FakePermissionProbe;
