#pragma once

// MLX affine 4-bit weights and their lossless repack into ggml's Q4_1.
//
// MLX: each uint32 holds 8 four-bit values, lowest bits first; every group of
// `groupSize` values along a row shares a scale and a bias: w = scale·q + bias.
// Q4_1: blocks of 32 values {fp16 d, fp16 m, 16 bytes}; byte j holds value j in
// its low nibble and value j+16 in its high nibble; w = d·q + m. A group of 64
// becomes two blocks with the same d and m, so the repack is exact whenever the
// scale and bias are exact in fp16.

#include <cstdint>

namespace lm {

struct BlockQ4_1 {
    uint16_t d;
    uint16_t m;
    uint8_t qs[16];
};
static_assert(sizeof(BlockQ4_1) == 20);

// Q4_0: blocks of 32 values {fp16 d, 16 bytes}, w = d·(q − 8), nibbles laid
// out as in Q4_1. With d = scale it holds the values less 8·scale + bias per
// group: what the benchmark gives llama.cpp (which has no form for MLX's).
struct BlockQ4_0 {
    uint16_t d;
    uint8_t qs[16];
};
static_assert(sizeof(BlockQ4_0) == 18);

// True when `value` survives fp32 → fp16 → fp32 unchanged (NaN never does).
bool exactInFp16(float value);

// One row of `cols` values (a multiple of 32 and of groupSize).
// `packed` holds cols/8 words, `scales` and `biases` cols/groupSize values.
void repackRowQ4_1(const uint32_t *packed, const float *scales, const float *biases, int64_t cols, int groupSize,
                   BlockQ4_1 *out);
void repackRowQ4_0(const uint32_t *packed, const float *scales, int64_t cols, int groupSize, BlockQ4_0 *out);
void dequantizeRow(const uint32_t *packed, const float *scales, const float *biases, int64_t cols, int groupSize,
                   float *out);

} // namespace lm
