#include "lm/Q4Kernel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VNNI__)
#define LM_Q4_AVX512 1
#elif defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#define LM_Q4_AVX2 1
#endif

#if defined(LM_Q4_AVX512) || defined(LM_Q4_AVX2)
#include <immintrin.h>
// GCC 12 takes the undefined source of its own conversion intrinsics
// (_mm512_cvtph_ps, _mm512_cvtepi32_ps) for an uninitialised read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace lm::LM_Q4_NAMESPACE {

namespace {

// fp16 bits to float, exactly (every fp16 value is a float).
float halfToFloat(uint16_t h)
{
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
    const uint32_t exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
    uint32_t bits;
    if (exponent == 0x1F) {
        bits = sign | 0x7F800000u | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else {
        // Zero or subnormal: mantissa · 2^-24, exact in a float.
        float value = std::ldexp(static_cast<float>(mantissa), -24);
        std::memcpy(&bits, &value, 4);
        bits |= sign;
    }
    float out;
    std::memcpy(&out, &bits, 4);
    return out;
}

// The quantised tokens from t0 on: token r's four bytes of chunk c (values
// 4c..4c+3) at chunk(c)[4r]; its scale and sum of group g at scale(g)[r] and
// sum(g)[r].
struct Tokens {
    const int8_t *values;
    const float *scales, *sums;
    int64_t count;
    const int8_t *chunk(int64_t c) const { return values + c * count * 4; }
    const float *scale(int64_t g) const { return scales + g * count; }
    const float *sum(int64_t g) const { return sums + g * count; }
};

Tokens tokensFrom(const QuantizedInput &x, int64_t t0)
{
    return {x.values + t0 * 4, x.scales + t0, x.sums + t0, x.tokens};
}

// y = acc (+ bias) (+ residual), in that order, for the strip's rows below `rows`.
inline void store(const float *acc, int64_t row0, int64_t rows, int64_t t, const Output &out)
{
    const int64_t width = std::min<int64_t>(stripRows, rows - row0);
    float *y = out.y + t * out.yStride + row0;
    for (int64_t i = 0; i < width; ++i) {
        float v = acc[i];
        if (out.bias)
            v += out.bias[row0 + i];
        if (out.residual)
            v += out.residual[t * out.residualStride + row0 + i];
        y[i] = v;
    }
}

// Every path computes, lane by lane and in this order, for each group g:
//   acc = fma(s·d, dot, acc); acc = fma(b, Σx, acc)
// where dot is the exact integer dot q·x̂ of the group.
// GS: the group size when known at compile time (the common 64), else 0.

#if defined(LM_Q4_AVX512)

// acc += w (16 × 4 unsigned bytes) · the 4 signed bytes at x, repeated, with
// the repeat done by the load itself (GCC loads and broadcasts apart).
inline __m512i dotBroadcast(__m512i acc, __m512i w, const int8_t *x)
{
    __asm__("vpdpbusd %2%{1to16%}, %1, %0" : "+v"(acc) : "v"(w), "m"(*reinterpret_cast<const int32_t *>(x)));
    return acc;
}

template <int R, int GS>
void pass(const uint8_t *w, const QuantizedInput &x, int64_t t0, int64_t row0, int64_t rows, const Output &out)
{
    const int G = GS ? GS : x.groupSize;
    const int64_t groups = x.cols / G;
    const Tokens in = tokensFrom(x, t0);
    const __m512i low = _mm512_set1_epi8(0x0F);
    __m512 acc[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
        acc[r] = _mm512_setzero_ps();
    for (int64_t g = 0; g < groups; ++g) {
        // Few tokens: the low and high nibbles in two chains, so the additions
        // do not wait on each other; more tokens keep one chain each (registers).
        constexpr int chains = R <= 4 ? 2 : 1;
        __m512i dot[chains][R];
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r)
            for (int c = 0; c < chains; ++c)
                dot[c][r] = _mm512_setzero_si512();
        const int8_t *xl = in.chunk(g * G / 4), *xh = in.chunk(g * G / 4 + G / 8);
        for (int p = 0; p < G / 8; ++p, w += 64, xl += 4 * in.count, xh += 4 * in.count) {
            const __m512i v = _mm512_loadu_si512(w);
            const __m512i lo = _mm512_and_si512(v, low);
            const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), low);
#pragma GCC unroll 16
            for (int r = 0; r < R; ++r) {
                dot[0][r] = dotBroadcast(dot[0][r], lo, xl + 4 * r);
                dot[chains - 1][r] = dotBroadcast(dot[chains - 1][r], hi, xh + 4 * r);
            }
        }
        const __m512 s = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(w)));
        const __m512 b = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(w + 32)));
        w += 64;
        const float *d = in.scale(g), *sx = in.sum(g);
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const __m512i dr = chains == 2 ? _mm512_add_epi32(dot[0][r], dot[chains - 1][r]) : dot[0][r];
            acc[r] = _mm512_fmadd_ps(_mm512_mul_ps(s, _mm512_set1_ps(d[r])), _mm512_cvtepi32_ps(dr), acc[r]);
            acc[r] = _mm512_fmadd_ps(b, _mm512_set1_ps(sx[r]), acc[r]);
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        alignas(64) float lanes[stripRows];
        _mm512_store_ps(lanes, acc[r]);
        store(lanes, row0, rows, t0 + r, out);
    }
}

#elif defined(LM_Q4_AVX2)

int32_t load32(const int8_t *p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

template <int R, int GS>
void pass(const uint8_t *w, const QuantizedInput &x, int64_t t0, int64_t row0, int64_t rows, const Output &out)
{
    const int G = GS ? GS : x.groupSize;
    const int64_t groups = x.cols / G;
    const Tokens in = tokensFrom(x, t0);
    const __m256i low = _mm256_set1_epi8(0x0F);
    const __m256i ones = _mm256_set1_epi16(1);
    // [token][rows 0-7, 8-15]
    __m256 acc[R][2];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
        acc[r][0] = acc[r][1] = _mm256_setzero_ps();
    for (int64_t g = 0; g < groups; ++g) {
        __m256i dot[R][2];
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r)
            dot[r][0] = dot[r][1] = _mm256_setzero_si256();
        const int8_t *xl = in.chunk(g * G / 4), *xh = in.chunk(g * G / 4 + G / 8);
        for (int p = 0; p < G / 8; ++p, w += 64, xl += 4 * in.count, xh += 4 * in.count) {
            __m256i nibbles[2][2];
            for (int h = 0; h < 2; ++h) {
                const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(w + 32 * h));
                nibbles[0][h] = _mm256_and_si256(v, low);
                nibbles[1][h] = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
            }
#pragma GCC unroll 16
            for (int r = 0; r < R; ++r) {
                const __m256i xlr = _mm256_set1_epi32(load32(xl + 4 * r));
                const __m256i xhr = _mm256_set1_epi32(load32(xh + 4 * r));
                for (int h = 0; h < 2; ++h) {
                    // At most 2·15·127 per product pair and twice that per sum: no saturation.
                    const __m256i pairs = _mm256_add_epi16(_mm256_maddubs_epi16(nibbles[0][h], xlr),
                                                           _mm256_maddubs_epi16(nibbles[1][h], xhr));
                    dot[r][h] = _mm256_add_epi32(dot[r][h], _mm256_madd_epi16(pairs, ones));
                }
            }
        }
        __m256 s[2], b[2];
        for (int h = 0; h < 2; ++h) {
            s[h] = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w + 16 * h)));
            b[h] = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w + 32 + 16 * h)));
        }
        w += 64;
        const float *d = in.scale(g), *sx = in.sum(g);
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r)
            for (int h = 0; h < 2; ++h) {
                acc[r][h] = _mm256_fmadd_ps(_mm256_mul_ps(s[h], _mm256_set1_ps(d[r])), _mm256_cvtepi32_ps(dot[r][h]),
                                            acc[r][h]);
                acc[r][h] = _mm256_fmadd_ps(b[h], _mm256_set1_ps(sx[r]), acc[r][h]);
            }
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        float lanes[stripRows];
        _mm256_storeu_ps(lanes, acc[r][0]);
        _mm256_storeu_ps(lanes + 8, acc[r][1]);
        store(lanes, row0, rows, t0 + r, out);
    }
}

#else

template <int R, int GS>
void pass(const uint8_t *w, const QuantizedInput &x, int64_t t0, int64_t row0, int64_t rows, const Output &out)
{
    const int G = GS ? GS : x.groupSize;
    const int64_t groups = x.cols / G;
    const Tokens in = tokensFrom(x, t0);
    float acc[R][stripRows] = {};
    for (int64_t g = 0; g < groups; ++g) {
        int32_t dot[R][stripRows] = {};
        const int8_t *xl = in.chunk(g * G / 4), *xh = in.chunk(g * G / 4 + G / 8);
        for (int p = 0; p < G / 8; ++p, w += 64, xl += 4 * in.count, xh += 4 * in.count)
            for (int r = 0; r < R; ++r)
                for (int i = 0; i < stripRows; ++i)
                    for (int j = 0; j < 4; ++j) {
                        const int byte = w[4 * i + j];
                        dot[r][i] += (byte & 0xF) * xl[4 * r + j] + (byte >> 4) * xh[4 * r + j];
                    }
        float s[stripRows], b[stripRows];
        for (int i = 0; i < stripRows; ++i) {
            uint16_t h[2];
            std::memcpy(h, w + 2 * i, 2);
            std::memcpy(h + 1, w + 32 + 2 * i, 2);
            s[i] = halfToFloat(h[0]);
            b[i] = halfToFloat(h[1]);
        }
        w += 64;
        const float *d = in.scale(g), *sx = in.sum(g);
        for (int r = 0; r < R; ++r)
            for (int i = 0; i < stripRows; ++i) {
                acc[r][i] = std::fma(s[i] * d[r], static_cast<float>(dot[r][i]), acc[r][i]);
                acc[r][i] = std::fma(b[i], sx[r], acc[r][i]);
            }
    }
    for (int r = 0; r < R; ++r)
        store(acc[r], row0, rows, t0 + r, out);
}

#endif

using PassFn = void (*)(const uint8_t *, const QuantizedInput &, int64_t, int64_t, int64_t, const Output &);

template <int GS, int... R>
constexpr auto passTable(std::integer_sequence<int, R...>)
{
    return std::array<PassFn, sizeof...(R)>{&pass<R + 1, GS>...};
}
constexpr auto passes64 = passTable<64>(std::make_integer_sequence<int, maxPassTokens>{});
constexpr auto passesAny = passTable<0>(std::make_integer_sequence<int, maxPassTokens>{});

} // namespace

size_t groupBytes(int groupSize)
{
    return static_cast<size_t>(groupSize) * 8 + 4 * stripRows;
}

size_t stripBytes(int64_t cols, int groupSize)
{
    return static_cast<size_t>(cols / groupSize) * groupBytes(groupSize);
}

int64_t stripCount(int64_t rows)
{
    return (rows + stripRows - 1) / stripRows;
}

size_t packedBytes(int64_t rows, int64_t cols, int groupSize)
{
    return static_cast<size_t>(stripCount(rows)) * stripBytes(cols, groupSize);
}

void packRow(const uint32_t *words, const uint16_t *scales, const uint16_t *biases, int64_t cols, int groupSize,
             int64_t row, uint8_t *packed)
{
    const int G = groupSize, half = G / 2;
    const int i = static_cast<int>(row % stripRows);
    uint8_t *group = packed + (row / stripRows) * stripBytes(cols, G);
    auto value = [&](int64_t k) { return static_cast<uint8_t>((words[k / 8] >> (4 * (k % 8))) & 0xF); };
    for (int64_t g = 0; g < cols / G; ++g, group += groupBytes(G)) {
        const int64_t k0 = g * G;
        for (int p = 0; p < G / 8; ++p)
            for (int j = 0; j < 4; ++j)
                group[64 * p + 4 * i + j] =
                    static_cast<uint8_t>(value(k0 + 4 * p + j) | (value(k0 + half + 4 * p + j) << 4));
        uint8_t *tail = group + 8 * G;
        std::memcpy(tail + 2 * i, scales + g, 2);
        std::memcpy(tail + 32 + 2 * i, biases + g, 2);
    }
}

void unpackRow(const uint8_t *packed, int64_t row, int64_t cols, int groupSize, float *out)
{
    const int G = groupSize, half = G / 2;
    const int i = static_cast<int>(row % stripRows);
    const uint8_t *group = packed + (row / stripRows) * stripBytes(cols, G);
    for (int64_t g = 0; g < cols / G; ++g, group += groupBytes(G)) {
        const uint8_t *tail = group + 8 * G;
        uint16_t h[2];
        std::memcpy(h, tail + 2 * i, 2);
        std::memcpy(h + 1, tail + 32 + 2 * i, 2);
        const float s = halfToFloat(h[0]), b = halfToFloat(h[1]);
        float *o = out + g * G;
        for (int p = 0; p < G / 8; ++p)
            for (int j = 0; j < 4; ++j) {
                const uint8_t byte = group[64 * p + 4 * i + j];
                o[4 * p + j] = s * static_cast<float>(byte & 0xF) + b;
                o[half + 4 * p + j] = s * static_cast<float>(byte >> 4) + b;
            }
    }
}

size_t quantizedBytes(int64_t tokens, int64_t cols, int groupSize)
{
    // cols is a multiple of 32: the floats after the values stay aligned.
    return static_cast<size_t>(tokens * cols) + 2 * sizeof(float) * static_cast<size_t>(tokens * (cols / groupSize));
}

QuantizedInput quantizedInput(void *buffer, int64_t tokens, int64_t cols, int groupSize)
{
    QuantizedInput in;
    in.tokens = tokens;
    in.cols = cols;
    in.groupSize = groupSize;
    in.values = static_cast<int8_t *>(buffer);
    in.scales = reinterpret_cast<float *>(in.values + tokens * cols);
    in.sums = in.scales + tokens * (cols / groupSize);
    return in;
}

void quantize(const float *x, int64_t stride, const QuantizedInput &out, int64_t first, int64_t last)
{
    // Sixteen lanes side by side whatever the vector width, so the scales and
    // sums are the same bits on every code path.
    typedef float Lanes __attribute__((vector_size(64)));
    typedef int32_t IntLanes __attribute__((vector_size(64)));
    typedef int8_t ByteLanes __attribute__((vector_size(16)));
    constexpr int L = 16;
    const int64_t tokens = out.tokens, groupSize = out.groupSize;
    const IntLanes magnitude = IntLanes{} + 0x7FFFFFFF;
    // Adding and taking away 1.5·2^23 rounds a float below 2^22 to the nearest integer (ties to even).
    const Lanes round = Lanes{} + 12582912.0f;
    for (int64_t item = first; item < last; ++item) {
        // Group after group, so threads sharing the work write apart.
        const int64_t g = item / tokens, t = item % tokens;
        {
            const float *xg = x + t * stride + g * groupSize;
            Lanes top = {};
            for (int64_t j = 0; j < groupSize; j += L) {
                Lanes v;
                std::memcpy(&v, xg + j, sizeof v);
                const Lanes a = reinterpret_cast<Lanes>(reinterpret_cast<IntLanes>(v) & magnitude);
                top = top > a ? top : a;
            }
            // The largest |x| (any order gives the same maximum), halving the lanes.
            typedef float Half __attribute__((vector_size(32)));
            typedef float Quarter __attribute__((vector_size(16)));
            const Half h8a = __builtin_shufflevector(top, top, 0, 1, 2, 3, 4, 5, 6, 7);
            const Half h8b = __builtin_shufflevector(top, top, 8, 9, 10, 11, 12, 13, 14, 15);
            const Half h8 = h8a > h8b ? h8a : h8b;
            const Quarter q4a = __builtin_shufflevector(h8, h8, 0, 1, 2, 3), q4b = __builtin_shufflevector(h8, h8, 4, 5, 6, 7);
            const Quarter q4 = q4a > q4b ? q4a : q4b;
            const float amax = std::max(std::max(q4[0], q4[1]), std::max(q4[2], q4[3]));
            const float inverse = amax > 0 ? 127.0f / amax : 0.0f, d = amax / 127.0f;
            // Chunk c (values 4c..4c+3) of token t at 4·(c·tokens + t).
            int8_t *chunk = out.values + (g * groupSize / 4 * tokens + t) * 4;
            IntLanes counts = {};
            for (int64_t j = 0; j < groupSize; j += L, chunk += L * tokens) {
                Lanes v;
                std::memcpy(&v, xg + j, sizeof v);
                const Lanes r = (v * inverse + round) - round;
                const IntLanes n = __builtin_convertvector(r, IntLanes);
                counts += n;
                const ByteLanes bytes = __builtin_convertvector(n, ByteLanes);
                if (tokens == 1) {
                    std::memcpy(chunk, &bytes, sizeof bytes);
                } else {
                    for (int c = 0; c < L / 4; ++c)
                        std::memcpy(chunk + 4 * c * tokens, reinterpret_cast<const char *>(&bytes) + 4 * c, 4);
                }
            }
            // Integers: any order gives the same sum.
            typedef int32_t IntHalf __attribute__((vector_size(32)));
            typedef int32_t IntQuarter __attribute__((vector_size(16)));
            const IntHalf c8 = __builtin_shufflevector(counts, counts, 0, 1, 2, 3, 4, 5, 6, 7) +
                               __builtin_shufflevector(counts, counts, 8, 9, 10, 11, 12, 13, 14, 15);
            const IntQuarter c4 = __builtin_shufflevector(c8, c8, 0, 1, 2, 3) + __builtin_shufflevector(c8, c8, 4, 5, 6, 7);
            const int32_t count = c4[0] + c4[1] + c4[2] + c4[3];
            out.scales[static_cast<size_t>(g * tokens + t)] = d;
            // The sum of the rounded values: the bias then meets the same x as
            // the scale does, and the rounding errs by Σ w·e with the weights
            // w = s·q + b (centred) rather than s·q (all of one sign): a third
            // of the error on the tests' model.
            out.sums[static_cast<size_t>(g * tokens + t)] = static_cast<float>(count) * d;
        }
    }
}

void multiply(const uint8_t *packed, int64_t rows, const QuantizedInput &x, int64_t firstStrip, int64_t lastStrip,
              const Output &out)
{
    const size_t bytes = stripBytes(x.cols, x.groupSize);
    // Even passes: 13 tokens run as 7 + 6, not 12 + 1.
    const int64_t count = (x.tokens + maxPassTokens - 1) / maxPassTokens;
    const int64_t size = count ? (x.tokens + count - 1) / count : 0;
    for (int64_t s = firstStrip; s < lastStrip; ++s) {
        const uint8_t *w = packed + s * bytes;
        for (int64_t t0 = 0; t0 < x.tokens; t0 += size) {
            const int64_t r = std::min(size, x.tokens - t0);
            (x.groupSize == 64 ? passes64 : passesAny)[static_cast<size_t>(r - 1)](w, x, t0, s * stripRows, rows, out);
        }
    }
}

const char *kernelPath()
{
#if defined(LM_Q4_AVX512)
    return "AVX-512 VNNI";
#elif defined(LM_Q4_AVX2)
    return "AVX2";
#else
    return "plain";
#endif
}

} // namespace lm::LM_Q4_NAMESPACE
