// The demodulation of one sub-carrier against a plain reference built straight from its
// definition: the oscillator from its closed form (plus the lead of j*a at sample j of every
// restarted chunk), each decimator as a direct convolution centred on its own input index, the
// interpolator by 40 from the half-sample values and the 20 polyphase rows, then phase unwrapping
// and amplitude. The recording is noisy, drifting and offset, over several chunks and a short last
// chunk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "demod/demod.h"
#include "demod/filters.h"

namespace tolvane {
namespace {

// Symmetric filter of half-length h centred on x[c], in double.
double sym_at(const std::vector<double>& x, int64_t c, int h, const float* cf) {
    double s = 0.0;
    for (int t = -h; t <= h; ++t) s += static_cast<double>(cf[h - std::abs(t)]) * x[c + t];
    return s;
}

// One mixer arm of a chunk through the chain: 920 baseband values at chunk samples 893 ...
std::vector<double> reference_arm(const std::vector<double>& mixed) {
    std::vector<double> d1(539), d2(131), d3(52);
    for (int v = 0; v < 539; ++v) d1[v] = static_cast<float>(sym_at(mixed, 8 + 5 * v, 8, ds1cf));
    for (int v = 0; v < 131; ++v) d2[v] = static_cast<float>(sym_at(d1, 9 + 4 * v, 9, ds2cf));
    for (int v = 0; v < 52; ++v) d3[v] = static_cast<float>(sym_at(d2, 14 + 2 * v, 14, ds3cf));
    // Samples and half-way values interleaved: h[2t] = d3[t], h[2t + 1] between d3[t], d3[t + 1].
    std::vector<double> h(104, 0.0);
    for (int t = 0; t < 52; ++t) {
        h[2 * t] = d3[t];
        if (t >= 11 && t + 12 < 52) {
            double s = 0.0;
            for (int b = 0; b < 12; ++b)
                s += static_cast<double>(is1cI[11 - b]) * (d3[t - b] + d3[t + 1 + b]);
            h[2 * t + 1] = static_cast<float>(s);
        }
    }
    // Output 40 i + r is the value at fractional position 14 + i + r / 40 of d3.
    std::vector<double> y(920);
    for (int i = 0; i < 23; ++i)
        for (int half = 0; half < 2; ++half) {
            const int q = 2 * (14 + i) + half;
            for (int k = 0; k < 20; ++k) {
                double v = h[q];
                if (k > 0) {
                    v = 0.0;
                    for (int j = 0; j < 8; ++j)
                        v += static_cast<double>(is2cI[k][j]) * h[q + j - 3];
                }
                y[40 * i + 20 * half + k] = static_cast<float>(v);
            }
        }
    return y;
}

TEST(DemodReference, SubcarrierMatchesTheDefinition) {
    const double T = kDefaultTPeriod, r = 1.7, fc = 1495.3;
    const double a = kTwoPi * r * T * T;
    const double w = kTwoPi * T * (fc - 893.0 * r * T);
    const int32_t L = 700;
    const int64_t n = L + kFirstOutOffset + 920 * 6 + 300;
    uint32_t lcg = 12345; // fixed seed of the noise
    std::printf("seed %u\n", lcg);
    std::vector<int16_t> x(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        lcg = lcg * 1664525u + 1013904223u;
        const double di = static_cast<double>(i);
        x[i] = static_cast<int16_t>(std::lround(
            6000.0 * std::cos(kTwoPi * (fc + 3.0) * T * di + 0.002 * di * std::sin(di * 1e-3)) +
            static_cast<double>(lcg >> 22) - 512.0));
    }
    std::vector<float> ph, am;
    ASSERT_EQ(demod_subcarrier_mem(x.data(), n, L, fc, T, r, ph, am), 0);
    ASSERT_EQ(static_cast<int64_t>(ph.size()), n - L - kFirstOutOffset);

    double offset = 0.0, prev = 0.0;
    size_t out = 0;
    for (int64_t g = 0;; ++g) {
        const int64_t start = L + kFirstOutOffset + 920 * g - 893;
        const int64_t nread = std::max<int64_t>(0, std::min<int64_t>(kChunkIn, n - start));
        const int count = nread > 1813 ? 920 : nread >= 893 ? static_cast<int>(nread - 893) : 0;
        if (count == 0) break;
        std::vector<double> c(kChunkIn), s(kChunkIn);
        for (int j = 0; j < kChunkIn; ++j) {
            const long double m = static_cast<long double>(920 * g + j);
            long double th = m * w + a * m * (m + 1) / 2;
            if (g > 0) th += static_cast<long double>(j) * a;
            th = std::fmod(th, static_cast<long double>(kTwoPi));
            const double v = start + j < n ? x[start + j] : 1.0;
            c[j] = static_cast<float>(v * std::cos(static_cast<double>(th)));
            s[j] = static_cast<float>(v * std::sin(static_cast<double>(th)));
        }
        const std::vector<double> bi = reference_arm(c), bq = reference_arm(s);
        for (int q = 0; q < count; ++q, ++out) {
            const double p = -std::atan2(bq[q], bi[q]);
            if (out == 0) prev = p;
            const double delta = p + offset - prev;
            if (delta < -kTwoPi / 2)
                offset += kTwoPi;
            else if (delta > kTwoPi / 2)
                offset -= kTwoPi;
            prev = p + offset;
            ASSERT_NEAR(ph[out], prev, 1e-5) << "chunk " << g << " output " << q;
            ASSERT_NEAR(am[out], std::hypot(bi[q], bq[q]), 6000.0 * 1e-6)
                << "chunk " << g << " output " << q;
        }
        if (count < 920) break;
    }
    EXPECT_EQ(out, ph.size());
}

} // namespace
} // namespace tolvane
