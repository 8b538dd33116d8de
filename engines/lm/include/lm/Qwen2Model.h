#pragma once

// A Qwen2 model on ggml's CPU back end: the weights (immutable once loaded,
// shared by every session) and an inference session holding one KV cache.

#include "lm/Qwen2Config.h"
#include "lm/RuntimeInterfaces.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <vector>

struct ggml_context;
struct ggml_tensor;
struct ggml_backend_buffer;

namespace lm {

// How the MLX 4-bit weights (w = s·q + b per group of 64) are held.
enum class WeightLayout {
    // ggml's Q4_0 (w₀ = s·(q − 8)) plus a per-group constant c = 8s + b, so
    // W·x = W₀·x + C·g(x) with g(x) the sums of x over each group. W₀ lives
    // in ggml's repacked form where the CPU has kernels for it (AVX2).
    q4_0Corrected,
    // ggml's Q4_1: blocks of 32 with d = s and m = b.
    q4_1,
    // Dequantised F32: four times the memory, for checking the computation
    // without ggml's 8-bit rounding of activations in the 4-bit products.
    exact,
};

struct LoadOptions {
    WeightLayout layout = WeightLayout::q4_0Corrected;
};

class Qwen2Model {
public:
    // A quantised linear map: y = weight·x (+ correction·g(x)).
    struct Linear {
        ggml_tensor *weight = nullptr;
        ggml_tensor *correction = nullptr; // [groups, rows] F32; only in the q4_0Corrected layout
    };
    struct Layer {
        ggml_tensor *attnNorm = nullptr, *ffnNorm = nullptr;
        Linear wq, wk, wv, wo;
        ggml_tensor *bq = nullptr, *bk = nullptr, *bv = nullptr;
        Linear gate, up, down;
    };

    // Reads config.json and the weights (model.safetensors, or the shards that
    // model.safetensors.index.json names) of `folder`. Throws ModelLoadError.
    static std::shared_ptr<const Qwen2Model> load(const std::filesystem::path &folder, const LoadOptions &options = {});
    ~Qwen2Model();

    const Qwen2Config &config() const { return m_config; }
    WeightLayout layout() const { return m_layout; }
    // Whether the 4-bit weights are in ggml's repacked (interleaved) form.
    bool repacked() const { return m_repacked; }
    bool isPacked(const ggml_tensor *weight) const;
    // Tensors kept as exact dequantised F32 because their scales (or, for
    // Q4_1, biases) do not fit fp16 (normally none).
    const std::vector<std::string> &exactFallbackTensors() const { return m_exactFallback; }
    size_t weightBytes() const;

    // The input embeddings of `count` tokens, row after row (hidden size each).
    void embedTokens(const TokenId *tokens, int count, float *out) const;

    Linear embed;
    ggml_tensor *outputNorm = nullptr;
    Linear lmHead; // the embedding when tied
    std::vector<Layer> layers;

private:
    Qwen2Model() = default;
    Qwen2Config m_config;
    WeightLayout m_layout = WeightLayout::q4_0Corrected;
    bool m_repacked = false;
    ggml_context *m_ctx = nullptr, *m_packedCtx = nullptr;
    ggml_backend_buffer *m_buffer = nullptr;       // plain tensors
    ggml_backend_buffer *m_packedBuffer = nullptr; // repacked 4-bit weights
    std::vector<std::string> m_exactFallback;
};

// One KV cache and the compute state for it. Not thread-safe: one user at a time.
//
// Attention runs over a window of the cache that ends at the next multiple of
// kvWindow after the batch (the rest masked), never over exactly the filled
// part. A token therefore sees the same attention length, and gets bit for bit
// the same keys, values and logits, whether it runs alone or in a batch, as
// long as the batch does not cross a window boundary. Drafted tokens verified
// in one pass then give exactly what one-token steps give.
//
// Every batch is also padded to a multiple of batchQuantum tokens (the
// padding stores nothing and its outputs are dropped), and so are the rows of
// the output layer: ggml's kernels take another route, with other rounding,
// for fewer rows, and a lone token must run the same route as a batch.
class InferenceSession {
public:
    static constexpr int kvWindow = 256;
    static constexpr int batchQuantum = 4;
    // First position of the next window after `position`.
    static int windowEnd(int position) { return (position / kvWindow + 1) * kvWindow; }

    // `quantum` other than batchQuantum is for measuring what the padding costs.
    InferenceSession(std::shared_ptr<const Qwen2Model> model, int contextSize, int threads,
                     int quantum = batchQuantum);
    ~InferenceSession();
    InferenceSession(const InferenceSession &) = delete;
    InferenceSession &operator=(const InferenceSession &) = delete;

    const Qwen2Model &model() const { return *m_model; }
    int contextSize() const { return m_contextSize; }
    // The threads of the next evaluations: 1 up to the count the session was made with.
    void setThreads(int threads);

    // Runs `count` tokens at positions [position, position + count), stores their
    // keys and values in the cache and writes the logits of the last `outputs`
    // of them to `logits` (outputs × vocab, row after row). Cache entries below
    // `position` must hold the tokens before; those above are ignored.
    // Returns false when `abort` became true during the computation (the cache
    // above `position` is then undefined).
    bool evaluate(const TokenId *tokens, int count, int position, int outputs, std::vector<float> &logits,
                  const std::atomic<bool> *abort = nullptr);

private:
    struct Impl;
    std::shared_ptr<const Qwen2Model> m_model;
    int m_contextSize;
    int m_quantum;
    int m_maxThreads;
    std::unique_ptr<Impl> m_impl;
};

} // namespace lm
