/*
 * Reads the fixture model's bytes from the build-supplied SPEECH_FIXTURE_MODEL path, writes byte
 * copies back out, patches 32-bit values or finds text in them, and makes seeded Gaussian noise,
 * so tests can build damaged models and audio.
 */
#include "FixtureModel.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace fixture {

std::filesystem::path modelPath()
{
    return SPEECH_FIXTURE_MODEL;
}

std::vector<char> modelBytes()
{
    std::ifstream in(modelPath(), std::ios::binary);
    if (!in)
        throw std::runtime_error("fixture model missing: " + modelPath().string());
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path &path, const std::vector<char> &bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

void putInt32(std::vector<char> &bytes, size_t offset, int32_t value)
{
    // Copies in host byte order; offset plus four must lie within bytes.
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

size_t find(const std::vector<char> &bytes, const std::string &text)
{
    auto it = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
    if (it == bytes.end())
        throw std::runtime_error("not in the fixture: " + text);
    return size_t(it - bytes.begin());
}

std::vector<float> noise(double seconds, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    // 16000 samples per second, so 2.5 s gives 40000 samples; any fraction of a sample is
    // truncated.
    std::vector<float> samples(size_t(seconds * 16000));
    for (float &s : samples)
        s = dist(rng);
    return samples;
}

} // namespace fixture
