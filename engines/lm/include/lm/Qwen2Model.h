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
    // MLX's own form, laid out for our 4-bit kernel (lm/Q4Kernel.h): q kept
    // unsigned, s and b in fp16, no correction pass.
    affine4,
    // ggml's Q4_1: blocks of 32 with d = s and m = b.
    q4_1,
    // Dequantised F32: four times the memory, for checking the computation
    // without ggml's 8-bit rounding of activations in the 4-bit products.
    exact,
};

struct LoadOptions {
    WeightLayout layout = WeightLayout::affine4;
};

class Qwen2Model {
public:
    // A quantised linear map: y = weight·x.
    struct Linear {
        ggml_tensor *weight = nullptr;
        // The output rows when the weight is in our kernel's layout (its
        // tensor then holds raw bytes, a strip of 16 rows per row); else 0.
        int64_t kernelRows = 0;
    };
    struct Layer {
        ggml_tensor *attnNorm = nullptr, *ffnNorm = nullptr;
        // q, k and v stacked into one map (rows q, then k, then v) with their
        // biases, and gate and up (rows gate, then up), where their weights
        // have one type; otherwise each map on its own.
        Linear qkv, gateUp;
        ggml_tensor *bqkv = nullptr;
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
    // Tensors kept as exact dequantised F32 because their scales or biases
    // do not fit fp16 (normally none).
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
    WeightLayout m_layout = WeightLayout::affine4;
    ggml_context *m_ctx = nullptr;
    ggml_backend_buffer *m_buffer = nullptr;
    std::vector<std::string> m_exactFallback;
};

// One KV cache and the compute state for it. Not thread-safe: one user at a time.
//
// A token's keys, values and logits are the same bits whether it runs alone
// or in a batch of any size, so drafted tokens verified in one pass give
// exactly what one-token steps give, at about the cost of one step:
// - the 4-bit products run on our own kernel, which sums each output of each
//   token in one order whatever the batch, and adds the biases and residuals
//   in the same pass (weights in ggml's types run one token per slice, see
//   perToken);
// - attention runs through ggml's flash attention on its row-by-row path, one
//   query at a time over the unmasked keys only, so neither the batch nor the
//   length of the cache it looks at changes a row's sum. The values are
//   cached in F32 for that: ggml's tiled and split-key routes, which sum
//   otherwise, need keys and values of one type.
class InferenceSession {
public:
    // For measuring what a part of the computation costs.
    struct Options {
        // false: values cached in F16, so ggml takes its batch routes for
        // attention (tiles, split keys); a token's bits then depend on its batch.
        bool batchInvariant = true;
    };
    InferenceSession(std::shared_ptr<const Qwen2Model> model, int contextSize, int threads, Options options);
    InferenceSession(std::shared_ptr<const Qwen2Model> model, int contextSize, int threads)
        : InferenceSession(std::move(model), contextSize, threads, Options{})
    {
    }
    ~InferenceSession();
    InferenceSession(const InferenceSession &) = delete;
    InferenceSession &operator=(const InferenceSession &) = delete;

    const Qwen2Model &model() const { return *m_model; }
    int contextSize() const { return m_contextSize; }
    // The threads of the next evaluations: 1 up to the count the session was made with.
    void setThreads(int threads);

    // Runs `count` tokens at positions [position, position + count), stores their
    // keys and values in the cache and writes the logits of the last `outputs`
    // of them to `logits` (outputs × vocab, row after row; with no outputs the
    // step only fills the cache and skips what only the logits need, the
    // output layer above all). Cache entries below
    // `position` must hold the tokens before; those above are ignored.
    // Returns false when `abort` became true during the computation (the cache
    // above `position` and `logits` are then undefined).
    bool evaluate(const TokenId *tokens, int count, int position, int outputs, std::vector<float> &logits,
                  const std::atomic<bool> *abort = nullptr);

private:
    struct Impl;
    std::shared_ptr<const Qwen2Model> m_model;
    int m_contextSize;
    int m_maxThreads;
    Options m_options;
    std::unique_ptr<Impl> m_impl;
};

} // namespace lm
