// Phase of the baseband pairs: the vector atan2 against the library function, and the unwrapping
// that uses it against the plain library-only loop, bit for bit, on pairs chosen to hit its
// undecided cases (steps of almost pi, zeros, tiny and huge values) and across calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "demod/demod.h"
#include "demod/demod_internal.h"

namespace tolvane {
namespace {

// The unwrapping as a plain loop over the library atan2.
void reference_unwrap(const float* c, const float* s, int n, demod_unwrap& uw, float* phase) {
    constexpr double kPi = kTwoPi / 2.0;
    if (n <= 0) return;
    if (!uw.started) {
        uw.prev = -std::atan2(static_cast<double>(s[0]), static_cast<double>(c[0]));
        uw.started = true;
    }
    for (int q = 0; q < n; ++q) {
        const double p = -std::atan2(static_cast<double>(s[q]), static_cast<double>(c[q]));
        const double delta = p + uw.offset - uw.prev;
        if (delta < -kPi)
            uw.offset += kTwoPi;
        else if (delta > kPi)
            uw.offset -= kTwoPi;
        uw.prev = p + uw.offset;
        phase[q] = static_cast<float>(uw.prev);
    }
}

TEST(Atan2Approx, WithinItsBoundOfTheLibraryOverEveryOctantAndScale) {
    std::mt19937_64 rng(12);
    std::uniform_real_distribution<double> mant(1.0, 2.0);
    std::uniform_int_distribution<int> expo(-60, 60);
    std::uniform_int_distribution<int> wide(-140, 127);
    constexpr int kN = 1 << 12;
    std::vector<float> y(kN), x(kN);
    std::vector<double> r(kN);
    double worst = 0.0;
    for (int round = 0; round < 1000; ++round) {
        for (int j = 0; j < kN; ++j) {
            // Mostly pairs of similar size (the demodulator's), some of any size, and some on
            // the octant and sector boundaries.
            const int ex = expo(rng);
            const int ey = (j % 4 == 0) ? wide(rng) : ex + expo(rng) % 4;
            x[j] = static_cast<float>(std::ldexp(mant(rng), ex) * ((rng() & 1) ? -1 : 1));
            y[j] = static_cast<float>(std::ldexp(mant(rng), ey) * ((rng() & 2) ? -1 : 1));
            if (j % 16 == 1) y[j] = std::copysign(x[j], y[j]);
            if (j % 16 == 2)
                y[j] = static_cast<float>(x[j] * std::tan(kTwoPi / 32.0 * (1 + (rng() % 3) * 2)));
        }
        atan2_approx(y.data(), x.data(), r.data(), kN);
        for (int j = 0; j < kN; ++j) {
            const double want = std::atan2(static_cast<double>(y[j]), static_cast<double>(x[j]));
            const double rel = std::fabs(r[j] - want) / std::fabs(want);
            ASSERT_LE(rel, 0x1p-44) << "y " << y[j] << " x " << x[j];
            worst = std::max(worst, rel);
        }
    }
    // The margin the unwrapping relies on (2^-40) is far above what is reached.
    EXPECT_LT(worst, 0x1p-48);
}

TEST(Atan2Approx, NoValueWhereAnInputIsZeroOrNotFinite) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float y[] = {0.0f, -0.0f, 1.0f, 0.0f, inf, 1.0f, nan, 2.0f, -3.0f};
    const float x[] = {1.0f, -1.0f, 0.0f, 0.0f, 1.0f, -inf, 1.0f, nan, 4.0f};
    double r[9];
    atan2_approx(y, x, r, 9);
    for (int j = 0; j < 8; ++j) EXPECT_TRUE(std::isnan(r[j])) << j;
    EXPECT_NEAR(r[8], std::atan2(-3.0, 4.0), 1e-15);
}

// Pairs whose phase steps by `step` radians a sample, at amplitude `amp`.
void rotating(double step, double amp, int n, std::vector<float>& c, std::vector<float>& s) {
    c.resize(static_cast<size_t>(n));
    s.resize(static_cast<size_t>(n));
    for (int q = 0; q < n; ++q) {
        c[static_cast<size_t>(q)] = static_cast<float>(amp * std::cos(step * q + 0.3));
        s[static_cast<size_t>(q)] = static_cast<float>(amp * std::sin(step * q + 0.3));
    }
}

TEST(UnwrapPhases, BitForBitTheLibraryLoop) {
    constexpr double kPi = kTwoPi / 2.0;
    struct Case {
        const char* name;
        double step; // phase step per sample (0: random pairs)
        double amp;
    };
    const Case cases[] = {
        {"noise", 0.0, 1000.0},
        {"slow turn", 0.01, 3000.0},
        {"fast turn", -2.5, 20.0},
        {"just under pi", kPi - 1e-13, 1.0},
        {"just over pi", kPi + 1e-13, 1.0},
        {"exactly pi", kPi, 1.0},
        {"tiny", 0.2, 1e-30},
        {"huge", -0.7, 1e30},
        {"float midpoints", -1.0, 0.0},
    };
    std::mt19937_64 rng(7);
    std::normal_distribution<float> g(0.0f, 1000.0f);
    for (const Case& k : cases) {
        constexpr int kN = 5000;
        std::vector<float> c, s;
        if (k.amp == 0.0) {
            // Pairs whose phase lies within 2^-36 (relative) of half-way between two floats,
            // found by search, so the float rounding is undecided for the approximation.
            std::uniform_real_distribution<float> u(-1.0f, 1.0f);
            std::vector<std::tuple<double, float, float>> found;
            while (found.size() < kN) {
                const float cv = u(rng), sv = u(rng);
                const double p = -std::atan2(static_cast<double>(sv), static_cast<double>(cv));
                const float f = static_cast<float>(p);
                const double other = static_cast<double>(
                    std::nextafter(f, p > static_cast<double>(f) ? 4.0f : -4.0f));
                const double mid = (static_cast<double>(f) + other) / 2.0;
                if (std::fabs(p - mid) > std::fabs(p) * 0x1p-36) continue;
                found.push_back({p, cv, sv});
            }
            // In order of phase, so no step wraps and the offset stays 0.
            std::sort(found.begin(), found.end());
            for (const auto& [p, cv, sv] : found) {
                c.push_back(cv);
                s.push_back(sv);
            }
        } else if (k.step == 0.0) {
            c.resize(kN);
            s.resize(kN);
            for (int q = 0; q < kN; ++q) {
                c[q] = g(rng);
                s[q] = g(rng);
            }
        } else {
            rotating(k.step, k.amp, kN, c, s);
        }
        // Exact zeros and sign-only zeros here and there.
        for (int q = 17; q < kN; q += 397) {
            c[q] = (q % 2) ? 0.0f : -0.0f;
            if (q % 3 == 0) s[q] = 0.0f;
        }
        // Calls of varying length, each continuing the last.
        demod_unwrap uw, ref;
        std::vector<float> got(kN), want(kN);
        for (int q0 = 0, len = 1; q0 < kN; q0 += len, len = len * 3 + 1) {
            const int m = std::min(len, kN - q0);
            unwrap_phases(c.data() + q0, s.data() + q0, m, uw, got.data() + q0);
            reference_unwrap(c.data() + q0, s.data() + q0, m, ref, want.data() + q0);
            ASSERT_EQ(std::bit_cast<uint64_t>(uw.prev), std::bit_cast<uint64_t>(ref.prev))
                << k.name << " at " << q0;
            ASSERT_EQ(std::bit_cast<uint64_t>(uw.offset), std::bit_cast<uint64_t>(ref.offset))
                << k.name << " at " << q0;
        }
        for (int q = 0; q < kN; ++q)
            ASSERT_EQ(std::bit_cast<uint32_t>(got[q]), std::bit_cast<uint32_t>(want[q]))
                << k.name << " at " << q;
    }
}

} // namespace
} // namespace tolvane
