#pragma once

// The 4-bit kernel's code paths this machine can run: the one the engine is
// built with and, on x86, AVX2 and plain C++ built beside it under other
// names (Q4Path.cpp, compiled once per path).

#include <cstdint>
#include <vector>

namespace q4test {

struct Product {
    const uint8_t *packed;
    int64_t rows, cols;
    int groupSize;
};

// y (count × rows) = W·x (+ bias) (+ residual), the strips split into `bands`
// as threads split them.
using Runner = std::vector<float> (*)(const Product &m, const float *x, int64_t count, const float *bias,
                                      const float *residual, int bands);

struct Path {
    const char *name;
    Runner run;
};

std::vector<Path> paths();

} // namespace q4test
