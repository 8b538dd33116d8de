/*
 * Builds a Qwen2Config from parsed config.json. A malformed or out-of-range field throws
 * ModelLoadError. A model this code cannot run throws UnsupportedModelError: another model_type,
 * any rope_scaling, weights that are not 4-bit, or a group size that is not a multiple of 32.
 * Required sizes go through positiveInt, and optional fields keep the struct's defaults when
 * absent. Cross-field divisibility checks run last, once every divisor is known to be positive.
 * generationEosFromJson separately reads generation_config.json's end-of-sequence ids, which the
 * loader stores beside those from config.json.
 */
#include "lm/Qwen2Config.h"

#include "lm/Errors.h"

#include <cstdint>
#include <string>

namespace lm {

namespace {

// Reads key as an integer in 1..limit and narrows to int only after the range check, so a value
// such as 2^40 throws instead of wrapping. A float such as 4096.0 counts as not an integer.
int positiveInt(const nlohmann::json &config, const char *key, int64_t limit)
{
    auto it = config.find(key);
    if (it == config.end() || !it->is_number_integer())
        throw ModelLoadError(std::string("config.json: \"") + key + "\" is missing or not an integer");
    const int64_t v = it->get<int64_t>();
    if (v <= 0 || v > limit)
        throw ModelLoadError(std::string("config.json: \"") + key + "\" = " + std::to_string(v) +
                             " is out of range");
    return static_cast<int>(v);
}

} // namespace

Qwen2Config Qwen2Config::fromJson(const nlohmann::json &config)
{
    if (!config.is_object())
        throw ModelLoadError("config.json: not a JSON object");
    // model_type is checked first, so a folder that is not qwen2 reports UnsupportedModelError
    // even when its other fields are malformed.
    auto type = config.find("model_type");
    if (type == config.end() || !type->is_string())
        throw ModelLoadError("config.json: \"model_type\" is missing");
    if (type->get<std::string>() != "qwen2")
        throw UnsupportedModelError("model_type \"" + type->get<std::string>() + "\" (only \"qwen2\" runs here)");

    Qwen2Config c;
    c.hiddenSize = positiveInt(config, "hidden_size", 1 << 16);
    c.numLayers = positiveInt(config, "num_hidden_layers", 1024);
    c.numHeads = positiveInt(config, "num_attention_heads", 1024);
    // When num_key_value_heads is absent, there is one key-value head per query head. When
    // present, it must still pass the same range check.
    c.numKVHeads = config.contains("num_key_value_heads") ? positiveInt(config, "num_key_value_heads", 1024)
                                                           : c.numHeads;
    c.intermediateSize = positiveInt(config, "intermediate_size", 1 << 18);
    c.vocabSize = positiveInt(config, "vocab_size", 1 << 24);
    if (config.contains("max_position_embeddings"))
        c.maxPositionEmbeddings = positiveInt(config, "max_position_embeddings", 1 << 24);
    // Zero, negatives and non-numbers are refused, while an integer such as 1 is accepted as a
    // number.
    if (auto it = config.find("rms_norm_eps"); it != config.end()) {
        if (!it->is_number() || it->get<double>() <= 0)
            throw ModelLoadError("config.json: \"rms_norm_eps\" must be a positive number");
        c.rmsNormEps = it->get<float>();
    }
    // An integer such as 10000 passes is_number and is read as a float.
    if (auto it = config.find("rope_theta"); it != config.end()) {
        if (!it->is_number() || it->get<double>() <= 0)
            throw ModelLoadError("config.json: \"rope_theta\" must be a positive number");
        c.ropeTheta = it->get<float>();
    }
    // An explicit null counts as absent, and any other value, even an empty object, is refused.
    if (auto it = config.find("rope_scaling"); it != config.end() && !it->is_null())
        throw UnsupportedModelError("rope_scaling is not supported");
    if (auto it = config.find("tie_word_embeddings"); it != config.end()) {
        if (!it->is_boolean())
            throw ModelLoadError("config.json: \"tie_word_embeddings\" must be true or false");
        c.tieWordEmbeddings = it->get<bool>();
    }
    // Unlike generationEosFromJson, entries that are not integers are skipped rather than refused,
    // and a string value leaves the list empty.
    if (auto it = config.find("eos_token_id"); it != config.end()) {
        if (it->is_number_integer())
            c.eosTokenIds.push_back(it->get<int32_t>());
        else if (it->is_array())
            for (const auto &v : *it)
                if (v.is_number_integer())
                    c.eosTokenIds.push_back(v.get<int32_t>());
    }

    auto q = config.find("quantization");
    if (q == config.end() || !q->is_object())
        throw UnsupportedModelError("weights without a \"quantization\" block (only MLX 4-bit models run here)");
    auto gs = q->find("group_size");
    auto bits = q->find("bits");
    if (gs == q->end() || !gs->is_number_integer() || bits == q->end() || !bits->is_number_integer())
        throw ModelLoadError("config.json: \"quantization\" needs integer group_size and bits");
    c.groupSize = gs->get<int>();
    c.bits = bits->get<int>();
    if (c.bits != 4)
        throw UnsupportedModelError(std::to_string(c.bits) + "-bit weights (only 4-bit runs here)");
    // The repackers work in 32-value blocks inside one group. For example, 64 passes and 48 is
    // refused.
    if (c.groupSize <= 0 || c.groupSize % 32 != 0)
        throw UnsupportedModelError("quantisation group size " + std::to_string(c.groupSize) +
                                    " (must be a multiple of 32)");

    // These run after every field is read, so each divisor is already known to be positive.
    if (c.hiddenSize % c.numHeads != 0)
        throw ModelLoadError("config.json: hidden_size is not a multiple of num_attention_heads");
    if (c.numHeads % c.numKVHeads != 0)
        throw ModelLoadError("config.json: num_attention_heads is not a multiple of num_key_value_heads");
    if (c.headDim() % 2 != 0)
        throw ModelLoadError("config.json: the head size must be even for rotary embeddings");
    // Every matrix row then splits into whole groups. For example, hidden size 896 with group size
    // 64 gives 14 groups.
    if (c.hiddenSize % c.groupSize != 0 || c.intermediateSize % c.groupSize != 0)
        throw ModelLoadError("config.json: hidden_size and intermediate_size must be multiples of the group size");
    return c;
}

// Returns nullopt when the key is absent, null or an empty array, so the caller can tell no list
// from a list. Any entry that is not an integer in 0..INT32_MAX throws.
std::optional<std::vector<int32_t>> Qwen2Config::generationEosFromJson(const nlohmann::json &generationConfig)
{
    if (!generationConfig.is_object())
        throw ModelLoadError("generation_config.json: not a JSON object");
    auto it = generationConfig.find("eos_token_id");
    if (it == generationConfig.end() || it->is_null())
        return std::nullopt;
    const auto one = [](const nlohmann::json &v) {
        // The range is checked on int64 before narrowing, so 2^31 throws instead of wrapping to a
        // negative id.
        if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > INT32_MAX)
            throw ModelLoadError("generation_config.json: \"eos_token_id\" holds " + v.dump() + ", not a token id");
        return v.get<int32_t>();
    };
    std::vector<int32_t> ids;
    if (it->is_array()) {
        for (const auto &v : *it)
            ids.push_back(one(v));
    } else {
        ids.push_back(one(*it));
    }
    // An empty array is treated like an absent key.
    if (ids.empty())
        return std::nullopt;
    return ids;
}

} // namespace lm
