#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The random-weight model that the build writes (tiny dims, English vocabulary)
// and helpers that derive damaged copies of it.
namespace fixture {

std::filesystem::path modelPath();
std::vector<char> modelBytes();

void writeFile(const std::filesystem::path &path, const std::vector<char> &bytes);

// Byte offsets in the fixture: the hyper-parameters follow the magic; the
// token count follows the mel filters (80 x 201 floats).
constexpr size_t kMagicOffset = 0;
inline constexpr size_t hparamOffset(int index) { return 4 + 4 * size_t(index); }
constexpr size_t kTokenCountOffset = 4 + 11 * 4 + 8 + 80 * 201 * 4;

void putInt32(std::vector<char> &bytes, size_t offset, int32_t value);
// Offset of the first occurrence of `text` in the bytes (a tensor name).
size_t find(const std::vector<char> &bytes, const std::string &text);

// `seconds` of deterministic noise at 16 kHz, loud enough to be "speech".
std::vector<float> noise(double seconds, uint32_t seed = 1);

} // namespace fixture
