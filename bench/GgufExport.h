/*
 * Turns an MLX 4-bit safetensors model folder into a qwen2 GGUF file for llama.cpp. floatsOf
 * widens F32, BF16 or F16 tensors to float. exportQ4_0Gguf reads config.json for the metadata,
 * repacks each quantized weight row by row into Q4_0 blocks, and copies norms and biases as F32.
 * The ggml context holds only tensor headers, whose data pointers lead into buffers kept in `data`
 * until gguf_write_to_file has run.
 */
#pragma once

// The benchmark models written as GGUF for llama.cpp (bench/llama): the same
// 4-bit codes and scales as ggml's Q4_0 (w = s·(q − 8), the MLX weight less
// 8s + b per group, which Q4_0 has no room for: the same bytes and work, not
// the same values), and the norms and biases as F32.

#include <lm/Quant.h>
#include <lm/Safetensors.h>

#include <ggml.h>
#include <gguf.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

inline std::vector<float> floatsOf(const lm::TensorView &t)
{
    std::vector<float> out(static_cast<size_t>(t.elementCount()));
    for (size_t i = 0; i < out.size(); ++i) {
        if (t.dtype == lm::DType::F32) {
            std::memcpy(&out[i], t.data + 4 * i, 4);
        } else if (t.dtype == lm::DType::BF16) {
            uint16_t b;
            std::memcpy(&b, t.data + 2 * i, 2);
            // BF16 is the top half of an F32, so shifting left by 16 rebuilds the float: 0x3F80
            // becomes 0x3F800000, which is 1.0f.
            const uint32_t bits = static_cast<uint32_t>(b) << 16;
            std::memcpy(&out[i], &bits, 4);
        } else if (t.dtype == lm::DType::F16) {
            ggml_fp16_t h;
            std::memcpy(&h, t.data + 2 * i, 2);
            out[i] = ggml_fp16_to_fp32(h);
        } else {
            throw std::runtime_error(t.name + ": unexpected dtype");
        }
    }
    return out;
}

// Writes `folder`/model-q4_0.gguf (when it is missing or older than the
// weights) and returns its path.
inline std::filesystem::path exportQ4_0Gguf(const std::filesystem::path &folder)
{
    const auto weights = folder / "model.safetensors";
    const auto out = folder / "model-q4_0.gguf";
    // Only a finished write is renamed to `out`, so its presence with a timestamp no older than
    // the weights means a complete, current file.
    if (std::filesystem::exists(out) &&
        std::filesystem::last_write_time(out) >= std::filesystem::last_write_time(weights))
        return out;
    const auto config = nlohmann::json::parse(std::ifstream(folder / "config.json"));
    const auto file = lm::SafetensorsFile::open(weights);
    const int h = config["hidden_size"], layers = config["num_hidden_layers"];
    // The group size falls back to 64 when "quantization" or its "group_size" is absent.
    const int groupSize = config.contains("quantization") ? config["quantization"].value("group_size", 64) : 64;

    // The third field requests no allocation, so the context stores headers only, with room for
    // 512. Each layer adds twelve tensors, and the top level adds up to three.
    ggml_init_params params{ggml_tensor_overhead() * 512, nullptr, true};
    ggml_context *ctx = ggml_init(params);
    gguf_context *g = gguf_init_empty();
    std::vector<std::vector<uint8_t>> data;
    // Moving an inner vector into `data` keeps its heap block, so `t->data` stays valid even when
    // the outer vector reallocates.
    auto add = [&](const std::string &name, ggml_type type, int64_t cols, int64_t rows, std::vector<uint8_t> bytes) {
        // A one-row tensor is written as 1-D; ggml's first dimension is `cols`.
        ggml_tensor *t = rows == 1 ? ggml_new_tensor_1d(ctx, type, cols) : ggml_new_tensor_2d(ctx, type, cols, rows);
        ggml_set_name(t, name.c_str());
        data.push_back(std::move(bytes));
        t->data = data.back().data();
        gguf_add_tensor(g, t);
    };
    auto plain = [&](const std::string &from, const std::string &to) {
        // The source tensor must exist, because `find`'s result is dereferenced unchecked.
        const auto values = floatsOf(*file->find(from));
        std::vector<uint8_t> bytes(values.size() * 4);
        std::memcpy(bytes.data(), values.data(), bytes.size());
        add(to, GGML_TYPE_F32, static_cast<int64_t>(values.size()), 1, std::move(bytes));
    };
    auto quant = [&](const std::string &from, const std::string &to) {
        const lm::TensorView *w = file->find(from + ".weight");
        // When a weight is absent, for example a model with no separate lm_head, the tensor is
        // simply left out of the file.
        if (!w)
            return false;
        // Each uint32 word packs eight 4-bit codes. A shape of [896, 112] therefore gives 896
        // columns, or 28 Q4_0 blocks of 32 per row.
        const int64_t rows = w->shape[0], cols = w->shape[1] * 8;
        const auto scales = floatsOf(*file->find(from + ".scales"));
        std::vector<uint8_t> bytes(static_cast<size_t>(rows * cols / 32) * sizeof(lm::BlockQ4_0));
        std::vector<uint32_t> words(static_cast<size_t>(cols / 8));
        for (int64_t r = 0; r < rows; ++r) {
            // Row r's words start at byte r·words·4. Its scales start at r·(cols/groupSize), which
            // is 14 per row for 896 columns in groups of 64. Its output blocks start at
            // r·(cols/32).
            std::memcpy(words.data(), w->data + r * words.size() * 4, words.size() * 4);
            lm::repackRowQ4_0(words.data(), scales.data() + r * (cols / groupSize), cols, groupSize,
                              reinterpret_cast<lm::BlockQ4_0 *>(bytes.data()) + r * (cols / 32));
        }
        add(to, GGML_TYPE_Q4_0, cols, rows, std::move(bytes));
        return true;
    };

    gguf_set_val_str(g, "general.architecture", "qwen2");
    gguf_set_val_str(g, "general.name", folder.filename().c_str());
    gguf_set_val_u32(g, "qwen2.context_length", config.value("max_position_embeddings", 32768));
    gguf_set_val_u32(g, "qwen2.embedding_length", h);
    gguf_set_val_u32(g, "qwen2.block_count", layers);
    gguf_set_val_u32(g, "qwen2.feed_forward_length", config["intermediate_size"].get<uint32_t>());
    gguf_set_val_u32(g, "qwen2.attention.head_count", config["num_attention_heads"].get<uint32_t>());
    gguf_set_val_u32(g, "qwen2.attention.head_count_kv", config["num_key_value_heads"].get<uint32_t>());
    gguf_set_val_f32(g, "qwen2.rope.freq_base", config.value("rope_theta", 1000000.0f));
    gguf_set_val_f32(g, "qwen2.attention.layer_norm_rms_epsilon", config.value("rms_norm_eps", 1e-6f));
    gguf_set_val_u32(g, "qwen2.vocab_size", config["vocab_size"].get<uint32_t>());
    gguf_set_val_u32(g, "general.file_type", 2); // mostly Q4_0
    gguf_set_val_str(g, "tokenizer.ggml.model", "none");

    quant("model.embed_tokens", "token_embd.weight");
    plain("model.norm.weight", "output_norm.weight");
    quant("lm_head", "output.weight");
    for (int i = 0; i < layers; ++i) {
        const std::string p = "model.layers." + std::to_string(i) + ".", b = "blk." + std::to_string(i) + ".";
        plain(p + "input_layernorm.weight", b + "attn_norm.weight");
        plain(p + "post_attention_layernorm.weight", b + "ffn_norm.weight");
        // Qwen2's q, k and v projections carry biases, while o_proj has none.
        for (auto [from, to] : {std::pair{"q", "attn_q"}, {"k", "attn_k"}, {"v", "attn_v"}}) {
            quant(p + "self_attn." + from + "_proj", b + to + ".weight");
            plain(p + "self_attn." + from + "_proj.bias", b + to + ".bias");
        }
        quant(p + "self_attn.o_proj", b + "attn_output.weight");
        quant(p + "mlp.gate_proj", b + "ffn_gate.weight");
        quant(p + "mlp.up_proj", b + "ffn_up.weight");
        quant(p + "mlp.down_proj", b + "ffn_down.weight");
    }
    // Writing to ".part" and renaming means an interrupted write never leaves a file that the
    // timestamp check would accept. Both contexts are freed before the throw.
    const auto partial = out.string() + ".part";
    const bool written = gguf_write_to_file(g, partial.c_str(), false);
    gguf_free(g);
    ggml_free(ctx);
    if (!written)
        throw std::runtime_error("cannot write " + partial);
    std::filesystem::rename(partial, out);
    return out;
}

} // namespace bench
