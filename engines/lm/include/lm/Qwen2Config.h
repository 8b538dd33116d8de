#pragma once

// Hyper-parameters of a Qwen2 model, read from the model folder's config.json.

#include <nlohmann/json.hpp>

#include <cstdint>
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

    int headDim() const { return hiddenSize / numHeads; }
    int kvDim() const { return headDim() * numKVHeads; }

    // Throws UnsupportedModelError for another architecture or quantisation,
    // ModelLoadError for missing or inconsistent values.
    static Qwen2Config fromJson(const nlohmann::json &config);
};

} // namespace lm
