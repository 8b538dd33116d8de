#include "lm/Qwen2Model.h"

#include "lm/Errors.h"
#include "lm/Q4Kernel.h"
#include "lm/Quant.h"
#include "lm/Safetensors.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <type_traits>
#include <set>

namespace lm {

namespace {

nlohmann::json readJson(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ModelLoadError(path.string() + ": cannot be read (missing from the model folder?)");
    try {
        return nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception &e) {
        throw ModelLoadError(path.string() + ": not valid JSON: " + e.what());
    }
}

// The weight files of a folder, and the tensor views in them by name.
struct WeightFiles {
    std::vector<std::unique_ptr<SafetensorsFile>> files;
    std::map<std::string, std::pair<const SafetensorsFile *, const TensorView *>> tensors;

    explicit WeightFiles(const std::filesystem::path &folder)
    {
        std::vector<std::string> names;
        const auto index = folder / "model.safetensors.index.json";
        if (std::filesystem::exists(index)) {
            const auto json = readJson(index);
            auto map = json.find("weight_map");
            if (map == json.end() || !map->is_object())
                throw ModelLoadError(index.string() + ": no \"weight_map\" object");
            std::set<std::string> unique;
            for (const auto &file : *map) {
                if (!file.is_string())
                    throw ModelLoadError(index.string() + ": a weight_map entry is not a file name");
                const std::string name = file.get<std::string>();
                // A shard is a file of this folder; never a path that leaves it.
                if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
                    throw ModelLoadError(index.string() + ": shard name \"" + name + "\" is not a plain file name");
                unique.insert(name);
            }
            names.assign(unique.begin(), unique.end());
        } else {
            names.push_back("model.safetensors");
        }
        for (const auto &name : names) {
            files.push_back(SafetensorsFile::open(folder / name));
            const SafetensorsFile *file = files.back().get();
            for (const auto &[tensorName, view] : file->tensors())
                if (!tensors.emplace(tensorName, std::make_pair(file, &view)).second)
                    throw ModelLoadError(file->path().string() + ": tensor \"" + tensorName +
                                         "\" also appears in another shard");
        }
    }

    const TensorView &get(const std::string &name) const
    {
        auto it = tensors.find(name);
        if (it == tensors.end())
            throw ModelLoadError("model weights: tensor \"" + name + "\" is missing");
        return *it->second.second;
    }
    // Part of a tensor of the named tensor's file.
    void releaseRange(const std::string &name, const TensorView &part) const
    {
        auto it = tensors.find(name);
        if (it != tensors.end())
            it->second.first->release(part);
    }
    void release(const std::string &name) const
    {
        auto it = tensors.find(name);
        if (it != tensors.end())
            it->second.first->release(*it->second.second);
    }
};

void expectShape(const TensorView &t, std::initializer_list<int64_t> shape)
{
    if (t.shape != std::vector<int64_t>(shape)) {
        TensorView want;
        want.shape = shape;
        throw ModelLoadError("model weights: tensor \"" + t.name + "\" has shape " + t.describeShape() +
                             ", expected " + want.describeShape());
    }
}

std::vector<float> toFloats(const TensorView &t)
{
    const int64_t n = t.elementCount();
    std::vector<float> out(static_cast<size_t>(n));
    switch (t.dtype) {
    case DType::F32:
        std::memcpy(out.data(), t.data, t.size);
        break;
    case DType::F16:
        for (int64_t i = 0; i < n; ++i) {
            ggml_fp16_t h;
            std::memcpy(&h, t.data + 2 * i, 2);
            out[i] = ggml_fp16_to_fp32(h);
        }
        break;
    case DType::BF16:
        for (int64_t i = 0; i < n; ++i) {
            uint16_t b;
            std::memcpy(&b, t.data + 2 * i, 2);
            const uint32_t bits = static_cast<uint32_t>(b) << 16;
            std::memcpy(&out[i], &bits, 4);
        }
        break;
    default:
        throw ModelLoadError("model weights: tensor \"" + t.name + "\" has dtype " +
                             std::string(dtypeName(t.dtype)) + ", expected F32, F16 or BF16");
    }
    return out;
}

// A NaN or an infinity in a scale, bias or norm weight would make every answer
// garbage; such a file is refused rather than run.
void requireFinite(const std::vector<float> &values, const std::string &name)
{
    for (size_t i = 0; i < values.size(); ++i)
        if (!std::isfinite(values[i]))
            throw ModelLoadError("model weights: tensor \"" + name + "\" holds " +
                                 (std::isnan(values[i]) ? std::string("NaN") : std::string("an infinite value")) +
                                 " at index " + std::to_string(i) + " (the file is damaged)");
}

// A weight as it goes into ggml: where it comes from and what it becomes.
struct Plan {
    std::string prefix; // "model.layers.0.self_attn.q_proj"
    bool quantized = false;
    int64_t rows = 0, cols = 0; // plain vectors: rows = 1
    ggml_type type = GGML_TYPE_F32;
    bool kernel = false; // into our 4-bit kernel's layout (raw bytes)
    ggml_tensor **slot = nullptr;
    Qwen2Model::Linear *linear = nullptr; // quantised weights
    // Weights that go into one tensor, their rows one after the other
    // (prefix, rows); empty for a weight of its own.
    std::vector<std::pair<std::string, int64_t>> parts;
};

// One plan for the weights of `indices` (already checked, all of one type and
// form): their rows stacked, in order.
Plan stack(const std::vector<Plan> &plans, std::initializer_list<size_t> indices, ggml_tensor **slot,
           Qwen2Model::Linear *linear)
{
    Plan stacked = plans[*indices.begin()];
    stacked.prefix += "+";
    stacked.rows = 0;
    stacked.cols = 0;
    for (size_t i : indices) {
        const Plan &p = plans[i];
        if (p.quantized) {
            stacked.parts.emplace_back(p.prefix, p.rows);
            stacked.rows += p.rows;
            stacked.cols = p.cols;
        } else {
            stacked.parts.emplace_back(p.prefix, p.cols);
            stacked.cols += p.cols;
        }
    }
    if (!stacked.quantized)
        stacked.rows = 1;
    stacked.slot = slot;
    stacked.linear = linear;
    return stacked;
}

} // namespace

size_t Qwen2Model::weightBytes() const
{
    return m_buffer ? ggml_backend_buffer_get_size(m_buffer) : 0;
}

Qwen2Model::~Qwen2Model()
{
    if (m_buffer)
        ggml_backend_buffer_free(m_buffer);
    if (m_ctx)
        ggml_free(m_ctx);
}

void Qwen2Model::embedTokens(const TokenId *tokens, int count, float *out) const
{
    const ggml_tensor *w = embed.weight;
    const int64_t h = m_config.hiddenSize;
    for (int i = 0; i < count; ++i) {
        float *row = out + static_cast<size_t>(i) * h;
        const int64_t t = tokens[i];
        if (embed.kernelRows)
            q4::unpackRow(static_cast<const uint8_t *>(w->data), t, h, m_config.groupSize, row);
        else if (w->type == GGML_TYPE_F32)
            std::memcpy(row, static_cast<const char *>(w->data) + t * w->nb[1], sizeof(float) * h);
        else
            ggml_get_type_traits(w->type)->to_float(static_cast<const char *>(w->data) + t * w->nb[1], row, h);
    }
}

std::shared_ptr<const Qwen2Model> Qwen2Model::load(const std::filesystem::path &folder, const LoadOptions &options)
{
    std::shared_ptr<Qwen2Model> model(new Qwen2Model);
    model->m_config = Qwen2Config::fromJson(readJson(folder / "config.json"));
    if (const auto generation = folder / "generation_config.json"; std::filesystem::exists(generation))
        model->m_config.generationEosTokenIds = Qwen2Config::generationEosFromJson(readJson(generation));
    model->m_layout = options.layout;
    const Qwen2Config &c = model->m_config;
    WeightFiles weights(folder);

    model->layers.resize(c.numLayers);
    std::vector<Plan> plans;
    auto quant = [&](std::string prefix, int64_t rows, int64_t cols, Linear *slot) -> size_t {
        Plan p;
        p.prefix = std::move(prefix);
        p.quantized = true;
        p.rows = rows;
        p.cols = cols;
        p.slot = &slot->weight;
        p.linear = slot;
        plans.push_back(std::move(p));
        return plans.size() - 1;
    };
    auto plain = [&](std::string name, int64_t n, ggml_tensor **slot) -> size_t {
        Plan p;
        p.prefix = std::move(name);
        p.rows = 1;
        p.cols = n;
        p.slot = slot;
        plans.push_back(std::move(p));
        return plans.size() - 1;
    };
    struct Stackable {
        size_t q, k, v, bq, bk, bv, gate, up;
    };
    std::vector<Stackable> stackable;
    const int64_t h = c.hiddenSize, kv = c.kvDim(), ff = c.intermediateSize, vocab = c.vocabSize;
    // The embedding first: its conversion needs the most scratch memory, best
    // spent before the other weights are resident.
    quant("model.embed_tokens", vocab, h, &model->embed);
    for (int i = 0; i < c.numLayers; ++i) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        Layer &l = model->layers[i];
        plain(p + "input_layernorm.weight", h, &l.attnNorm);
        plain(p + "post_attention_layernorm.weight", h, &l.ffnNorm);
        Stackable s{};
        s.q = quant(p + "self_attn.q_proj", h, h, &l.wq);
        s.k = quant(p + "self_attn.k_proj", kv, h, &l.wk);
        s.v = quant(p + "self_attn.v_proj", kv, h, &l.wv);
        quant(p + "self_attn.o_proj", h, h, &l.wo);
        s.bq = plain(p + "self_attn.q_proj.bias", h, &l.bq);
        s.bk = plain(p + "self_attn.k_proj.bias", kv, &l.bk);
        s.bv = plain(p + "self_attn.v_proj.bias", kv, &l.bv);
        s.gate = quant(p + "mlp.gate_proj", ff, h, &l.gate);
        s.up = quant(p + "mlp.up_proj", ff, h, &l.up);
        quant(p + "mlp.down_proj", h, ff, &l.down);
        stackable.push_back(s);
    }
    plain("model.norm.weight", h, &model->outputNorm);
    if (!c.tieWordEmbeddings)
        quant("lm_head", vocab, h, &model->lmHead);

    // Check every tensor and decide its type before allocating anything.
    for (Plan &p : plans) {
        if (!p.quantized) {
            const TensorView &t = weights.get(p.prefix);
            expectShape(t, {p.cols});
            requireFinite(toFloats(t), t.name);
            weights.release(p.prefix);
            continue;
        }
        const TensorView &w = weights.get(p.prefix + ".weight");
        const TensorView &s = weights.get(p.prefix + ".scales");
        const TensorView &b = weights.get(p.prefix + ".biases");
        if (w.dtype != DType::U32)
            throw ModelLoadError("model weights: tensor \"" + w.name + "\" has dtype " +
                                 std::string(dtypeName(w.dtype)) + ", expected U32 (packed 4-bit values)");
        expectShape(w, {p.rows, p.cols / 8});
        expectShape(s, {p.rows, p.cols / c.groupSize});
        expectShape(b, {p.rows, p.cols / c.groupSize});
        // Read to check, not kept: the conversion reads them again tensor by
        // tensor, so loading never holds every scale and bias at once.
        const std::vector<float> scales = toFloats(s), biases = toFloats(b);
        requireFinite(scales, s.name);
        requireFinite(biases, b.name);
        // Both 4-bit layouts keep the scales and biases in fp16.
        bool exact = true;
        for (size_t i = 0; i < scales.size() && exact; ++i)
            exact = exactInFp16(scales[i]) && exactInFp16(biases[i]);
        weights.release(s.name);
        weights.release(b.name);
        if (options.layout == WeightLayout::exact || !exact)
            p.type = GGML_TYPE_F32;
        else if (options.layout == WeightLayout::q4_1)
            p.type = GGML_TYPE_Q4_1;
        else
            p.kernel = true;
        if (!exact && options.layout != WeightLayout::exact)
            model->m_exactFallback.push_back(p.prefix);
    }
    // The maps that share their input run as one product where their weights
    // have one type and form: q, k and v (with their biases), gate and up.
    // Fewer, larger products; each row's result is the same.
    {
        std::vector<bool> gone(plans.size(), false);
        std::vector<Plan> stacked;
        auto alike = [&](std::initializer_list<size_t> indices) {
            for (size_t i : indices)
                if (plans[i].type != plans[*indices.begin()].type || plans[i].kernel != plans[*indices.begin()].kernel)
                    return false;
            return true;
        };
        for (int i = 0; i < c.numLayers; ++i) {
            const Stackable &s = stackable[static_cast<size_t>(i)];
            Layer &l = model->layers[static_cast<size_t>(i)];
            if (alike({s.q, s.k, s.v})) {
                stacked.push_back(stack(plans, {s.q, s.k, s.v}, &l.qkv.weight, &l.qkv));
                stacked.push_back(stack(plans, {s.bq, s.bk, s.bv}, &l.bqkv, nullptr));
                for (size_t j : {s.q, s.k, s.v, s.bq, s.bk, s.bv})
                    gone[j] = true;
            }
            if (alike({s.gate, s.up})) {
                stacked.push_back(stack(plans, {s.gate, s.up}, &l.gateUp.weight, &l.gateUp));
                gone[s.gate] = gone[s.up] = true;
            }
        }
        std::vector<Plan> kept;
        for (size_t i = 0; i < plans.size(); ++i)
            if (!gone[i])
                kept.push_back(std::move(plans[i]));
        kept.insert(kept.end(), std::make_move_iterator(stacked.begin()), std::make_move_iterator(stacked.end()));
        plans = std::move(kept);
    }
    ggml_init_params params{};
    params.mem_size = ggml_tensor_overhead() * (plans.size() + 8);
    params.no_alloc = true;
    model->m_ctx = ggml_init(params);
    if (!model->m_ctx)
        throw ModelLoadError("cannot create the weight context");
    for (Plan &p : plans) {
        if (p.kernel) {
            // Raw bytes, a strip of 16 rows per tensor row.
            *p.slot = ggml_new_tensor_2d(model->m_ctx, GGML_TYPE_I8,
                                         static_cast<int64_t>(q4::stripBytes(p.cols, c.groupSize)),
                                         q4::stripCount(p.rows));
            p.linear->kernelRows = p.rows;
        } else {
            *p.slot = p.rows == 1 && !p.quantized ? ggml_new_tensor_1d(model->m_ctx, p.type, p.cols)
                                                  : ggml_new_tensor_2d(model->m_ctx, p.type, p.cols, p.rows);
        }
        ggml_set_name(*p.slot, p.prefix.substr(0, GGML_MAX_NAME - 1).c_str());
    }
    model->m_buffer = ggml_backend_alloc_ctx_tensors_from_buft(model->m_ctx, ggml_backend_cpu_buffer_type());
    if (!model->m_buffer)
        throw ModelLoadError("not enough memory for the model weights");
    ggml_backend_buffer_set_usage(model->m_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    std::vector<uint32_t> words;
    std::vector<uint16_t> halfScales, halfBiases;
    for (Plan &p : plans) {
        ggml_tensor *dst = *p.slot;
        const auto parts = p.parts.empty() ? std::vector<std::pair<std::string, int64_t>>{{p.prefix, p.quantized ? p.rows : p.cols}}
                                           : p.parts;
        if (!p.quantized) {
            size_t offset = 0;
            for (const auto &[name, n] : parts) {
                const auto values = toFloats(weights.get(name));
                std::memcpy(static_cast<float *>(dst->data) + offset, values.data(), values.size() * sizeof(float));
                offset += values.size();
                weights.release(name);
            }
            continue;
        }
        const int64_t groupsPerRow = p.cols / c.groupSize;
        if (p.kernel && p.rows % q4::stripRows != 0) // the padding rows of the last strip
            std::memset(static_cast<char *>(dst->data) + (dst->ne[1] - 1) * dst->nb[1], 0, dst->nb[1]);
        words.resize(static_cast<size_t>(p.cols / 8));
        const size_t rowBytes = words.size() * 4;
        int64_t first = 0; // the part's first row in the tensor
        for (const auto &[name, rows] : parts) {
            const TensorView &w = weights.get(name + ".weight");
            const std::vector<float> scales = toFloats(weights.get(name + ".scales"));
            const std::vector<float> biases = toFloats(weights.get(name + ".biases"));
            int64_t released = 0;
            for (int64_t r = 0; r < rows; ++r) {
                // Copied out: the file gives no alignment promise for its data.
                std::memcpy(words.data(), w.data + r * rowBytes, rowBytes);
                const float *sc = scales.data() + r * groupsPerRow;
                const float *bi = biases.data() + r * groupsPerRow;
                const int64_t at = first + r;
                char *row = static_cast<char *>(dst->data) + at * dst->nb[1];
                if (p.kernel) {
                    halfScales.resize(static_cast<size_t>(groupsPerRow));
                    halfBiases.resize(static_cast<size_t>(groupsPerRow));
                    for (int64_t g = 0; g < groupsPerRow; ++g) {
                        halfScales[g] = ggml_fp32_to_fp16(sc[g]);
                        halfBiases[g] = ggml_fp32_to_fp16(bi[g]);
                    }
                    q4::packRow(words.data(), halfScales.data(), halfBiases.data(), p.cols, c.groupSize, at,
                                static_cast<uint8_t *>(dst->data));
                } else if (p.type == GGML_TYPE_Q4_1) {
                    repackRowQ4_1(words.data(), sc, bi, p.cols, c.groupSize, reinterpret_cast<BlockQ4_1 *>(row));
                } else {
                    dequantizeRow(words.data(), sc, bi, p.cols, c.groupSize, reinterpret_cast<float *>(row));
                }
                // The file's pages are let go as the rows are read, not after the whole tensor.
                if ((r + 1) % 1024 == 0 || r + 1 == rows) {
                    TensorView done = w;
                    done.data = w.data + released * rowBytes;
                    done.size = static_cast<size_t>((r + 1 - released) * rowBytes);
                    weights.releaseRange(name + ".weight", done);
                    released = r + 1;
                }
            }
            for (const char *part : {".weight", ".scales", ".biases"})
                weights.release(name + part);
            first += rows;
        }
    }
    if (c.tieWordEmbeddings)
        model->lmHead = model->embed;
    return model;
}

// ---------------------------------------------------------------------------

namespace {
constexpr size_t graphSize = 8192;
constexpr int kvPadding = 256;

// A product laid out one token per slice (the tokens in dimension 2 or 3, one
// column each), so ggml computes each token's column on the same path whether
// it comes alone or in a batch. ggml's llamafile kernels (on for whisper.cpp)
// take only products with two or more columns per slice and sum in another
// order than the single-column path. Only weights in ggml's own types (the
// Q4_1 and exact layouts, and tensors whose scales fp16 cannot hold) go this way.
ggml_tensor *perToken(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x)
{
    const int64_t n = x->ne[1];
    ggml_tensor *y = ggml_mul_mat(ctx, w, ggml_reshape_3d(ctx, x, x->ne[0], 1, n));
    return ggml_reshape_2d(ctx, y, y->ne[0], n);
}

// What kernelLinear takes, in its userdata beside the group size.
constexpr intptr_t addsBias = 1 << 16, addsResidual = 1 << 17, quantizedApart = 1 << 18;

// From this many tokens on, a product's input is quantised once by every
// thread's share (quantizeInput, one more pass over the threads) rather than
// whole by each thread inside the product.
constexpr int64_t quantizeApartFrom = 2;

// x quantised for kernelLinear, each thread taking a share of the groups.
void quantizeInput(ggml_tensor *dst, int ith, int nth, void *userdata)
{
    const ggml_tensor *x = dst->src[0];
    const auto input = q4::quantizedInput(dst->data, x->ne[1], x->ne[0], static_cast<int>(reinterpret_cast<intptr_t>(userdata)));
    const int64_t items = input.groupCount();
    q4::quantize(static_cast<const float *>(x->data), static_cast<int64_t>(x->nb[1] / sizeof(float)), input,
                 items * ith / nth, items * (ith + 1) / nth);
}

// One kernelLinear node of a graph: its flags, and the next strip not yet
// taken (zero before each computation).
struct LinearWork {
    intptr_t flags = 0;
    std::atomic<int64_t> next{0};
};

// y = W·x (+ bias) (+ residual) on our 4-bit kernel. Sources: x, the packed
// weight, then as the flags say the bias, the residual and x quantised by
// quantizeInput (else each thread quantises x for itself). The threads take
// the strips a few at a time as they come, so one that the scheduler holds
// back does not hold the others up; which thread computes a strip changes no
// bit of it.
void kernelLinear(ggml_tensor *dst, int ith, int nth, void *userdata)
{
    (void)ith;
    auto &work = *static_cast<LinearWork *>(userdata);
    const intptr_t flags = work.flags;
    const int groupSize = static_cast<int>(flags & 0xFFFF);
    const ggml_tensor *x = dst->src[0], *w = dst->src[1];
    int next = 2;
    const ggml_tensor *bias = flags & addsBias ? dst->src[next++] : nullptr;
    const ggml_tensor *residual = flags & addsResidual ? dst->src[next++] : nullptr;
    const ggml_tensor *quantized = flags & quantizedApart ? dst->src[next++] : nullptr;
    const int64_t rows = dst->ne[0], strips = w->ne[1];
    // About four takes per thread.
    const int64_t take = std::max<int64_t>(1, strips / (4 * nth));
    int64_t first = work.next.fetch_add(take, std::memory_order_relaxed);
    if (first >= strips)
        return;
    q4::QuantizedInput input;
    if (quantized) {
        input = q4::quantizedInput(quantized->data, x->ne[1], x->ne[0], groupSize);
    } else {
        thread_local std::vector<float> own;
        own.resize(q4::quantizedBytes(x->ne[1], x->ne[0], groupSize) / sizeof(float) + 1);
        input = q4::quantizedInput(own.data(), x->ne[1], x->ne[0], groupSize);
        q4::quantize(static_cast<const float *>(x->data), static_cast<int64_t>(x->nb[1] / sizeof(float)), input, 0,
                     input.groupCount());
    }
    q4::Output out;
    out.y = static_cast<float *>(dst->data);
    out.yStride = static_cast<int64_t>(dst->nb[1] / sizeof(float));
    out.bias = bias ? static_cast<const float *>(bias->data) : nullptr;
    if (residual) {
        out.residual = static_cast<const float *>(residual->data);
        out.residualStride = static_cast<int64_t>(residual->nb[1] / sizeof(float));
    }
    const auto *packed = static_cast<const uint8_t *>(w->data);
    for (; first < strips; first = work.next.fetch_add(take, std::memory_order_relaxed))
        q4::multiply(packed, rows, input, first, std::min(strips, first + take), out);
}
} // namespace

struct InferenceSession::Impl {
    ggml_backend_t backend = nullptr;
    ggml_threadpool *threadpool = nullptr;
    ggml_gallocr_t allocator = nullptr;
    ggml_context *kvCtx = nullptr;
    ggml_backend_buffer_t kvBuffer = nullptr;
    std::vector<ggml_tensor *> k, v;
    std::vector<uint8_t> graphMeta;
    std::deque<LinearWork> linearWork; // one per kernelLinear node, reused by each graph
    const std::atomic<bool> *abort = nullptr;

    static bool abortCallback(void *data)
    {
        const auto *self = static_cast<const Impl *>(data);
        return self->abort && self->abort->load(std::memory_order_relaxed);
    }

    ~Impl()
    {
        if (allocator)
            ggml_gallocr_free(allocator);
        if (kvBuffer)
            ggml_backend_buffer_free(kvBuffer);
        if (kvCtx)
            ggml_free(kvCtx);
        if (backend)
            ggml_backend_free(backend);
        if (threadpool)
            ggml_threadpool_free(threadpool);
    }
};

InferenceSession::InferenceSession(std::shared_ptr<const Qwen2Model> model, int contextSize, int threads,
                                   Options options)
    : m_model(std::move(model)), m_contextSize(std::max(contextSize, 1)), m_maxThreads(std::max(1, threads)),
      m_options(options), m_impl(std::make_unique<Impl>())
{
    threads = m_maxThreads;
    const Qwen2Config &c = m_model->config();
    Impl &d = *m_impl;
    d.backend = ggml_backend_cpu_init();
    if (!d.backend)
        throw ModelLoadError("cannot start ggml's CPU back end");
    ggml_threadpool_params tp = ggml_threadpool_params_default(threads);
    d.threadpool = ggml_threadpool_new(&tp);
    ggml_backend_cpu_set_n_threads(d.backend, threads);
    if (d.threadpool)
        ggml_backend_cpu_set_threadpool(d.backend, d.threadpool);
    ggml_backend_cpu_set_abort_callback(d.backend, &Impl::abortCallback, &d);

    ggml_init_params params{};
    params.mem_size = ggml_tensor_overhead() * (2 * c.numLayers + 4);
    params.no_alloc = true;
    d.kvCtx = ggml_init(params);
    // Values in F32 beside keys in F16 keep ggml's flash attention on its
    // row-by-row path (its tiles and split keys need both of one type); it
    // then also sums the values in F32.
    const ggml_type valueType = options.batchInvariant ? GGML_TYPE_F32 : GGML_TYPE_F16;
    for (int i = 0; i < c.numLayers; ++i) {
        d.k.push_back(ggml_new_tensor_2d(d.kvCtx, GGML_TYPE_F16, c.kvDim(), m_contextSize));
        d.v.push_back(ggml_new_tensor_2d(d.kvCtx, valueType, c.kvDim(), m_contextSize));
    }
    d.kvBuffer = ggml_backend_alloc_ctx_tensors_from_buft(d.kvCtx, ggml_backend_cpu_buffer_type());
    if (!d.kvBuffer)
        throw ModelLoadError("not enough memory for the key-value cache");
    ggml_backend_buffer_clear(d.kvBuffer, 0);
    d.allocator = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
    d.graphMeta.resize(ggml_tensor_overhead() * graphSize + ggml_graph_overhead_custom(graphSize, false));
}

InferenceSession::~InferenceSession() = default;

void InferenceSession::setThreads(int threads)
{
    ggml_backend_cpu_set_n_threads(m_impl->backend, std::clamp(threads, 1, m_maxThreads));
}

bool InferenceSession::evaluate(const TokenId *tokens, int count, int position, int outputs,
                                std::vector<float> &logits, const std::atomic<bool> *abort)
{
    const Qwen2Model &m = *m_model;
    const Qwen2Config &c = m.config();
    Impl &d = *m_impl;
    if (count <= 0 || outputs < 0 || outputs > count)
        throw GenerationError("evaluate: bad token or output count");
    if (position < 0 || position + count > m_contextSize)
        throw GenerationError("the prompt and answer need " + std::to_string(position + count) +
                              " positions but the context holds " + std::to_string(m_contextSize));
    for (int i = 0; i < count; ++i)
        if (tokens[i] < 0 || tokens[i] >= c.vocabSize)
            throw GenerationError("token id " + std::to_string(tokens[i]) + " is outside the vocabulary");

    ggml_init_params params{d.graphMeta.size(), d.graphMeta.data(), true};
    ggml_context *ctx = ggml_init(params);
    struct CtxFree {
        ggml_context *c;
        ~CtxFree() { ggml_free(c); }
    } ctxFree{ctx};
    ggml_cgraph *gf = ggml_new_graph_custom(ctx, graphSize, false);

    const int n = count;
    const int hd = c.headDim(), kvDim = c.kvDim();
    // Attention looks at the cache up to the batch's last token, in a view
    // padded to whole kvPadding positions (masked; attention skips them): the
    // graph of one step is then the graph of the next, and ggml's allocator
    // reuses its plan instead of making a new one.
    const int nKV = std::min(m_contextSize, (position + count + kvPadding - 1) / kvPadding * kvPadding);
    ggml_tensor *inpEmbed = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.hiddenSize, n);
    ggml_set_input(inpEmbed);
    ggml_tensor *inpPos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
    ggml_set_input(inpPos);
    ggml_tensor *inpMask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, nKV, n);
    ggml_set_input(inpMask);

    // y = W·x + bias + residual, in one pass on our kernel.
    size_t linearNodes = 0;
    auto linear = [&](const Qwen2Model::Linear &l, ggml_tensor *x, ggml_tensor *bias = nullptr,
                      ggml_tensor *residual = nullptr) {
        if (l.kernelRows) {
            ggml_tensor *args[5] = {x, l.weight};
            int count = 2;
            intptr_t flags = c.groupSize;
            if (bias) {
                args[count++] = bias;
                flags |= addsBias;
            }
            if (residual) {
                args[count++] = residual;
                flags |= addsResidual;
            }
            if (x->ne[1] >= quantizeApartFrom) {
                ggml_tensor *source[1] = {x};
                args[count++] = ggml_custom_4d(
                    ctx, GGML_TYPE_I8, static_cast<int64_t>(q4::quantizedBytes(x->ne[1], x->ne[0], c.groupSize)), 1,
                    1, 1, source, 1, quantizeInput, GGML_N_TASKS_MAX, reinterpret_cast<void *>(intptr_t{c.groupSize}));
                flags |= quantizedApart;
            }
            if (linearNodes == d.linearWork.size())
                d.linearWork.emplace_back();
            LinearWork &work = d.linearWork[linearNodes++];
            work.flags = flags;
            work.next.store(0, std::memory_order_relaxed);
            return ggml_custom_4d(ctx, GGML_TYPE_F32, l.kernelRows, x->ne[1], 1, 1, args, count, kernelLinear,
                                  GGML_N_TASKS_MAX, &work);
        }
        ggml_tensor *y = perToken(ctx, l.weight, x);
        if (bias)
            y = ggml_add(ctx, y, bias);
        return residual ? ggml_add(ctx, y, residual) : y;
    };

    const size_t kElem = ggml_type_size(d.k[0]->type), vElem = ggml_type_size(d.v[0]->type);
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor *x = inpEmbed;
    for (int il = 0; il < c.numLayers; ++il) {
        const Qwen2Model::Layer &L = m.layers[il];
        ggml_tensor *cur = ggml_mul(ctx, ggml_rms_norm(ctx, x, c.rmsNormEps), L.attnNorm);
        ggml_tensor *q, *k, *v;
        if (L.qkv.weight) {
            ggml_tensor *qkv = linear(L.qkv, cur, L.bqkv);
            const size_t row = qkv->nb[1], f = sizeof(float);
            q = ggml_view_3d(ctx, qkv, hd, c.numHeads, n, hd * f, row, 0);
            k = ggml_view_3d(ctx, qkv, hd, c.numKVHeads, n, hd * f, row, c.hiddenSize * f);
            v = ggml_view_2d(ctx, qkv, kvDim, n, row, (c.hiddenSize + kvDim) * f);
        } else {
            q = ggml_reshape_3d(ctx, linear(L.wq, cur, L.bq), hd, c.numHeads, n);
            k = ggml_reshape_3d(ctx, linear(L.wk, cur, L.bk), hd, c.numKVHeads, n);
            v = linear(L.wv, cur, L.bv);
        }
        q = ggml_rope_ext(ctx, q, inpPos, nullptr, hd, GGML_ROPE_TYPE_NEOX, 0, c.ropeTheta, 1.0f, 0.0f, 1.0f,
                          0.0f, 0.0f);
        k = ggml_rope_ext(ctx, k, inpPos, nullptr, hd, GGML_ROPE_TYPE_NEOX, 0, c.ropeTheta, 1.0f, 0.0f, 1.0f,
                          0.0f, 0.0f);

        // Store the tokens' keys and values; they are computed before the views below read them.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, ggml_reshape_2d(ctx, k, kvDim, n),
                                               ggml_view_2d(ctx, d.k[il], kvDim, n, d.k[il]->nb[1],
                                                            static_cast<size_t>(position) * d.k[il]->nb[1])));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v,
                                               ggml_view_2d(ctx, d.v[il], kvDim, n, d.v[il]->nb[1],
                                                            static_cast<size_t>(position) * d.v[il]->nb[1])));
        // Without outputs the last layer is needed only for its keys and values.
        if (outputs == 0 && il + 1 == c.numLayers)
            break;

        // Queries [hd, n, heads] against the cached keys and values [hd, nKV, kv heads].
        ggml_tensor *Q = ggml_permute(ctx, q, 0, 2, 1, 3);
        ggml_tensor *K = ggml_view_3d(ctx, d.k[il], hd, nKV, c.numKVHeads, kvDim * kElem, hd * kElem, 0);
        ggml_tensor *V = ggml_view_3d(ctx, d.v[il], hd, nKV, c.numKVHeads, kvDim * vElem, hd * vElem, 0);
        ggml_tensor *attn = ggml_flash_attn_ext(ctx, Q, K, V, inpMask, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(attn, GGML_PREC_F32);
        cur = ggml_reshape_2d(ctx, attn, c.hiddenSize, n); // [hd, heads, n]
        x = linear(L.wo, cur, nullptr, x);

        cur = ggml_mul(ctx, ggml_rms_norm(ctx, x, c.rmsNormEps), L.ffnNorm);
        cur = L.gateUp.weight ? ggml_swiglu(ctx, linear(L.gateUp, cur))
                              : ggml_swiglu_split(ctx, linear(L.gate, cur), linear(L.up, cur));
        x = linear(L.down, cur, nullptr, x);
    }
    // The output rows: the last `outputs` tokens.
    ggml_tensor *out = nullptr;
    if (outputs > 0) {
        x = ggml_view_2d(ctx, x, c.hiddenSize, outputs, x->nb[1], static_cast<size_t>(count - outputs) * x->nb[1]);
        x = ggml_mul(ctx, ggml_rms_norm(ctx, x, c.rmsNormEps), m.outputNorm);
        out = linear(m.lmHead, x);
        ggml_set_output(out);
        // The output layer writes straight into the caller's logits: a verifying
        // batch's rows are 9 x 151,936 floats, whose copy out of the graph's
        // buffer (and the buffer itself in the cache) cost 5 to 10 % of its step.
        if (!out->view_src && ggml_is_contiguous(out)) {
            logits.resize(static_cast<size_t>(outputs) * c.vocabSize);
            out->data = logits.data();
        }
        ggml_build_forward_expand(gf, out);
    }

    if (!ggml_gallocr_alloc_graph(d.allocator, gf))
        throw GenerationError("not enough memory for the computation");

    std::vector<float> embeddings(static_cast<size_t>(n) * c.hiddenSize);
    m.embedTokens(tokens, count, embeddings.data());
    ggml_backend_tensor_set(inpEmbed, embeddings.data(), 0, sizeof(float) * embeddings.size());
    std::vector<int32_t> pos(n);
    for (int i = 0; i < n; ++i)
        pos[i] = position + i;
    ggml_backend_tensor_set(inpPos, pos.data(), 0, sizeof(int32_t) * n);
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), closed = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(nKV) * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < nKV; ++j)
            mask[static_cast<size_t>(i) * nKV + j] = j <= pos[i] ? open : closed;
    ggml_backend_tensor_set(inpMask, mask.data(), 0, sizeof(ggml_fp16_t) * mask.size());

    d.abort = abort;
    const ggml_status status = ggml_backend_graph_compute(d.backend, gf);
    d.abort = nullptr;
    if (status == GGML_STATUS_ABORTED)
        return false;
    if (status != GGML_STATUS_SUCCESS)
        throw GenerationError("the model computation failed");
    logits.resize(static_cast<size_t>(outputs) * c.vocabSize);
    if (out && out->data != logits.data())
        ggml_backend_tensor_get(out, logits.data(), 0, sizeof(float) * logits.size());
    return true;
}

} // namespace lm
