#pragma once

// Hyper-parameters of a Qwen2 model, read from the model folder's config.json.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace lm {

struct Qwen2Config {
    int hiddenSize = 0;
    int numLayers = 0;
    int numHeads = 0;
    int numKVHeads = 0;
    int intermediateSize = 0;
    int vocabSize = 0;
    int maxPositionEmbeddings = 32768;
    float rmsNormEps = 1e-6f;
    float ropeTheta = 1000000.0f;
    bool tieWordEmbeddings = true;
    int groupSize = 64; // MLX affine quantisation
    int bits = 4;
    std::vector<int32_t> eosTokenIds; // from config.json, may be empty
    // From generation_config.json when the folder has one: the ids generation
    // stops at, which take the place of the fixed ChatML pair.
    std::optional<std::vector<int32_t>> generationEosTokenIds;

    int headDim() const { return hiddenSize / numHeads; }
    int kvDim() const { return headDim() * numKVHeads; }

    // Throws UnsupportedModelError for another architecture or quantisation,
    // ModelLoadError for missing or inconsistent values.
    static Qwen2Config fromJson(const nlohmann::json &config);

    // The "eos_token_id" of generation_config.json (one id or a list); nullopt
    // when the file names none. Throws ModelLoadError for ids that are not
    // token ids.
    static std::optional<std::vector<int32_t>> generationEosFromJson(const nlohmann::json &generationConfig);
};

} // namespace lm
