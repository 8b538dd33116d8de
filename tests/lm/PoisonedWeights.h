#pragma once

// Damaged copies of the tiny fixture model: one value of one tensor replaced
// in place, the rest of the file byte for byte as written.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace lmtest {

// bf16 bit patterns worth putting into a weight file.
constexpr uint16_t bf16NaN = 0x7FC0, bf16Infinity = 0x7F80, bf16NegativeInfinity = 0xFF80;
constexpr uint16_t bf16Huge = 0x7F00; // about 1.7e38: finite, but overflows whatever it multiplies

// Sets element `index` of the BF16 tensor `tensor` in the safetensors file `file`.
inline void setBf16(const std::filesystem::path &file, const std::string &tensor, size_t index, uint16_t bits)
{
    std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
    uint64_t headerSize = 0;
    io.read(reinterpret_cast<char *>(&headerSize), 8);
    std::string header(headerSize, '\0');
    io.read(header.data(), static_cast<std::streamsize>(headerSize));
    const auto entry = nlohmann::json::parse(header).at(tensor);
    if (entry.at("dtype") != "BF16")
        throw std::invalid_argument(tensor + " is not a BF16 tensor");
    const uint64_t offset = 8 + headerSize + entry.at("data_offsets")[0].get<uint64_t>() + 2 * index;
    io.seekp(static_cast<std::streamoff>(offset));
    char bytes[2];
    std::memcpy(bytes, &bits, 2); // little-endian, as the file is
    io.write(bytes, 2);
    if (!io)
        throw std::runtime_error("cannot write " + file.string());
}

} // namespace lmtest
