/*
 * Records audio from a PulseAudio server through a threaded main loop. PulseConnection owns the
 * loop and the context and turns the asynchronous API into bounded blocking calls: callbacks only
 * signal the loop, and wait() re-checks a condition under the lock until it holds, the context
 * fails or a timer fires. SourceQuery and the server-info query use it to look up devices.
 * PulseCaptureSession connects in addInput, creates the record stream in addOutput and connects it
 * in startRunning; onRead then runs on the loop thread and hands each fragment to the handler.
 * stopRunning detaches the callbacks under the lock before releasing the stream.
 */
#include "PulseCaptureSystem.h"

#include <pulse/pulseaudio.h>

#include <cmath>
#include <functional>
#include <mutex>

namespace platform::audio {

namespace {

// Each fragment the server sends us holds this much audio: short enough that
// a brief recording is not empty, long enough to keep wake-ups rare.
constexpr pa_usec_t kFragmentUsec = 20 * 1000;

// A connection to the server on a threaded main loop. Every member function
// except the constructor, destructor and connect() expects the main loop lock
// to be held (Locker).
class PulseConnection {
public:
    explicit PulseConnection(std::chrono::milliseconds timeout)
        : m_timeout(timeout)
    {
    }

    ~PulseConnection()
    {
        // Nothing to release when connect() was never called or failed before creating the loop.
        if (!m_loop)
            return;
        pa_threaded_mainloop_lock(m_loop);
        if (m_context) {
            // The state callback is removed first so the loop thread no longer calls signal() on
            // an object being destroyed.
            pa_context_set_state_callback(m_context, nullptr, nullptr);
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        // The lock is released before stopping, because pa_threaded_mainloop_stop must not be
        // called with it held.
        pa_threaded_mainloop_unlock(m_loop);
        pa_threaded_mainloop_stop(m_loop);
        pa_threaded_mainloop_free(m_loop);
    }

    PulseConnection(const PulseConnection &) = delete;
    PulseConnection &operator=(const PulseConnection &) = delete;

    struct Locker {
        explicit Locker(pa_threaded_mainloop *loop) : loop(loop) { pa_threaded_mainloop_lock(loop); }
        ~Locker() { pa_threaded_mainloop_unlock(loop); }
        pa_threaded_mainloop *loop;
    };

    // Connects and waits until the context is ready. Throws CaptureFailure.
    void connect(const char *clientName)
    {
        // If connect() throws partway, the destructor still frees the loop and context, since each
        // member is set as soon as it is made.
        m_loop = pa_threaded_mainloop_new();
        if (!m_loop)
            throw CaptureFailure("Could not create the audio main loop");
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), clientName);
        if (!m_context)
            throw CaptureFailure("Could not create an audio server context");
        // The callback only wakes wait(); the state itself is read under the lock there.
        pa_context_set_state_callback(m_context, &PulseConnection::onContextState, this);
        if (pa_threaded_mainloop_start(m_loop) < 0)
            throw CaptureFailure("Could not start the audio main loop");

        // The loop thread is already running, so the lock must be held from here on to touch the
        // context.
        Locker lock(m_loop);
        // NOAUTOSPAWN: recording must never start an audio server behind the user's back.
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            throw CaptureFailure(std::string("Could not connect to the audio server: ") + lastError());
        // The wait ends on READY or on any failed or terminated state; `settled` is false only
        // when the timer fires first or could not be created.
        const bool settled = wait([this] {
            const pa_context_state_t s = pa_context_get_state(m_context);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        });
        if (!settled)
            throw CaptureFailure("Audio server did not answer");
        // Settled but not ready means the connection failed, and the context's error text says
        // why.
        if (pa_context_get_state(m_context) != PA_CONTEXT_READY)
            throw CaptureFailure(std::string("Could not connect to the audio server: ") + lastError());
    }

    pa_threaded_mainloop *loop() const { return m_loop; }
    pa_context *context() const { return m_context; }
    bool isReady() const { return m_context && pa_context_get_state(m_context) == PA_CONTEXT_READY; }
    // Without a context, the generic unknown-error text is returned.
    const char *lastError() const { return pa_strerror(m_context ? pa_context_errno(m_context) : PA_ERR_UNKNOWN); }

    // Waits (lock held) until `done` holds, the connection breaks or the
    // timeout passes. Returns done().
    bool wait(const std::function<bool()> &done)
    {
        // The alarm lives on this stack frame; the timer is freed before returning, so its
        // callback cannot reach the alarm afterwards.
        struct Alarm {
            pa_threaded_mainloop *loop;
            bool rang = false;
        } alarm{m_loop};
        // The deadline is now on the real-time clock plus the timeout in microseconds; for
        // example, 2000 ms gives now + 2,000,000 µs.
        pa_time_event *event = pa_context_rttime_new(
            m_context, pa_rtclock_now() + pa_usec_t(m_timeout.count()) * 1000,
            [](pa_mainloop_api *, pa_time_event *, const struct timeval *, void *userdata) {
                auto *a = static_cast<Alarm *>(userdata);
                a->rang = true;
                pa_threaded_mainloop_signal(a->loop, 0);
            },
            &alarm);
        if (!event)
            return done(); // no way to bound the wait: do not start one
        // pa_threaded_mainloop_wait releases the lock while sleeping and takes it back on each
        // signal, after which all three conditions are checked again; a broken context ends the
        // wait without waiting for the timer.
        while (!done() && !alarm.rang && PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)))
            pa_threaded_mainloop_wait(m_loop);
        pa_threaded_mainloop_get_api(m_loop)->time_free(event);
        return done();
    }

    // Runs `op` (which starts an operation and returns it) and waits for it
    // to finish. False on failure or time-out; the operation is then cancelled.
    bool runOperation(const std::function<pa_operation *()> &op)
    {
        pa_operation *operation = op();
        if (!operation)
            return false;
        // The query callbacks signal the loop after storing their results, so this condition is
        // re-checked as soon as the operation leaves the running state.
        const bool finished = wait([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
        // A late operation is cancelled so its callback cannot run later into the caller's
        // stack-based query object.
        if (!finished)
            pa_operation_cancel(operation);
        pa_operation_unref(operation);
        return finished;
    }

    void signal() { pa_threaded_mainloop_signal(m_loop, 0); }

private:
    static void onContextState(pa_context *, void *self)
    {
        static_cast<PulseConnection *>(self)->signal();
    }

    std::chrono::milliseconds m_timeout;
    pa_threaded_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;
};

// Collects the name, description, sample spec and channel map of one source. The callback runs
// with info, then again to mark the end of the list or an error; only a call with info before the
// end marks `found`.
struct SourceQuery {
    PulseConnection *connection = nullptr;
    bool found = false;
    std::string name;
    std::string description;
    pa_sample_spec spec{};
    pa_channel_map map{};

    static void onSourceInfo(pa_context *, const pa_source_info *info, int eol, void *self)
    {
        auto *q = static_cast<SourceQuery *>(self);
        if (eol == 0 && info) {
            q->found = true;
            q->name = info->name ? info->name : "";
            // A source without a description falls back to its name.
            q->description = info->description ? info->description : q->name;
            q->spec = info->sample_spec;
            q->map = info->channel_map;
        }
        // Signals on every call, including the final one, so wait() sees the operation finish.
        q->connection->signal();
    }

    // Lock held. False when the server does not answer in time.
    bool run(const std::string &sourceName)
    {
        return connection->runOperation([&] {
            return pa_context_get_source_info_by_name(connection->context(), sourceName.c_str(), onSourceInfo, this);
        });
    }
};

class PulseCaptureSession final : public CaptureSession {
public:
    explicit PulseCaptureSession(std::chrono::milliseconds timeout)
        : m_connection(timeout)
    {
    }

    ~PulseCaptureSession() override
    {
        // A session never given an input has no loop and nothing to stop.
        if (m_connection.loop())
            stopRunning();
    }

    bool addInput(const CaptureDevice &device) override
    {
        // CaptureFailure from connect() reaches the caller, as addInput promises for an
        // unreachable server.
        m_connection.connect("PelloraDedurev");
        PulseConnection::Locker lock(m_connection.loop());
        SourceQuery query;
        query.connection = &m_connection;
        // A timeout and an unknown source both throw, while a format the session cannot deliver
        // returns false.
        if (!query.run(device.id))
            throw CaptureFailure("Audio server did not answer");
        if (!query.found)
            throw CaptureFailure("Audio source \"" + device.id + "\" is not available");
        // The device's own rate and channels, as 32-bit floats.
        m_spec = pa_sample_spec{PA_SAMPLE_FLOAT32NE, query.spec.rate, query.spec.channels};
        m_map = query.map;
        // More than maxChannels is refused because AudioFormat::isValid, and with it the
        // converter, would reject such a format.
        if (!pa_sample_spec_valid(&m_spec) || m_spec.channels > AudioFormat::maxChannels)
            return false;
        // A missing or mismatched map is replaced by the default map for that channel count, so
        // map and spec agree when the stream is created.
        if (!pa_channel_map_valid(&m_map) || m_map.channels != m_spec.channels)
            pa_channel_map_init_auto(&m_map, m_spec.channels, PA_CHANNEL_MAP_DEFAULT);
        m_device = device;
        // onRead stamps this format on every buffer and derives the frame size from it.
        m_format = AudioFormat{double(m_spec.rate), m_spec.channels};
        return true;
    }

    bool addOutput(SampleHandler handler) override
    {
        if (!m_connection.loop() || !m_connection.context())
            return false;
        PulseConnection::Locker lock(m_connection.loop());
        // Only one stream per session: a second addOutput, or one after the context has failed,
        // returns false.
        if (m_stream || !m_connection.isReady())
            return false;
        m_stream = pa_stream_new(m_connection.context(), "Dictation", &m_spec, &m_map);
        if (!m_stream)
            return false;
        // The handler is stored under the lock, and onRead runs on the loop thread holding that
        // lock, so it sees the handler.
        m_handler = std::move(handler);
        pa_stream_set_state_callback(m_stream, &PulseCaptureSession::onStreamState, this);
        pa_stream_set_read_callback(m_stream, &PulseCaptureSession::onRead, this);
        return true;
    }

    void startRunning() override
    {
        if (!m_connection.loop())
            return;
        PulseConnection::Locker lock(m_connection.loop());
        // Only an unconnected stream is connected, so repeated calls, or calls after a failure, do
        // nothing.
        if (!m_stream || pa_stream_get_state(m_stream) != PA_STREAM_UNCONNECTED)
            return;
        // Fields set to -1 leave the choice to the server. Only fragsize is given: 20 ms in the
        // float spec, e.g. 48000 Hz stereo gives 960 frames * 8 bytes = 7680 bytes.
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(-1);
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(-1);
        attr.fragsize = uint32_t(pa_usec_to_bytes(kFragmentUsec, &m_spec));
        // PA_STREAM_ADJUST_LATENCY asks the server to size its buffering to fit the requested
        // fragment size.
        if (pa_stream_connect_record(m_stream, m_device.id.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
            return;
        // The outcome of the wait is not checked here; callers learn it through isRunning().
        m_connection.wait([this] {
            const pa_stream_state_t s = pa_stream_get_state(m_stream);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        });
    }

    bool isRunning() const override
    {
        if (!m_connection.loop())
            return false;
        PulseConnection::Locker lock(m_connection.loop());
        // A lost server makes the context or the stream leave its ready state, and this turns
        // false.
        return m_stream && m_connection.isReady() && pa_stream_get_state(m_stream) == PA_STREAM_READY;
    }

    void stopRunning() override
    {
        if (!m_connection.loop())
            return;
        PulseConnection::Locker lock(m_connection.loop());
        if (!m_stream)
            return;
        // Read callbacks run on the loop thread with the lock held: once they
        // are unset under the lock, no delivery can start any more.
        pa_stream_set_read_callback(m_stream, nullptr, nullptr);
        // The state callback is cleared too, so the loop thread stops signalling through this
        // session.
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        // A failed or terminated stream is only unreferenced; disconnect is for streams still in a
        // good state.
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream)))
            pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
        // Reset, so a second call, such as the one from the destructor, returns early.
        m_stream = nullptr;
    }

private:
    static void onStreamState(pa_stream *, void *self)
    {
        static_cast<PulseCaptureSession *>(self)->m_connection.signal();
    }

    static void onRead(pa_stream *stream, size_t, void *self)
    {
        auto *session = static_cast<PulseCaptureSession *>(self);
        // One float per channel, e.g. 8 bytes per stereo frame.
        const size_t frameBytes = sizeof(float) * session->m_format.channels;
        // Drains everything readable in this callback, one peeked fragment at a time.
        while (pa_stream_readable_size(stream) > 0) {
            const void *data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
                return;
            SampleBuffer buffer;
            // Integer division drops a partial trailing frame.
            const size_t frames = bytes / frameBytes;
            if (data && frames > 0) { // no data: a hole in the recording, nothing to deliver
                buffer.format = session->m_format;
                const auto *samples = static_cast<const float *>(data);
                buffer.interleaved.assign(samples, samples + frames * session->m_format.channels);
            }
            // Every peek with a non-zero size, holes included, has to be followed by a drop before
            // the next peek.
            pa_stream_drop(stream);
            // The handler runs on the loop thread with the lock held; session methods take that
            // lock, which must not be taken from the loop thread.
            if (!buffer.interleaved.empty() && session->m_handler)
                session->m_handler(std::move(buffer));
        }
    }

    // Mutable because isRunning() is const yet locks the loop and reads the stream state.
    mutable PulseConnection m_connection;
    CaptureDevice m_device;
    AudioFormat m_format;
    pa_sample_spec m_spec{};
    pa_channel_map m_map{};
    // Owned reference; null before addOutput and after stopRunning.
    pa_stream *m_stream = nullptr;
    SampleHandler m_handler;
};

} // namespace

PulseCaptureSystem::PulseCaptureSystem(std::chrono::milliseconds timeout)
    : m_timeout(timeout)
{
}

std::optional<CaptureDevice> PulseCaptureSystem::defaultInputDevice()
{
    try {
        // Each query opens its own connection, torn down when the function returns.
        PulseConnection connection(m_timeout);
        connection.connect("PelloraDedurev");
        PulseConnection::Locker lock(connection.loop());

        // Lives on this stack frame; runOperation cancels a late operation, so the callback cannot
        // write here after the function returns.
        struct ServerQuery {
            PulseConnection *connection;
            std::string defaultSource;
        } server{&connection, {}};
        const bool answered = connection.runOperation([&] {
            return pa_context_get_server_info(
                connection.context(),
                [](pa_context *, const pa_server_info *info, void *self) {
                    auto *q = static_cast<ServerQuery *>(self);
                    if (info && info->default_source_name)
                        q->defaultSource = info->default_source_name;
                    q->connection->signal();
                },
                &server);
        });
        // A server with no default source, or one that did not answer in time, gives no device.
        if (!answered || server.defaultSource.empty())
            return std::nullopt;

        SourceQuery source;
        source.connection = &connection;
        // The default source is looked up by name to get its description, rate and channel count.
        if (!source.run(server.defaultSource) || !source.found)
            return std::nullopt;
        return CaptureDevice{source.name, source.description,
                             AudioFormat{double(source.spec.rate), source.spec.channels}};
    } catch (const CaptureFailure &) {
        return std::nullopt; // no server: no device
    }
}

std::unique_ptr<CaptureSession> PulseCaptureSystem::makeSession()
{
    // Each session gets its own connection, opened only when addInput runs.
    return std::make_unique<PulseCaptureSession>(m_timeout);
}

std::shared_ptr<CaptureSystem> makePulseCaptureSystem()
{
    // Uses the constructor's default timeout.
    return std::make_shared<PulseCaptureSystem>();
}

} // namespace platform::audio
