// The 4-bit kernel on its own, on every code path this machine runs: against
// a plain double-precision product of the MLX weights, a token's bits alone
// against the same token in batches, and the paths against each other.

#include "Q4Paths.h"

#include <lm/Q4Kernel.h>
#include <lm/Quant.h>

#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace q4test {

Path enginePath();
#ifdef LM_Q4_X86_PATHS
Path avx2Path();
Path plainPath();
#endif

std::vector<Path> paths()
{
    std::vector<Path> out{enginePath()};
#ifdef LM_Q4_X86_PATHS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        out.push_back(avx2Path());
    out.push_back(plainPath());
#endif
    return out;
}

} // namespace q4test

namespace {

using q4test::Path;

// A random MLX matrix and its packed form.
struct Matrix {
    int64_t rows, cols;
    int groupSize;
    std::vector<uint32_t> words;               // rows × cols / 8
    std::vector<float> scales, biases;         // rows × groups, fp16 values
    std::vector<uint8_t> packed;

    Matrix(int64_t r, int64_t c, int g, std::mt19937 &rng) : rows(r), cols(c), groupSize(g)
    {
        const int64_t groups = cols / groupSize;
        words.resize(static_cast<size_t>(rows * cols / 8));
        for (auto &w : words)
            w = rng();
        std::normal_distribution<float> normal;
        for (int64_t i = 0; i < rows * groups; ++i) {
            // fp16 values, as the model files hold them; now and then a zero
            // scale (a constant group) or a zero bias.
            const float s = rng() % 17 == 0 ? 0.0f : std::abs(normal(rng)) * 0.02f;
            const float b = rng() % 13 == 0 ? 0.0f : normal(rng) * 0.1f;
            scales.push_back(ggml_fp16_to_fp32(ggml_fp32_to_fp16(s)));
            biases.push_back(ggml_fp16_to_fp32(ggml_fp32_to_fp16(b)));
        }
        packed.assign(lm::q4::packedBytes(rows, cols, groupSize), 0);
        std::vector<uint16_t> hs(static_cast<size_t>(groups)), hb(hs.size());
        for (int64_t r = 0; r < rows; ++r) {
            for (int64_t g = 0; g < groups; ++g) {
                hs[g] = ggml_fp32_to_fp16(scales[r * groups + g]);
                hb[g] = ggml_fp32_to_fp16(biases[r * groups + g]);
            }
            lm::q4::packRow(words.data() + r * cols / 8, hs.data(), hb.data(), cols, groupSize, r, packed.data());
        }
    }

    std::vector<float> row(int64_t r) const
    {
        std::vector<float> out(static_cast<size_t>(cols));
        const int64_t groups = cols / groupSize;
        lm::dequantizeRow(words.data() + r * cols / 8, scales.data() + r * groups, biases.data() + r * groups, cols,
                          groupSize, out.data());
        return out;
    }
};

// Tokens with the spread real activations have: mostly small, a few large.
std::vector<float> tokens(int64_t count, int64_t cols, std::mt19937 &rng)
{
    std::normal_distribution<float> normal;
    std::vector<float> x(static_cast<size_t>(count * cols));
    for (auto &v : x)
        v = rng() % 50 == 0 ? normal(rng) * 20 : normal(rng);
    return x;
}

std::vector<float> run(const Path &path, const Matrix &m, const std::vector<float> &x, int64_t count,
                       const float *bias = nullptr, const float *residual = nullptr, int bands = 1)
{
    return path.run({m.packed.data(), m.rows, m.cols, m.groupSize}, x.data(), count, bias, residual, bands);
}

TEST(Q4Kernel, MatchesThePlainProductOfTheMlxWeights)
{
    // Shapes: whole strips and a last strip of a few rows, groups of 32, 64
    // and 128, one group per row and many. Token counts around one pass and
    // past it (a pass takes up to maxPassTokens).
    struct Shape {
        int64_t rows, cols;
        int groupSize;
    } shapes[] = {{16, 64, 64}, {37, 128, 32}, {64, 896, 64}, {5, 256, 128}, {48, 4864, 64}};
    std::mt19937 rng(11);
    for (const Path &path : q4test::paths())
    for (const auto &shape : shapes)
        for (int count : {1, 3, 9, lm::q4::maxPassTokens, lm::q4::maxPassTokens + 1, 29}) {
            SCOPED_TRACE(std::to_string(shape.rows) + "x" + std::to_string(shape.cols) + "/" +
                         std::to_string(shape.groupSize) + ", " + std::to_string(count) + " tokens, " + path.name);
            const Matrix m(shape.rows, shape.cols, shape.groupSize, rng);
            const auto x = tokens(count, shape.cols, rng);
            std::vector<float> bias(static_cast<size_t>(shape.rows)), residual(static_cast<size_t>(count * shape.rows));
            for (auto &b : bias)
                b = static_cast<float>(rng() % 100) / 10 - 5;
            for (auto &r : residual)
                r = static_cast<float>(rng() % 100) / 10 - 5;
            const auto y = run(path, m, x, count, bias.data(), residual.data(), 3);
            const int64_t groups = shape.cols / shape.groupSize;
            for (int64_t r = 0; r < shape.rows; ++r) {
                const auto w = m.row(r);
                for (int t = 0; t < count; ++t) {
                    // Rounding x to 8 bits moves each value by at most half its
                    // step (the largest |x| / 127 of its group), so the result
                    // moves by at most Σ |w| · step / 2 beyond float rounding.
                    const float *xt = x.data() + t * shape.cols;
                    double want = 0, bound = 0;
                    for (int64_t g = 0; g < groups; ++g) {
                        double top = 0, size = 0;
                        for (int64_t k = g * shape.groupSize; k < (g + 1) * shape.groupSize; ++k) {
                            want += static_cast<double>(w[k]) * xt[k];
                            top = std::max(top, std::abs(static_cast<double>(xt[k])));
                            size += std::abs(static_cast<double>(w[k]));
                        }
                        bound += size * top / 127 / 2;
                    }
                    want += bias[r] + residual[t * shape.rows + r];
                    ASSERT_NEAR(y[t * shape.rows + r], want, 1.001 * bound + 1e-5 * (1 + std::abs(want)))
                        << "row " << r << ", token " << t;
                }
            }
        }
}

TEST(Q4Kernel, ATokenGetsTheSameBitsAloneOrInAnyBatchOrBand)
{
    // Drafting's exactness rests on this: each token's sums run in one order
    // whatever the tokens beside it, the pass sizes or the threads' bands.
    std::mt19937 rng(5);
    const Matrix m(83, 448, 64, rng);
    const int count = 2 * lm::q4::maxPassTokens + 3;
    const auto x = tokens(count, m.cols, rng);
    for (const Path &path : q4test::paths()) {
        SCOPED_TRACE(path.name);
        const auto batch = run(path, m, x, count, nullptr, nullptr, 4);
        for (int t = 0; t < count; ++t) {
            const std::vector<float> one(x.begin() + t * m.cols, x.begin() + (t + 1) * m.cols);
            const auto alone = run(path, m, one, 1);
            for (int64_t r = 0; r < m.rows; ++r)
                ASSERT_EQ(alone[r], batch[t * m.rows + r]) << "token " << t << ", row " << r;
        }
        for (int size = 2; size <= lm::q4::maxPassTokens; ++size) {
            const std::vector<float> part(x.begin(), x.begin() + size * m.cols);
            const auto some = run(path, m, part, size, nullptr, nullptr, 2);
            ASSERT_TRUE(std::equal(some.begin(), some.end(), batch.begin())) << size << " tokens";
        }
    }
}

TEST(Q4Kernel, EveryCodePathGivesTheSameBits)
{
    // The paths do the same float operations in the same order; only how
    // many lanes run at once differs. A model then answers alike on any CPU.
    std::mt19937 rng(13);
    const Matrix m(40, 320, 64, rng);
    const int count = 7;
    const auto x = tokens(count, m.cols, rng);
    std::vector<float> bias(static_cast<size_t>(m.rows), 0.25f);
    const auto all = q4test::paths();
    const auto want = run(all.front(), m, x, count, bias.data());
    for (const Path &path : all)
        EXPECT_EQ(run(path, m, x, count, bias.data()), want) << path.name << " against " << all.front().name;
}

TEST(Q4Kernel, PackedRowsReadBackAsTheMlxValues)
{
    std::mt19937 rng(9);
    for (int groupSize : {32, 64, 128}) {
        const Matrix m(21, 256, groupSize, rng);
        std::vector<float> got(static_cast<size_t>(m.cols));
        for (int64_t r = 0; r < m.rows; ++r) {
            lm::q4::unpackRow(m.packed.data(), r, m.cols, groupSize, got.data());
            EXPECT_EQ(got, m.row(r)) << "group size " << groupSize << ", row " << r;
        }
    }
}

} // namespace
