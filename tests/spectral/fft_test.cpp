// The FFT against a direct DFT and on inputs whose transform is known exactly.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

#include "spectral/real_fft.h"

namespace tolvane {
namespace {

struct Fft {
    explicit Fft(unsigned n) : n(n), table(n / 4 + 1), xr(n), xi(n), yr(n), yi(n) {
        init_fft_table(n, static_cast<float>(1.0 / 11025.0), table.data());
    }
    void run(int inverse = 0, int real = 1) {
        real_fft(xr.data(), xi.data(), yr.data(), yi.data(), table.data(), n - 1, inverse, real);
    }
    unsigned n;
    std::vector<float> table, xr, xi, yr, yi;
};

class FftSize : public ::testing::TestWithParam<unsigned> {};

// Random real input against a direct O(N^2) DFT in double precision.
TEST_P(FftSize, MatchesDirectDft) {
    const unsigned n = GetParam();
    const unsigned seed = 20261222u + n;
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-32768.0f, 32767.0f);
    Fft f(n);
    for (unsigned i = 0; i < n; ++i) {
        f.xr[i] = u(rng);
        f.xi[i] = u(rng); // must be ignored for a real forward transform
    }
    f.run();
    std::vector<double> dr(n), di(n);
    double peak = 0.0;
    for (unsigned k = 0; k < n; ++k) {
        double sr = 0.0, si = 0.0;
        for (unsigned t = 0; t < n; ++t) {
            const double ang =
                -2.0 * M_PI * static_cast<double>((static_cast<uint64_t>(k) * t) % n) / n;
            sr += f.xr[t] * std::cos(ang);
            si += f.xr[t] * std::sin(ang);
        }
        dr[k] = sr;
        di[k] = si;
        peak = std::max(peak, std::hypot(sr, si));
    }
    double worst = 0.0;
    for (unsigned k = 0; k < n; ++k) {
        worst = std::max(worst, std::hypot(f.yr[k] - dr[k], f.yi[k] - di[k]));
    }
    EXPECT_LT(worst / peak, 1e-5) << "n=" << n;
}

// Exact cases: constant, impulse, cosine and sine at a bin.
TEST_P(FftSize, ExactCases) {
    const unsigned n = GetParam();
    Fft f(n);
    const double tol = 1e-3; // absolute, on outputs of size up to n*q

    // Constant q gives n*q at bin 0 and zero elsewhere.
    for (unsigned i = 0; i < n; ++i) f.xr[i] = 2.5f;
    f.run();
    EXPECT_FLOAT_EQ(f.yr[0], 2.5f * n);
    EXPECT_FLOAT_EQ(f.yi[0], 0.0f);
    for (unsigned k = 1; k < n; ++k) {
        ASSERT_NEAR(f.yr[k], 0.0, tol) << k;
        ASSERT_NEAR(f.yi[k], 0.0, tol) << k;
    }

    // Unit impulse: 1 in every real output, 0 in every imaginary output.
    for (unsigned i = 0; i < n; ++i) f.xr[i] = i == 0 ? 1.0f : 0.0f;
    f.run();
    for (unsigned k = 0; k < n; ++k) {
        ASSERT_EQ(f.yr[k], 1.0f) << k;
        ASSERT_EQ(f.yi[k], 0.0f) << k;
    }

    // Cosine and sine of amplitude A at bin k0.
    const double A = 1000.0;
    for (unsigned k0 : {1u, 7u, n / 4, n / 2 - 3}) {
        for (unsigned i = 0; i < n; ++i) {
            f.xr[i] = static_cast<float>(A * std::cos(2.0 * M_PI * k0 * i / n));
        }
        f.run();
        EXPECT_NEAR(f.yr[k0], A * n / 2, A * n * 1e-6) << k0;
        EXPECT_NEAR(f.yr[n - k0], A * n / 2, A * n * 1e-6) << k0;
        for (unsigned k = 0; k < n; ++k) {
            if (k == k0 || k == n - k0) continue;
            ASSERT_NEAR(std::hypot(f.yr[k], f.yi[k]), 0.0, A * n * 1e-6) << k0 << " " << k;
        }
        for (unsigned i = 0; i < n; ++i) {
            f.xr[i] = static_cast<float>(A * std::sin(2.0 * M_PI * k0 * i / n));
        }
        f.run();
        EXPECT_NEAR(f.yi[k0], -A * n / 2, A * n * 1e-6) << k0;
        EXPECT_NEAR(f.yi[n - k0], A * n / 2, A * n * 1e-6) << k0;
        EXPECT_NEAR(f.yr[k0], 0.0, A * n * 1e-6) << k0;
    }
}

// With real = 1 the imaginary input has no effect; with real = 0 it does, and the inverse
// transform undoes the forward one.
TEST_P(FftSize, ImaginaryInputAndInverse) {
    const unsigned n = GetParam();
    const unsigned seed = 7u + n;
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Fft a(n), b(n);
    for (unsigned i = 0; i < n; ++i) {
        a.xr[i] = b.xr[i] = u(rng);
        a.xi[i] = 0.0f;
        b.xi[i] = u(rng) * 1000.0f;
    }
    a.run();
    b.run();
    for (unsigned k = 0; k < n; ++k) {
        ASSERT_EQ(a.yr[k], b.yr[k]);
        ASSERT_EQ(a.yi[k], b.yi[k]);
    }
    // Complex forward then inverse returns the input.
    b.run(0, 0);
    Fft c(n);
    c.xr = b.yr;
    c.xi = b.yi;
    c.run(1, 0);
    for (unsigned i = 0; i < n; ++i) {
        ASSERT_NEAR(c.yr[i], b.xr[i], 1e-3) << i;
        ASSERT_NEAR(c.yi[i], b.xi[i], 1e-1) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, FftSize, ::testing::Values(1024u, 4096u));

// The transform as a plain scalar loop: bit reversal by swaps with a running reversed index, then
// every stage twiddle by twiddle, each butterfly formed in double and stored in single precision.
void scalar_fft(const float* xr, const float* xi, float* yr, float* yi, const float* table,
                size_t n, bool forward, bool real) {
    for (size_t i = 0; i < n; ++i) {
        yr[i] = xr[i];
        yi[i] = real && forward ? 0.0f : xi[i];
    }
    for (size_t i = 0, j = 0; i + 2 < n; ++i) {
        if (i < j) {
            std::swap(yr[i], yr[j]);
            std::swap(yi[i], yi[j]);
        }
        size_t m = n / 2;
        while (m >= 1 && j >= m) {
            j -= m;
            m /= 2;
        }
        j += m;
    }
    for (size_t L = 1; L < n; L *= 2) {
        for (size_t k = 0; k < L; ++k) {
            const bool first_half = L == 1 || 2 * k < L;
            const size_t a = (first_half ? k : L - k) * (n / (2 * L));
            const double sn = forward ? -double(table[a]) : double(table[a]);
            const double cs = first_half ? double(table[n / 4 - a]) : -double(table[n / 4 - a]);
            for (size_t m = k; m + L < n; m += 2 * L) {
                const double br = yr[m + L], bi = yi[m + L], ar = yr[m], ai = yi[m];
                const double tr = cs * br - sn * bi, ti = cs * bi + sn * br;
                yr[m + L] = float(ar - tr);
                yi[m + L] = float(ai - ti);
                yr[m] = float(ar + tr);
                yi[m] = float(ai + ti);
            }
        }
    }
    if (!forward)
        for (size_t i = 0; i < n; ++i) {
            yr[i] = float(yr[i] / double(n));
            yi[i] = float(yi[i] / double(n));
        }
}

// The transform is bit for bit the scalar loop's, whatever order it takes the butterflies in:
// lengths below, at and above the vector stages' reach, real and complex, forward and inverse,
// on inputs of every size of value.
TEST(Fft, BitForBitTheScalarTransform) {
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::uniform_int_distribution<int> e(-30, 30);
    for (unsigned n : {4u, 8u, 16u, 32u, 64u, 1024u, 4096u, 8192u}) {
        Fft f(n);
        for (unsigned i = 0; i < n; ++i) {
            f.xr[i] = std::ldexp(u(rng), e(rng));
            f.xi[i] = std::ldexp(u(rng), e(rng));
        }
        std::vector<float> rr(n), ri(n);
        for (int inverse : {0, 1})
            for (int real : {0, 1}) {
                f.run(inverse, real);
                scalar_fft(f.xr.data(), f.xi.data(), rr.data(), ri.data(), f.table.data(), n,
                           inverse != 1, real == 1);
                for (unsigned k = 0; k < n; ++k) {
                    ASSERT_EQ(std::bit_cast<uint32_t>(f.yr[k]), std::bit_cast<uint32_t>(rr[k]))
                        << n << " " << inverse << real << " " << k;
                    ASSERT_EQ(std::bit_cast<uint32_t>(f.yi[k]), std::bit_cast<uint32_t>(ri[k]))
                        << n << " " << inverse << real << " " << k;
                }
            }
    }
}

TEST(InitFftTable, TableAndBinWidths) {
    std::vector<float> t(4096 / 4 + 1);
    const float T = static_cast<float>(1.0 / 11025.0);
    const double w = init_fft_table(4096, T, t.data());
    EXPECT_NEAR(w, 2.6916504, 1e-6);
    EXPECT_EQ(w, 1.0 / static_cast<double>(4096.0f * T));
    EXPECT_EQ(t[0], 0.0f);
    EXPECT_EQ(t[1024], 1.0f);
    EXPECT_EQ(t[512], static_cast<float>(std::sin(512 * (6.283185307179586 / 4096))));
    std::vector<float> tw(1024 / 4 + 1);
    EXPECT_NEAR(init_fft_table(1024, T, tw.data()), 10.766602, 1e-5);
    EXPECT_EQ(tw[256], 1.0f);
}

} // namespace
} // namespace tolvane
