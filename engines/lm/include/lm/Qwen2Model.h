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

struct LoadOptions {
    // Every quantised weight as dequantised F32 instead of Q4_1: four times
    // the memory, for checking the computation without ggml's 8-bit rounding
    // of activations in the 4-bit products.
    bool exactWeights = false;
};

class Qwen2Model {
public:
    struct Layer {
        ggml_tensor *attnNorm = nullptr, *ffnNorm = nullptr;
        ggml_tensor *wq = nullptr, *wk = nullptr, *wv = nullptr, *wo = nullptr;
        ggml_tensor *bq = nullptr, *bk = nullptr, *bv = nullptr;
        ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr;
    };

    // Reads config.json and the weights (model.safetensors, or the shards that
    // model.safetensors.index.json names) of `folder`. Throws ModelLoadError.
    static std::shared_ptr<const Qwen2Model> load(const std::filesystem::path &folder, const LoadOptions &options = {});
    ~Qwen2Model();

    const Qwen2Config &config() const { return m_config; }
    // Tensors kept as exact dequantised F32 because their scales or biases do
    // not fit fp16 (normally none).
    const std::vector<std::string> &exactFallbackTensors() const { return m_exactFallback; }
    size_t weightBytes() const;

    ggml_tensor *embed = nullptr;
    ggml_tensor *outputNorm = nullptr;
    ggml_tensor *lmHead = nullptr; // the embedding when tied
    std::vector<Layer> layers;

private:
    Qwen2Model() = default;
    Qwen2Config m_config;
    ggml_context *m_ctx = nullptr;
    ggml_backend_buffer *m_buffer = nullptr;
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
class InferenceSession {
public:
    static constexpr int kvWindow = 256;
    // First position of the next window after `position`.
    static int windowEnd(int position) { return (position / kvWindow + 1) * kvWindow; }

    InferenceSession(std::shared_ptr<const Qwen2Model> model, int contextSize, int threads);
    ~InferenceSession();
    InferenceSession(const InferenceSession &) = delete;
    InferenceSession &operator=(const InferenceSession &) = delete;

    const Qwen2Model &model() const { return *m_model; }
    int contextSize() const { return m_contextSize; }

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
    std::unique_ptr<Impl> m_impl;
};

} // namespace lm
