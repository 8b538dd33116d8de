#pragma once

// Upstream whisper.cpp in a child process (upstream/UpstreamTranscribe.cpp),
// for benchmarks that measure our speech engine side by side with it: the
// same model file, the same clip and the same decoding settings, one call at a
// time, so both sides meet the same machine load.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace bench {

class UpstreamWhisper {
public:
    struct Call {
        double seconds = 0;
        double peakMiB = 0; // the child's peak RSS so far
    };

    // Starts the program and waits until it has loaded `model`; !running()
    // when that failed.
    UpstreamWhisper(const std::string &program, const std::string &model)
    {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0)
            return;
        if (pipe(fromChild) != 0) {
            close(toChild[0]);
            close(toChild[1]);
            return;
        }
        // Upstream runs with its own defaults: not with the wait that this
        // program's OpenMP start-up set for itself in the environment.
        std::vector<char *> environment;
        for (char **entry = environ; *entry; ++entry)
            if (std::strncmp(*entry, "GOMP_SPINCOUNT=", 15) != 0)
                environment.push_back(*entry);
        environment.push_back(nullptr);
        std::string programCopy = program, modelCopy = model;
        char *const arguments[] = {programCopy.data(), modelCopy.data(), nullptr};
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(1);
            dup2(toChild[0], STDIN_FILENO);
            dup2(fromChild[1], STDOUT_FILENO);
            close(toChild[0]);
            close(toChild[1]);
            close(fromChild[0]);
            close(fromChild[1]);
            execve(program.c_str(), arguments, environment.data());
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        if (m_pid < 0) {
            close(toChild[1]);
            close(fromChild[0]);
            return;
        }
        m_in = fdopen(toChild[1], "w");
        m_out = fdopen(fromChild[0], "r");
        long peakKib = 0;
        m_ready = m_in && m_out && std::fscanf(m_out, " ready %ld", &peakKib) == 1;
        m_loadedMiB = peakKib / 1024.0;
    }

    ~UpstreamWhisper()
    {
        if (m_in)
            std::fclose(m_in); // end of input: the child frees its model and exits
        if (m_out)
            std::fclose(m_out);
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
    }

    UpstreamWhisper(const UpstreamWhisper &) = delete;
    UpstreamWhisper &operator=(const UpstreamWhisper &) = delete;

    bool running() const { return m_ready; }
    double loadedPeakMiB() const { return m_loadedMiB; }

    // One transcription of `clipSeconds` of the benchmarks' noise.
    std::optional<Call> transcribe(int threads, int maxTokens, double clipSeconds, int audioContext = 0)
    {
        if (!m_ready)
            return std::nullopt;
        std::fprintf(m_in, "%d %d %.3f %d\n", threads, maxTokens, clipSeconds, audioContext);
        std::fflush(m_in);
        Call call;
        long peakKib = 0;
        if (std::fscanf(m_out, " %lf %ld", &call.seconds, &peakKib) != 2) {
            m_ready = false;
            return std::nullopt;
        }
        call.peakMiB = peakKib / 1024.0;
        return call;
    }

private:
    pid_t m_pid = -1;
    std::FILE *m_in = nullptr;
    std::FILE *m_out = nullptr;
    bool m_ready = false;
    double m_loadedMiB = 0;
};

} // namespace bench
