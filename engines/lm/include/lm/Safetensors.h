#pragma once

// Read-only view of a safetensors file: an 8-byte little-endian header length,
// a JSON header naming each tensor's dtype, shape and byte range, then the data.
// The file is memory-mapped; every field of the header is checked against the
// file before any tensor data is touched, so a truncated or lying file is a
// ModelLoadError, never a read outside the mapping.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lm {

enum class DType { F64, F32, F16, BF16, I64, I32, I16, I8, U64, U32, U16, U8, Bool, F8E4M3, F8E5M2 };

std::string_view dtypeName(DType type);
size_t dtypeSize(DType type);

struct TensorView {
    std::string name;
    DType dtype = DType::F32;
    std::vector<int64_t> shape;
    const uint8_t *data = nullptr; // inside the mapping; valid while the file object lives
    size_t size = 0;               // bytes, equal to element count × dtype size

    int64_t elementCount() const;
    std::string describeShape() const; // "[4, 16]"
};

class SafetensorsFile {
public:
    // Maps and validates `path`. Throws ModelLoadError naming the file and the fault.
    static std::unique_ptr<SafetensorsFile> open(const std::filesystem::path &path);
    ~SafetensorsFile();

    SafetensorsFile(const SafetensorsFile &) = delete;
    SafetensorsFile &operator=(const SafetensorsFile &) = delete;

    const std::filesystem::path &path() const { return m_path; }
    const std::map<std::string, TensorView> &tensors() const { return m_tensors; }
    const TensorView *find(const std::string &name) const;

    // Tells the kernel the pages of `tensor` are no longer needed, so loading a
    // model does not hold the whole file in memory next to the repacked copy.
    void release(const TensorView &tensor) const;

private:
    SafetensorsFile() = default;
    std::filesystem::path m_path;
    void *m_map = nullptr;
    size_t m_mapSize = 0;
    std::map<std::string, TensorView> m_tensors;
};

} // namespace lm
