/*
 * Walks a whisper.cpp ggml model file from front to back through a bounded Reader and never loads
 * the weights. It reads the magic, eleven header integers, the mel filter sizes, the token list
 * and then each tensor header, and it seeks past bulk data. The hyper-parameters are checked
 * first, because expectedTensors derives the whole table of names, types and shapes from them.
 * Each tensor read is matched against that table and marked as seen, and entries left unseen mean
 * the file is incomplete. Every failure returns an Error that names what was being read; success
 * returns the collected facts.
 */
#include "speech/ModelFileCheck.h"

#include <ggml.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace speech {

namespace {

// whisper.cpp's fixed sizes: the English token list ends at the first special
// token (end of text), vocabularies are 51864 (English) or 51865/51866
// (multilingual, 99 or 100 languages), the audio window is 1500 frames, the
// text context 448 tokens, and the mel filters span 201 FFT bins.
constexpr int32_t kTextTokens = 50256;
constexpr int32_t kVocabEnglish = 51864;
constexpr int32_t kVocabMultilingualMin = 51865;
constexpr int32_t kVocabMultilingualMax = 51866;
constexpr int32_t kAudioCtx = 1500;
constexpr int32_t kTextCtx = 448;
constexpr int32_t kFftBins = 201;
// kMaxState, kMaxLayers, kMaxTokenBytes and kMaxNameBytes are this check's own ceilings, which
// bound what the reader accepts before it sizes the table or skips bytes.
constexpr int32_t kMaxState = 8192;
constexpr int32_t kMaxLayers = 64;
constexpr uint32_t kMaxTokenBytes = 1024;
constexpr int32_t kMaxNameBytes = 256;

// seen catches both a tensor stored twice and one that never appears.
struct ExpectedTensor {
    ggml_type type;
    std::array<int64_t, 4> ne;
    bool seen = false;
};

std::string str(int64_t v)
{
    return std::to_string(v);
}

// Accepts only these ftypes, compared after the quantisation version has been stripped off.
bool supportedFtype(int32_t ftype)
{
    switch (ftype) {
    case GGML_FTYPE_ALL_F32:
    case GGML_FTYPE_MOSTLY_F16:
    case GGML_FTYPE_MOSTLY_Q4_0:
    case GGML_FTYPE_MOSTLY_Q4_1:
    case GGML_FTYPE_MOSTLY_Q5_0:
    case GGML_FTYPE_MOSTLY_Q5_1:
    case GGML_FTYPE_MOSTLY_Q8_0:
    case GGML_FTYPE_MOSTLY_Q2_K:
    case GGML_FTYPE_MOSTLY_Q3_K:
    case GGML_FTYPE_MOSTLY_Q4_K:
    case GGML_FTYPE_MOSTLY_Q5_K:
    case GGML_FTYPE_MOSTLY_Q6_K:
        return true;
    default:
        return false;
    }
}

// Sequential reader that reports short reads with what was being read.
class Reader {
public:
    // size comes from the filesystem, so every read and skip is bounded by it before the stream is
    // touched.
    Reader(std::FILE *file, uint64_t size)
        : m_file(file)
        , m_size(size)
    {
    }

    uint64_t offset() const { return m_offset; }
    uint64_t remaining() const { return m_size - m_offset; }

    Status read(void *dst, uint64_t bytes, const std::string &what)
    {
        // The check comes before fread, so a short file is reported as truncated together with the
        // item that was being read.
        if (bytes > remaining())
            return truncated(what);
        if (bytes > 0 && std::fread(dst, 1, size_t(bytes), m_file) != bytes)
            return makeError("cannot read the model file at byte " + str(int64_t(m_offset)) + " (" + what + ")");
        m_offset += bytes;
        return Done{};
    }

    // Reads the raw sizeof(T) bytes in host byte order.
    template <typename T>
    Status read(T &value, const std::string &what)
    {
        return read(&value, sizeof value, what);
    }

    Status skip(uint64_t bytes, const std::string &what)
    {
        if (bytes > remaining())
            return truncated(what);
        // Seeks to an absolute offset, which relies on m_offset matching the stream position
        // exactly; every read and skip keeps the two in step.
        if (::fseeko(m_file, off_t(m_offset + bytes), SEEK_SET) != 0)
            return makeError("cannot seek in the model file (" + what + ")");
        m_offset += bytes;
        return Done{};
    }

    Error truncated(const std::string &what) const
    {
        return makeError("the model file is truncated: it ends at byte " + str(int64_t(m_size)) + " inside " + what);
    }

private:
    std::FILE *m_file;
    uint64_t m_size;
    uint64_t m_offset = 0;
};

// With n audio and m text layers the table holds 7 + 15n + 4 + 24m entries, which for 6 and 6 is 7
// + 90 + 4 + 144 = 245.
std::map<std::string, ExpectedTensor> expectedTensors(const ModelFileFacts &h, ggml_type wtype)
{
    const ggml_type f32 = GGML_TYPE_F32;
    // Convolution weights are F16 in every quantised model and F32 only when the whole model is
    // F32.
    const ggml_type vtype = wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16; // convolutions
    // ne lists ggml's extents with ne[0] first, the number of values in a row; mlp.0.weight {n,
    // 4n} has 4n rows of n values each.
    const int64_t a = h.nAudioState, t = h.nTextState;
    std::map<std::string, ExpectedTensor> m;
    auto add = [&](const std::string &name, ggml_type type, std::array<int64_t, 4> ne) {
        m.emplace(name, ExpectedTensor{type, ne});
    };
    // No key.bias is listed, so a file that holds one is rejected as an unknown tensor.
    auto attention = [&](const std::string &p, int64_t n) {
        add(p + ".query.weight", wtype, {n, n, 1, 1});
        add(p + ".query.bias", f32, {n, 1, 1, 1});
        add(p + ".key.weight", wtype, {n, n, 1, 1});
        add(p + ".value.weight", wtype, {n, n, 1, 1});
        add(p + ".value.bias", f32, {n, 1, 1, 1});
        add(p + ".out.weight", wtype, {n, n, 1, 1});
        add(p + ".out.bias", f32, {n, 1, 1, 1});
        // p ends in "attn" or "cross_attn", so these names come out as, for example,
        // "encoder.blocks.0.attn_ln.weight".
        add(p + "_ln.weight", f32, {n, 1, 1, 1});
        add(p + "_ln.bias", f32, {n, 1, 1, 1});
    };
    auto mlp = [&](const std::string &p, int64_t n) {
        add(p + "mlp_ln.weight", f32, {n, 1, 1, 1});
        add(p + "mlp_ln.bias", f32, {n, 1, 1, 1});
        add(p + "mlp.0.weight", wtype, {n, 4 * n, 1, 1});
        add(p + "mlp.0.bias", f32, {4 * n, 1, 1, 1});
        add(p + "mlp.2.weight", wtype, {4 * n, n, 1, 1});
        add(p + "mlp.2.bias", f32, {n, 1, 1, 1});
    };

    add("encoder.positional_embedding", f32, {a, h.nAudioCtx, 1, 1});
    add("encoder.conv1.weight", vtype, {3, h.nMels, a, 1});
    add("encoder.conv1.bias", f32, {1, a, 1, 1});
    add("encoder.conv2.weight", vtype, {3, a, a, 1});
    add("encoder.conv2.bias", f32, {1, a, 1, 1});
    add("encoder.ln_post.weight", f32, {a, 1, 1, 1});
    add("encoder.ln_post.bias", f32, {a, 1, 1, 1});
    for (int i = 0; i < h.nAudioLayer; ++i) {
        const std::string p = "encoder.blocks." + std::to_string(i) + ".";
        attention(p + "attn", a);
        mlp(p, a);
    }
    add("decoder.positional_embedding", f32, {t, h.nTextCtx, 1, 1});
    add("decoder.token_embedding.weight", wtype, {t, h.nVocab, 1, 1});
    add("decoder.ln.weight", f32, {t, 1, 1, 1});
    add("decoder.ln.bias", f32, {t, 1, 1, 1});
    for (int i = 0; i < h.nTextLayer; ++i) {
        const std::string p = "decoder.blocks." + std::to_string(i) + ".";
        attention(p + "attn", t);
        attention(p + "cross_attn", t);
        mlp(p, t);
    }
    return m;
}

// Trailing 1s are trimmed but one extent always stays: {384,1,1,1} gives "[384]" and {1,1,1,1}
// gives "[1]".
std::string shapeText(const std::array<int64_t, 4> &ne)
{
    std::string s = "[";
    int dims = 4;
    while (dims > 1 && ne[size_t(dims - 1)] == 1)
        --dims;
    for (int i = 0; i < dims; ++i)
        s += (i ? ", " : "") + str(ne[size_t(i)]);
    return s + "]";
}

Status checkHyperParameters(const ModelFileFacts &h, bool englishOnly)
{
    // Each positive() test runs before its % test, so the divisor is never zero.
    const auto positive = [](int32_t v, int32_t max) { return v > 0 && v <= max; };
    // An English-only promise needs exactly 51864 entries; otherwise 51865 or 51866 are required.
    if (englishOnly && h.nVocab != kVocabEnglish)
        return makeError("the model file is not an English-only whisper model: its vocabulary has " + str(h.nVocab)
                         + " entries, an English-only model has " + str(kVocabEnglish));
    if (!englishOnly && (h.nVocab < kVocabMultilingualMin || h.nVocab > kVocabMultilingualMax))
        return makeError("the model file is not a multilingual whisper model: its vocabulary has " + str(h.nVocab)
                         + " entries, a multilingual model has " + str(kVocabMultilingualMin) + " or "
                         + str(kVocabMultilingualMax));
    if (h.nAudioCtx != kAudioCtx || h.nTextCtx != kTextCtx)
        return makeError("the model file has an audio context of " + str(h.nAudioCtx) + " and a text context of "
                         + str(h.nTextCtx) + "; whisper models have " + str(kAudioCtx) + " and " + str(kTextCtx));
    if (!positive(h.nAudioState, kMaxState) || h.nTextState != h.nAudioState)
        return makeError("the model file has unusable widths (audio " + str(h.nAudioState) + ", text "
                         + str(h.nTextState) + "); both must be equal and between 1 and " + str(kMaxState));
    if (!positive(h.nAudioHead, h.nAudioState) || h.nAudioState % h.nAudioHead != 0
        || !positive(h.nTextHead, h.nTextState) || h.nTextState % h.nTextHead != 0)
        return makeError("the model file's head counts (audio " + str(h.nAudioHead) + ", text " + str(h.nTextHead)
                         + ") do not divide its width " + str(h.nAudioState));
    if (!positive(h.nAudioLayer, kMaxLayers) || !positive(h.nTextLayer, kMaxLayers))
        return makeError("the model file has " + str(h.nAudioLayer) + " audio and " + str(h.nTextLayer)
                         + " text layers; each must be between 1 and " + str(kMaxLayers));
    if (h.nMels != 80 && h.nMels != 128)
        return makeError("the model file uses " + str(h.nMels) + " mel bands; whisper models use 80 or 128");
    return Done{};
}

} // namespace

Outcome<ModelFileFacts> checkModelFile(const std::filesystem::path &path, bool englishOnly)
{
    // The error_code overloads keep the filesystem calls from throwing.
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status))
        return makeError("the model file " + path.string() + " does not exist");
    if (!std::filesystem::is_regular_file(status))
        return makeError(path.string() + " is not a regular file");
    const uint64_t size = std::filesystem::file_size(path, ec);
    if (ec)
        return makeError("cannot read the size of " + path.string() + ": " + ec.message());

    // fclose runs on every return path.
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file)
        return makeError("cannot open the model file " + path.string() + ": " + std::strerror(errno));
    Reader in(file.get(), size);

    ModelFileFacts h;
    h.fileSize = size;

    uint32_t magic = 0;
    if (auto s = in.read(magic, "the file header"); !s)
        return s.error();
    if (magic != GGML_FILE_MAGIC) {
        // The magic is read in host order, and a GGUF file is recognised by its first four bytes
        // compared as raw text.
        if (std::memcmp(&magic, "GGUF", 4) == 0)
            return makeError("the model file is in the GGUF format; the speech engine needs a whisper.cpp ggml file");
        return makeError("the file is not a whisper.cpp ggml model (it does not start with the ggml magic)");
    }

    int32_t *fields[] = {&h.nVocab, &h.nAudioCtx, &h.nAudioState, &h.nAudioHead, &h.nAudioLayer, &h.nTextCtx,
                         &h.nTextState, &h.nTextHead, &h.nTextLayer, &h.nMels, &h.ftype};
    for (int32_t *field : fields) {
        if (auto s = in.read(*field, "the hyper-parameters"); !s)
            return s.error();
    }
    // The stored field packs the quantisation version times the factor plus the ftype; a negative
    // stored value leaves a negative remainder, which is then rejected.
    const int32_t qntVersion = h.ftype / GGML_QNT_VERSION_FACTOR;
    h.ftype %= GGML_QNT_VERSION_FACTOR;
    if (h.ftype < 0 || qntVersion < 0 || qntVersion > GGML_QNT_VERSION || !supportedFtype(h.ftype))
        return makeError("the model file's weight type " + str(h.ftype) + " (quantisation version "
                         + str(qntVersion) + ") is not supported");
    // Must pass before expectedTensors uses these sizes to build its table.
    if (auto s = checkHyperParameters(h, englishOnly); !s)
        return s.error();

    int32_t filterMels = 0, filterBins = 0;
    if (auto s = in.read(filterMels, "the mel filters"); !s)
        return s.error();
    if (auto s = in.read(filterBins, "the mel filters"); !s)
        return s.error();
    // Requiring exact dimensions bounds the skip below at 128 × 201 × 4 = 102912 bytes.
    if (filterMels != h.nMels || filterBins != kFftBins)
        return makeError("the model file's mel filters are " + str(filterMels) + " x " + str(filterBins)
                         + "; expected " + str(h.nMels) + " x " + str(kFftBins));
    if (auto s = in.skip(uint64_t(filterMels) * uint64_t(filterBins) * sizeof(float), "the mel filters"); !s)
        return s.error();

    if (auto s = in.read(h.nTokens, "the token list"); !s)
        return s.error();
    // The list must cover all text tokens and must not exceed the vocabulary.
    if (h.nTokens < kTextTokens || h.nTokens > h.nVocab)
        return makeError("the model file's token list has " + str(h.nTokens) + " entries; it must hold the "
                         + str(kTextTokens) + " text tokens and at most the vocabulary's " + str(h.nVocab));
    bool hasSpaceToken = false;
    // Each entry is a uint32 length followed by that many bytes; only one-byte entries are read,
    // to look for the space.
    for (int32_t i = 0; i < h.nTokens; ++i) {
        uint32_t length = 0;
        if (auto s = in.read(length, "the token list"); !s)
            return s.error();
        if (length > kMaxTokenBytes)
            return makeError("token " + str(i) + " of the model file is " + str(length) + " bytes long; at most "
                             + str(kMaxTokenBytes) + " are allowed");
        if (length == 1) {
            char c = 0;
            if (auto s = in.read(c, "the token list"); !s)
                return s.error();
            hasSpaceToken = hasSpaceToken || c == ' ';
        } else if (auto s = in.skip(length, "the token list"); !s) {
            return s.error();
        }
    }
    // whisper.cpp looks the lone space up by its text while decoding and
    // throws (through its C interface) when it is missing.
    if (!hasSpaceToken)
        return makeError("the model file's token list lacks the space token");

    const ggml_type wtype = ggml_ftype_to_ggml_type(ggml_ftype(h.ftype)); // ftype checked above
    auto expected = expectedTensors(h, wtype);
    size_t seen = 0;
    // The loop runs until the file ends, so trailing bytes must parse as further tensors; a header
    // cut off by the end of the file reports a truncation.
    while (in.remaining() > 0) {
        int32_t nDims = 0, nameLength = 0, ttype = 0;
        if (auto s = in.read(nDims, "a tensor header"); !s)
            return s.error();
        if (auto s = in.read(nameLength, "a tensor header"); !s)
            return s.error();
        if (auto s = in.read(ttype, "a tensor header"); !s)
            return s.error();
        if (nDims < 1 || nDims > 4 || nameLength < 1 || nameLength > kMaxNameBytes)
            return makeError("the model file has a malformed tensor header at byte " + str(int64_t(in.offset() - 12)));
        // Unread dimensions stay at 1, matching the padding in the expected table.
        std::array<int32_t, 4> ne32 = {1, 1, 1, 1};
        for (int i = 0; i < nDims; ++i) {
            if (auto s = in.read(ne32[size_t(i)], "a tensor header"); !s)
                return s.error();
        }
        std::string name(size_t(nameLength), '\0');
        if (auto s = in.read(name.data(), uint64_t(nameLength), "a tensor name"); !s)
            return s.error();

        // Also rejects tensors of layers beyond the header's layer counts.
        auto it = expected.find(name);
        if (it == expected.end())
            return makeError("the model file holds the tensor \"" + name
                             + "\", which is not part of a whisper model of its size");
        ExpectedTensor &want = it->second;
        if (want.seen)
            return makeError("the model file holds the tensor \"" + name + "\" twice");
        const std::array<int64_t, 4> ne = {ne32[0], ne32[1], ne32[2], ne32[3]};
        if (ne != want.ne)
            return makeError("the tensor \"" + name + "\" has the shape " + shapeText(ne) + "; expected "
                             + shapeText(want.ne));
        if (ttype != int32_t(want.type))
            return makeError("the tensor \"" + name + "\" is stored as type " + str(ttype) + "; expected "
                             + ggml_type_name(want.type));
        // Block size is 1 for F16 and F32; quantised types need whole blocks in each row.
        const int64_t block = ggml_blck_size(want.type);
        if (ne[0] % block != 0)
            return makeError("the tensor \"" + name + "\" has rows of " + str(ne[0])
                             + " values, which its type cannot store");
        // Blocks per row times bytes per block times the row count: F16 [384, 1536] gives 384 × 2
        // × 1536 = 1179648 bytes.
        const uint64_t bytes = uint64_t(ne[0] / block) * ggml_type_size(want.type) * uint64_t(ne[1])
            * uint64_t(ne[2]) * uint64_t(ne[3]);
        if (auto s = in.skip(bytes, "the data of the tensor \"" + name + "\""); !s)
            return s.error();
        want.seen = true;
        ++seen;
    }
    // Reports the first missing name in the map's sorted order, plus how many others are missing.
    if (seen != expected.size()) {
        for (const auto &[name, want] : expected) {
            if (!want.seen)
                return makeError("the model file is incomplete: the tensor \"" + name + "\" and "
                                 + str(int64_t(expected.size() - seen - 1)) + " more are missing");
        }
    }
    // Only a file read through to its end with every expected tensor seen reaches this point.
    return h;
}

} // namespace speech
