#pragma once

// Our own 4-bit product on MLX's form, w = s·q + b per group of the row, with
// q in 0..15 kept unsigned and s, b kept as their exact fp16 values.
//
// Layout: the rows in strips of 16 (the last strip padded with zero rows);
// each strip holds its groups one after the other, and each group is
//   groupSize / 8 vectors of 64 bytes: vector p holds, for row r (0..15) at
//   bytes 4r..4r+3, the values k = 4p..4p+3 of the group in the low nibbles
//   and k = groupSize/2 + 4p.. in the high nibbles;
//   then the 16 rows' scales, then their biases (fp16 bits).
// A vector is what one vpdpbusd takes: 16 rows × 4 bytes.
//
// The input x is quantised to 8 bits per group (x ≈ d·x̂, one scale d per
// group and token), and
//   y_t = Σ_g s_g·(d_tg·(q_g·x̂_tg)) + b_g·(d_tg·Σ_{k∈g} x̂_tk)
// where the integer dots are exact. Each output of each token is summed in
// the same float order whatever the number of tokens in the pass, the strip,
// the band or the code path (AVX-512 VNNI, AVX2 or plain C++, chosen when
// this file is compiled): a token gets the same bits alone or in any batch.

#include <cstddef>
#include <cstdint>
#include <vector>

// The tests build the other code paths of this machine under other names.
#ifndef LM_Q4_NAMESPACE
#define LM_Q4_NAMESPACE q4
#endif

namespace lm::LM_Q4_NAMESPACE {

constexpr int stripRows = 16;
// The most tokens one pass of the kernel takes; more run in several passes.
constexpr int maxPassTokens = 12;

size_t groupBytes(int groupSize);
size_t stripBytes(int64_t cols, int groupSize);
int64_t stripCount(int64_t rows);
size_t packedBytes(int64_t rows, int64_t cols, int groupSize);

// Writes row `row` of a packed matrix from MLX's packed words (cols / 8 words,
// eight values each, lowest bits first) and the row's fp16 scales and biases
// (cols / groupSize each). Rows never written read as zero only if the
// buffer was zeroed.
void packRow(const uint32_t *words, const uint16_t *scales, const uint16_t *biases, int64_t cols, int groupSize,
             int64_t row, uint8_t *packed);
// Row `row` of a packed matrix as floats: s·q + b.
void unpackRow(const uint8_t *packed, int64_t row, int64_t cols, int groupSize, float *out);

// Tokens quantised for the kernel, in a buffer of quantizedBytes(): the
// values interleaved so a pass over several tokens finds them side by side
// (token t's values 4c..4c+3 at values[4·(c·tokens + t)]), then per group g
// and token t the scale d and the sum d·Σx̂ at [g·tokens + t].
struct QuantizedInput {
    int64_t tokens = 0, cols = 0;
    int groupSize = 0;
    int8_t *values = nullptr;
    float *scales = nullptr, *sums = nullptr;
    int64_t groupCount() const { return tokens * (cols / groupSize); }
};
size_t quantizedBytes(int64_t tokens, int64_t cols, int groupSize);
// A view of `buffer` (quantizedBytes() long, aligned for floats).
QuantizedInput quantizedInput(void *buffer, int64_t tokens, int64_t cols, int groupSize);
// Quantises groups [first, last) of the tokens, counted group after group
// (group g of token t is g·tokens + t), so threads can share the work and
// write apart. Token t is x + t·stride (floats).
void quantize(const float *x, int64_t stride, const QuantizedInput &out, int64_t first, int64_t last);

// Output rows of strips [firstStrip, lastStrip) (only those below `rows`) for
// every token of `x`: y[t·yStride + r] = W·x_t (+ bias[r]) (+ residual[t·residualStride + r]).
struct Output {
    float *y = nullptr;
    int64_t yStride = 0;
    const float *bias = nullptr;
    const float *residual = nullptr;
    int64_t residualStride = 0;
};
void multiply(const uint8_t *packed, int64_t rows, const QuantizedInput &x, int64_t firstStrip, int64_t lastStrip,
              const Output &out);

// Which code path this build runs: "AVX-512 VNNI", "AVX2" or "plain".
const char *kernelPath();

} // namespace lm::LM_Q4_NAMESPACE
