/*
 * Maps a safetensors file read-only and checks its layout: an 8-byte little-endian header length,
 * a JSON object that describes each tensor, then the data bytes. open checks each entry's dtype,
 * shape and byte range against the data region and rejects tensors whose bytes overlap. It then
 * stores TensorView records that point straight into the mapping, so every view stays valid only
 * while its SafetensorsFile lives, because the destructor unmaps. find looks a view up by name,
 * and release lets the kernel drop the pages of a tensor the caller has finished with. Every
 * failure throws ModelLoadError with the path in front.
 */
#include "lm/Safetensors.h"

#include "lm/Errors.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lm {

namespace {

// A header larger than this is not a model header but a broken or hostile file.
constexpr uint64_t maxHeaderSize = 100u * 1024u * 1024u;

// One row that links the header's dtype text to the enum value and the element size in bytes;
// dtypeName, dtypeSize and open all search dtypeTable linearly.
struct DTypeEntry {
    const char *name;
    DType type;
    size_t size;
};

constexpr DTypeEntry dtypeTable[] = {
    {"F64", DType::F64, 8},   {"F32", DType::F32, 4},         {"F16", DType::F16, 2},
    {"BF16", DType::BF16, 2}, {"I64", DType::I64, 8},         {"I32", DType::I32, 4},
    {"I16", DType::I16, 2},   {"I8", DType::I8, 1},           {"U64", DType::U64, 8},
    {"U32", DType::U32, 4},   {"U16", DType::U16, 2},         {"U8", DType::U8, 1},
    {"BOOL", DType::Bool, 1}, {"F8_E4M3", DType::F8E4M3, 1}, {"F8_E5M2", DType::F8E5M2, 1},
};

// Puts the file path in front of each message, so errors from several files can be told apart.
[[noreturn]] void fail(const std::filesystem::path &path, const std::string &what)
{
    throw ModelLoadError(path.string() + ": " + what);
}

// Closes the descriptor on every exit from open, including the throws from fail; the mapping made
// from it stays usable after the close.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

std::string_view dtypeName(DType type)
{
    for (const auto &e : dtypeTable)
        if (e.type == type)
            return e.name;
    // Reached only for a type that has no row in dtypeTable.
    return "?";
}

size_t dtypeSize(DType type)
{
    for (const auto &e : dtypeTable)
        if (e.type == type)
            return e.size;
    // A type without a row reports a size of 0.
    return 0;
}

int64_t TensorView::elementCount() const
{
    // An empty shape gives 1, a scalar, and any zero dimension gives 0.
    int64_t n = 1;
    for (int64_t d : shape)
        n *= d;
    return n;
}

// {2, 3} becomes "[2, 3]" and an empty shape becomes "[]".
std::string TensorView::describeShape() const
{
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i)
            s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

std::unique_ptr<SafetensorsFile> SafetensorsFile::open(const std::filesystem::path &path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        fail(path, std::string("cannot open: ") + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        fail(path, std::string("cannot stat: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        fail(path, "not a regular file");
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    // Fewer than 8 bytes cannot even hold the length prefix.
    if (fileSize < 8)
        fail(path, "file of " + std::to_string(fileSize) + " bytes is too short for a safetensors header");

    // The object owns the mapping once m_map is set, so a later fail unmaps it through the
    // destructor.
    std::unique_ptr<SafetensorsFile> file(new SafetensorsFile);
    file->m_path = path;
    void *map = ::mmap(nullptr, fileSize, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (map == MAP_FAILED)
        fail(path, std::string("cannot map: ") + std::strerror(errno));
    file->m_map = map;
    file->m_mapSize = fileSize;
    const auto *bytes = static_cast<const uint8_t *>(map);

    uint64_t headerSize = 0;
    // Little-endian: bytes[7] is shifted in first. Bytes 0x10 0x01 followed by six zeros give
    // 0x0110 = 272.
    for (int i = 7; i >= 0; --i)
        headerSize = (headerSize << 8) | bytes[i];
    // 2 is the smallest JSON object, "{}". fileSize - 8 cannot wrap here because fileSize is at
    // least 8.
    if (headerSize < 2 || headerSize > maxHeaderSize || headerSize > fileSize - 8)
        fail(path, "header length " + std::to_string(headerSize) + " does not fit a file of " +
                       std::to_string(fileSize) + " bytes");

    nlohmann::json header;
    try {
        // Parses exactly the header's byte range, so the JSON needs no terminator.
        header = nlohmann::json::parse(bytes + 8, bytes + 8 + headerSize);
    } catch (const nlohmann::json::exception &e) {
        fail(path, std::string("header is not valid JSON: ") + e.what());
    }
    if (!header.is_object())
        fail(path, "header is not a JSON object");

    // data_offsets are relative to this point, the first byte after the header.
    const uint8_t *data = bytes + 8 + headerSize;
    const uint64_t dataSize = fileSize - 8 - headerSize;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;

    for (auto it = header.begin(); it != header.end(); ++it) {
        const std::string &name = it.key();
        if (name == "__metadata__")
            continue;
        const auto &entry = it.value();
        const std::string where = "tensor \"" + name + "\": ";
        if (!entry.is_object())
            fail(path, where + "entry is not an object");
        auto dt = entry.find("dtype");
        auto sh = entry.find("shape");
        auto off = entry.find("data_offsets");
        if (dt == entry.end() || !dt->is_string())
            fail(path, where + "missing dtype");
        if (sh == entry.end() || !sh->is_array())
            fail(path, where + "missing shape");
        // is_number_unsigned rejects negative and fractional offsets.
        if (off == entry.end() || !off->is_array() || off->size() != 2 || !(*off)[0].is_number_unsigned() ||
            !(*off)[1].is_number_unsigned())
            fail(path, where + "data_offsets must be two unsigned integers");

        TensorView view;
        view.name = name;
        const std::string dtypeText = dt->get<std::string>();
        const DTypeEntry *found = nullptr;
        for (const auto &e : dtypeTable)
            if (dtypeText == e.name)
                found = &e;
        if (!found)
            fail(path, where + "unknown dtype \"" + dtypeText + "\"");
        view.dtype = found->type;

        uint64_t count = 1;
        for (const auto &d : *sh) {
            if (!d.is_number_unsigned())
                fail(path, where + "shape holds a value that is not a non-negative integer");
            const uint64_t dim = d.get<uint64_t>();
            // Each dimension must fit the int64_t that TensorView stores, and the running element
            // product must not overflow. F16 [4096, 4096] gives a count of 16777216 and a
            // byteCount of 33554432.
            if (dim > static_cast<uint64_t>(INT64_MAX) || __builtin_mul_overflow(count, dim, &count))
                fail(path, where + "shape is too large");
            view.shape.push_back(static_cast<int64_t>(dim));
        }
        uint64_t byteCount = 0;
        if (__builtin_mul_overflow(count, static_cast<uint64_t>(found->size), &byteCount))
            fail(path, where + "shape is too large");

        const uint64_t begin = (*off)[0].get<uint64_t>();
        const uint64_t end = (*off)[1].get<uint64_t>();
        if (begin > end || end > dataSize)
            fail(path, where + "data range " + std::to_string(begin) + "–" + std::to_string(end) +
                           " lies outside the " + std::to_string(dataSize) + " data bytes (file truncated?)");
        // The range must hold exactly the shape's bytes, neither more nor less.
        if (end - begin != byteCount)
            fail(path, where + "holds " + std::to_string(end - begin) + " bytes but " + dtypeText + " " +
                           view.describeShape() + " needs " + std::to_string(byteCount));
        view.data = data + begin;
        view.size = static_cast<size_t>(byteCount);
        // Zero-byte tensors occupy no bytes and cannot overlap, so they are left out of the
        // overlap check.
        if (byteCount > 0)
            ranges.emplace_back(begin, end);
        file->m_tensors.emplace(name, std::move(view));
    }

    // Ranges are sorted by start, so any overlap shows up between neighbours: (0,16) then (8,24)
    // fails because 8 < 16, while (0,16) then (16,32) passes.
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].first < ranges[i - 1].second)
            fail(path, "two tensors share the bytes at offset " + std::to_string(ranges[i].first));
    return file;
}

SafetensorsFile::~SafetensorsFile()
{
    if (m_map)
        ::munmap(m_map, m_mapSize);
}

// The pointer refers into the file's own table and lives as long as the file; it is null for an
// unknown name.
const TensorView *SafetensorsFile::find(const std::string &name) const
{
    auto it = m_tensors.find(name);
    return it == m_tensors.end() ? nullptr : &it->second;
}

// Tells the kernel the tensor's pages are no longer needed. On this read-only private mapping they
// are read from the file again if the tensor is touched later.
void SafetensorsFile::release(const TensorView &tensor) const
{
    if (!m_map || tensor.size == 0)
        return;
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<uintptr_t>(tensor.data);
    const auto end = begin + tensor.size;
    // Only whole pages inside the tensor: a neighbour may still need the edges.
    const uintptr_t first = (begin + page - 1) & ~(page - 1);
    const uintptr_t last = end & ~(page - 1);
    if (last > first)
        ::madvise(reinterpret_cast<void *>(first), last - first, MADV_DONTNEED);
}

} // namespace lm
