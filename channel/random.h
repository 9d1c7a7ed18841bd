// Portable random numbers for the channel: the same sequence on every platform for a seed.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>

namespace tolvane::ch {

class Random {
  public:
    explicit Random(uint64_t seed) : g_(seed) {}
    // Uniform in (0, 1), from 53 random bits.
    double uniform() { return (double(g_() >> 11) + 0.5) * (1.0 / 9007199254740992.0); }
    // A fair coin.
    bool bit() { return (g_() >> 63) != 0; }
    // Two independent standard Gaussian numbers (Box-Muller).
    void gauss2(double& a, double& b) {
        const double r = std::sqrt(-2.0 * std::log(uniform()));
        const double t = 2.0 * std::numbers::pi * uniform();
        a = r * std::cos(t);
        b = r * std::sin(t);
    }

  private:
    std::mt19937_64 g_;
};

} // namespace tolvane::ch
