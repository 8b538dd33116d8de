// One code path of the 4-bit kernel behind a plain function (see Q4Paths.h).

#include "Q4Paths.h"

#include <lm/Q4Kernel.h>

#include <cmath>

namespace q4test {

namespace {

// Quantizes the input in three shares and multiplies in bands of strips, as threads split the
// work, so tests see whether splitting changes any bit.
std::vector<float> run(const Product &m, const float *x, int64_t count, const float *bias, const float *residual,
                       int bands)
{
    namespace q4 = lm::LM_Q4_NAMESPACE;
    // The byte count rounded down to floats, plus one float to cover any remainder.
    std::vector<float> buffer(q4::quantizedBytes(count, m.cols, m.groupSize) / sizeof(float) + 1);
    const q4::QuantizedInput input = q4::quantizedInput(buffer.data(), count, m.cols, m.groupSize);
    // In three shares, as threads take it.
    const int64_t items = input.groupCount();
    for (int share = 0; share < 3; ++share)
        q4::quantize(x, m.cols, input, items * share / 3, items * (share + 1) / 3);
    // NaN-filled so any output a band fails to write shows up.
    std::vector<float> y(static_cast<size_t>(count * m.rows), NAN);
    q4::Output out;
    out.y = y.data();
    out.yStride = m.rows;
    out.bias = bias;
    out.residual = residual;
    out.residualStride = m.rows;
    const int64_t strips = q4::stripCount(m.rows);
    // Contiguous bands: 10 strips in 3 bands gives [0,3), [3,6), [6,10).
    for (int b = 0; b < bands; ++b)
        q4::multiply(m.packed, m.rows, input, strips * b / bands, strips * (b + 1) / bands, out);
    return y;
}

} // namespace

Path LM_Q4_PATH()
{
    return {lm::LM_Q4_NAMESPACE::kernelPath(), &run};
}

} // namespace q4test
