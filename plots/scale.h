// Axis helpers shared by the pictures.
#pragma once

#include <algorithm>
#include <cmath>

namespace tolvane {

// A step of 1, 2 or 5 times a power of ten giving about `n` ticks over `span`.
inline double nice_step(double span, int n) {
    const double raw = span / std::max(n, 1);
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0})
        if (m * p >= raw) return m * p;
    return 10.0 * p;
}

} // namespace tolvane
