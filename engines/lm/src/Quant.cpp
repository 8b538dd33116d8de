/*
 * Converts rows of packed 4-bit weights into ggml's Q4_1 or Q4_0 blocks or into plain floats. The
 * packed form holds eight values per uint32, lowest nibble first, with one scale and one bias per
 * group. The two block repackers walk a row 32 values at a time and take each block's group from
 * its first value.
 */
#include "lm/Quant.h"

#include <ggml.h>

namespace lm {

namespace {

// The 32 four-bit values starting at `first`, as Q4_0 and Q4_1 store them.
void packBlock(const uint32_t *packed, int64_t first, uint8_t *qs)
{
    // first must fall on a word boundary, and callers pass multiples of 32.
    const uint32_t *words = packed + first / 8; // four words = 32 values
    uint8_t values[32];
    for (int w = 0; w < 4; ++w)
        for (int k = 0; k < 8; ++k)
            values[w * 8 + k] = static_cast<uint8_t>((words[w] >> (4 * k)) & 0xF);
    // Byte j holds value j in its low nibble and value j + 16 in its high nibble.
    for (int j = 0; j < 16; ++j)
        qs[j] = static_cast<uint8_t>(values[j] | (values[j + 16] << 4));
}

} // namespace

bool exactInFp16(float value)
{
    // True only when the float survives a round trip through fp16 unchanged. For example, 0.1f
    // does not.
    return ggml_fp16_to_fp32(ggml_fp32_to_fp16(value)) == value;
}

void repackRowQ4_1(const uint32_t *packed, const float *scales, const float *biases, int64_t cols, int groupSize,
                   BlockQ4_1 *out)
{
    // Columns past the last whole 32 are not written.
    for (int64_t b = 0; b < cols / 32; ++b) {
        const int64_t first = b * 32;
        // Because groupSize is a multiple of 32, a block never straddles two groups. For example,
        // with groupSize 64, block 3 starts at 96 and takes group 1.
        const int64_t group = first / groupSize;
        BlockQ4_1 &block = out[b];
        block.d = ggml_fp32_to_fp16(scales[group]);
        block.m = ggml_fp32_to_fp16(biases[group]);
        packBlock(packed, first, block.qs);
    }
}


void repackRowQ4_0(const uint32_t *packed, const float *scales, int64_t cols, int groupSize, BlockQ4_0 *out)
{
    for (int64_t b = 0; b < cols / 32; ++b) {
        // Only the group's scale is stored here, and no bias is taken.
        out[b].d = ggml_fp32_to_fp16(scales[b * 32 / groupSize]);
        packBlock(packed, b * 32, out[b].qs);
    }
}

void dequantizeRow(const uint32_t *packed, const float *scales, const float *biases, int64_t cols, int groupSize,
                   float *out)
{
    for (int64_t i = 0; i < cols; ++i) {
        // Value i sits in word i / 8 at bit 4 * (i % 8). For example, i = 13 reads bits 20 to 23
        // of word 1.
        const uint32_t q = (packed[i / 8] >> (4 * (i % 8))) & 0xF;
        const int64_t g = i / groupSize;
        out[i] = scales[g] * static_cast<float>(q) + biases[g];
    }
}

} // namespace lm
