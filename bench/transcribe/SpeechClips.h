#pragma once

// What the speech benchmarks share (upstream/UpstreamTranscribe.cpp too): the
// clip they transcribe and the random-weight model with the real base.en
// shapes, written on first use by scripts/make-whisper-model.py.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace bench {

// `seconds` of 16 kHz noise, the same samples on every call and in every
// program.
inline std::vector<float> noise(double seconds)
{
    std::mt19937 rng(42);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    std::vector<float> samples(static_cast<size_t>(seconds * 16000));
    for (float &s : samples)
        s = dist(rng);
    return samples;
}

// Writes the model to `file` unless it is there; false (with a message) when
// that fails.
inline bool ensureSpeechModel(const std::string &file, const std::string &python, const std::string &script)
{
    if (std::filesystem::exists(file))
        return true;
    std::printf("writing a random-weight base.en model to %s\n", file.c_str());
    const std::string command = "\"" + python + "\" \"" + script + "\" \"" + file + "\" --shape base.en";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "cannot write the speech model (python3 with numpy is needed)\n");
        return false;
    }
    return true;
}

} // namespace bench
