// Demodulation stage: oscillator, chunk write counts, phase and amplitude of synthetic tones,
// unwrapping, padding past the end, the tracks, and agreement of the file-based stage with the
// in-memory demodulation.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "demod/demod.h"
#include "demod/demod_internal.h"
#include "demod/filters.h"
#include "input/recording.h"
#include "output/output_dir.h"
#include "report/status.h"
#include "tests/common/test_util.h"
#include "tests/demod/demod_fixture.h"

namespace tolvane {
namespace {

using demodtest::demodulate_samples;
using demodtest::nominal_freqs;
using demodtest::plan_for;
using demodtest::steady_tone;

constexpr double T = kDefaultTPeriod;

// Closed-form oscillator phase m samples after the first chunk's first sample.
long double closed_form(long double w, long double a, long double m) {
    return m * w + a * m * (m + 1) / 2;
}

long double wrap_diff(long double x, long double y) {
    long double d = std::fmod(x - y, static_cast<long double>(kTwoPi));
    if (d > kTwoPi / 2) d -= kTwoPi;
    if (d < -kTwoPi / 2) d += kTwoPi;
    return d;
}

TEST(DemodOsc, RestartMatchesClosedFormAtEveryChunkOffset) {
    const double r = 0.8, fcs = 2185.0;
    const double a = kTwoPi * r * T * T;
    for (int64_t M :
         {int64_t{0}, int64_t{920}, int64_t{920} * 95, int64_t{920} * 7000, int64_t{920} * 21739}) {
        demod_osc o = osc_start(fcs, T, r, a);
        osc_restart(o, M);
        EXPECT_GE(o.theta, 0.0);
        EXPECT_LT(o.theta, kTwoPi);
        EXPECT_NEAR(static_cast<double>(wrap_diff(o.theta, closed_form(o.w, a, M))), 0.0, 1e-8)
            << "M " << M;
        EXPECT_DOUBLE_EQ(o.step, o.w + (static_cast<double>(M) + 1.0) * a) << "M " << M;
    }
}

// Distance in units in the last place between two doubles of the same sign.
int64_t ulp_distance(double x, double y) {
    if (x == y) return 0;
    if ((x < 0) != (y < 0)) return INT64_MAX;
    int64_t a, b;
    std::memcpy(&a, &x, 8);
    std::memcpy(&b, &y, 8);
    return a > b ? a - b : b - a;
}

TEST(DemodOsc, SineAndCosineWithinOneUnitInTheLastPlace) {
    std::printf("seed %u\n", 99u);
    std::mt19937_64 gen(99);
    std::uniform_real_distribution<double> d(-kTwoPi - 0.1, kTwoPi + 0.1);
    std::vector<double> th;
    for (int k = -9; k <= 9; ++k) { // quadrant edges and their neighbours
        const double e = k * kTwoPi / 8;
        th.insert(th.end(), {e, std::nextafter(e, -10.0), std::nextafter(e, 10.0)});
    }
    th.insert(th.end(), {0.0, -0.0, 1e-300, -3e-9, 1000.25, -2999.5});
    while (th.size() < 300000) th.push_back(d(gen));
    std::vector<double> c(th.size()), s(th.size());
    osc_sincos(th.data(), c.data(), s.data(), static_cast<int>(th.size()));
    for (size_t i = 0; i < th.size(); ++i) {
        const double rc = std::cos(th[i]), rs = std::sin(th[i]);
        // Near a zero, compare absolutely at the resolution of the reduction.
        if (std::fabs(rc) > 1e-9)
            ASSERT_LE(ulp_distance(c[i], rc), 1) << th[i];
        else
            ASSERT_NEAR(c[i], rc, 1e-25) << th[i];
        if (std::fabs(rs) > 1e-9)
            ASSERT_LE(ulp_distance(s[i], rs), 1) << th[i];
        else
            ASSERT_NEAR(s[i], rs, 1e-25) << th[i];
    }
}

TEST(DemodOsc, MixerFollowsTheDriftingPhaseWithinAChunk) {
    // Large drift, so the extra j*a of a restarted chunk is far above float resolution.
    const double r = 3.0, fcs = 1035.0;
    const double a = kTwoPi * r * T * T;
    std::vector<int16_t> ones(kChunkIn, 1);
    std::vector<float> c(kChunkIn), s(kChunkIn);
    for (int64_t M : {int64_t{-1}, int64_t{920}, int64_t{920} * 5000}) {
        demod_osc o = osc_start(fcs, T, r, a);
        if (M >= 0) osc_restart(o, M);
        mix_chunk(ones.data(), o, c.data(), s.data());
        const long double base = M >= 0 ? M : 0;
        for (int j = 0; j < kChunkIn; ++j) {
            // The first chunk runs on the closed form; a restarted one runs j*a ahead of it.
            const long double th =
                closed_form(o.w, a, base + j) + (M >= 0 ? static_cast<long double>(j) * a : 0);
            ASSERT_NEAR(c[j], static_cast<double>(std::cos(th)), 2e-7) << "M " << M << " j " << j;
            ASSERT_NEAR(s[j], static_cast<double>(std::sin(th)), 2e-7) << "M " << M << " j " << j;
        }
    }
}

TEST(DemodOsc, ChunksMixedSideBySideMatchTheSingleChunkMixerBitForBit) {
    // Oscillators of every kind in one batch: rising and falling phase (so both wraps occur),
    // drift of either sign, the first chunk and restarted ones.
    struct Osc {
        double fc, r;
        int64_t M; // restart offset, or -1 for the first chunk
    };
    const Osc oscs[kMixLanes] = {{1035.0, 0.0, -1},        {2185.0, 3.0, 920},
                                 {-1400.0, -2.0, 920 * 7}, {575.0, -40.0, 920 * 5000},
                                 {5000.0, 0.5, -1},        {-3.0, 0.0, 920 * 21739},
                                 {1631.327, 1.2, 920 * 3}, {-5100.0, 60.0, 920 * 2}};
    std::printf("seed %u\n", 7u);
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> d(-32768, 32767);
    std::vector<int16_t> s(kMixLanes * kChunkIn);
    for (auto& v : s) v = static_cast<int16_t>(d(gen));
    auto* sp = reinterpret_cast<const int16_t(*)[kChunkIn]>(s.data());
    for (int n : {1, 3, kMixLanes}) {
        demod_osc lanes[kMixLanes], single[kMixLanes];
        for (int l = 0; l < kMixLanes; ++l) {
            const double a = kTwoPi * oscs[l].r * T * T;
            lanes[l] = osc_start(oscs[l].fc, T, oscs[l].r, a);
            if (oscs[l].M >= 0) osc_restart(lanes[l], oscs[l].M);
            single[l] = lanes[l];
        }
        std::vector<float> c(kMixLanes * kMixSplit, -9.0f), sn(kMixLanes * kMixSplit, -9.0f);
        mix_chunks_split(sp, lanes, n, reinterpret_cast<float(*)[kMixSplit]>(c.data()),
                         reinterpret_cast<float(*)[kMixSplit]>(sn.data()));
        std::vector<float> wc(kMixSplit), ws(kMixSplit);
        for (int l = 0; l < kMixLanes; ++l) {
            if (l >= n) { // lanes past n are neither written nor advanced
                EXPECT_EQ(c[static_cast<size_t>(l) * kMixSplit], -9.0f);
                EXPECT_EQ(lanes[l].theta, single[l].theta);
                continue;
            }
            mix_chunk_split(s.data() + static_cast<size_t>(l) * kChunkIn, single[l], wc.data(),
                            ws.data());
            EXPECT_EQ(std::memcmp(c.data() + static_cast<size_t>(l) * kMixSplit, wc.data(),
                                  kMixSplit * sizeof(float)),
                      0)
                << "n " << n << " lane " << l;
            EXPECT_EQ(std::memcmp(sn.data() + static_cast<size_t>(l) * kMixSplit, ws.data(),
                                  kMixSplit * sizeof(float)),
                      0)
                << "n " << n << " lane " << l;
            EXPECT_EQ(lanes[l].theta, single[l].theta) << "n " << n << " lane " << l;
            EXPECT_EQ(lanes[l].step, single[l].step) << "n " << n << " lane " << l;
        }
    }
}

TEST(DemodChunks, WriteCountFollowsTheSamplesRead) {
    struct Case {
        int64_t nread;
        int count;
    };
    for (const Case c : {Case{2707, 920}, Case{1814, 920}, Case{1813, 920}, Case{1445, 552},
                         Case{894, 1}, Case{893, 0}, Case{892, 0}, Case{525, 0}, Case{0, 0}})
        EXPECT_EQ(chunk_write_count(c.nread), c.count) << c.nread;
}

TEST(DemodChunks, LengthOfTheWorkedExample) {
    const int32_t L = 10000;
    std::vector<int16_t> x = steady_tone(100000, 8000.0, 1265.0, T);
    std::vector<float> ph, am;
    ASSERT_EQ(demod_subcarrier_mem(x.data(), 100000, L, 1265.0, T, 0.0, ph, am), 0);
    EXPECT_EQ(ph.size(), 87952u);
    EXPECT_EQ(am.size(), 87952u);
    double f[kNumSub];
    nominal_freqs(f);
    Tracks tr;
    ASSERT_EQ(demodulate_samples(x, plan_for(L, f), tr), 0);
    EXPECT_EQ(tr.ntrack, 87952);
    for (int k = 0; k < kNumSub; ++k) {
        EXPECT_EQ(tr.dif7n[k].valid, 87835);
        EXPECT_EQ(tr.dmamp[k].valid, 87841);
    }
}

// Each sample from L + 2048 to the end gets exactly one value, in order: the phase of a tone
// offset from the oscillator rises by the same amount from every value to the next, across
// chunk boundaries, and the phase crosses +-pi many times without a jump.
TEST(DemodChunks, EveryOutputSampleOnceInOrderWhateverTheLength) {
    const int32_t L = 3000;
    const double df = 20.0, fcs = 805.0;
    const double inc = kTwoPi * df * T;
    for (int64_t extra : {int64_t{920} * 12, int64_t{920} * 12 + 1, int64_t{920} * 12 + 893,
                          int64_t{920} * 12 + 894, int64_t{920} * 12 + 919, int64_t{5}}) {
        const int64_t n = L + kFirstOutOffset + extra;
        std::vector<int16_t> x = steady_tone(n, 6000.0, fcs + df, T);
        std::vector<float> ph, am;
        ASSERT_EQ(demod_subcarrier_mem(x.data(), n, L, fcs, T, 0.0, ph, am), 0);
        ASSERT_EQ(static_cast<int64_t>(ph.size()), extra);
        // The last 894 values see the padding after the end. The interpolator's phase ripple
        // repeats every 40 samples: single steps agree within it, 40-sample steps tightly. A
        // lost or repeated value would be off by a whole step.
        for (int64_t i = 0; i + 40 + 900 < extra; ++i) {
            ASSERT_NEAR(ph[i + 1] - ph[i], inc, 0.2 * inc) << "extra " << extra << " i " << i;
            ASSERT_NEAR(ph[i + 40] - ph[i], 40 * inc, 2e-4) << "extra " << extra << " i " << i;
        }
        if (extra > 2000) {
            EXPECT_GT(ph[extra - 1000] - ph[0], 10 * kTwoPi);
        }
    }
}

TEST(DemodChunks, SamplesPastTheEndEnterAsOne) {
    const int32_t L = 500;
    const int64_t n = L + kFirstOutOffset + 920 * 3 + 400;
    std::vector<int16_t> x = steady_tone(n, 3000.0, 1495.0, T);
    std::vector<float> ph, am, ph1, am1, ph0, am0;
    ASSERT_EQ(demod_subcarrier_mem(x.data(), n, L, 1495.0, T, 0.0, ph, am), 0);
    std::vector<int16_t> x1 = x, x0 = x;
    x1.resize(x.size() + 3000, 1);
    x0.resize(x.size() + 3000, 0);
    ASSERT_EQ(demod_subcarrier_mem(x1.data(), int64_t(x1.size()), L, 1495.0, T, 0.0, ph1, am1), 0);
    ASSERT_EQ(demod_subcarrier_mem(x0.data(), int64_t(x0.size()), L, 1495.0, T, 0.0, ph0, am0), 0);
    ph1.resize(ph.size());
    am1.resize(am.size());
    EXPECT_EQ(ph, ph1);
    EXPECT_EQ(am, am1);
    // Zeros instead of ones would change the last values.
    am0.resize(am.size());
    EXPECT_NE(am, am0);
}

// Valid interior of a track: away from the first values and the padded end.
constexpr int64_t kSkip = 1000;

TEST(DemodStage, PureToneOnEachSubcarrier) {
    double f[kNumSub];
    nominal_freqs(f);
    const double amp = 7000.0;
    for (int k = 0; k < kNumSub; ++k) {
        for (int j = 0; j < kNumSub; ++j) f[j] = pm_nom_ctr[j] * 1.0013 - 2.5; // scale, offset
        std::vector<int16_t> x = steady_tone(40000, amp, f[k], T, 0.1 * k);
        Tracks tr;
        ASSERT_EQ(demodulate_samples(x, plan_for(1200, f), tr), 0);
        const Track& d = tr.dif7n[k];
        const Track& m = tr.dmamp[k];
        ASSERT_GT(d.valid, 2 * kSkip);
        for (int64_t i = kSkip; i < d.valid - kSkip; ++i) {
            // What remains is the leakage of the mixer's image at twice the carrier, largest
            // on the outer sub-carriers.
            ASSERT_NEAR(d.at(i), 0.0, 4e-3) << "k " << k << " i " << i;
            // Chain gain 1.99235 restores the amplitude halved by the mixer.
            ASSERT_NEAR(m.at(i) / amp, 1.99235 / 2, 2.5e-3) << "k " << k << " i " << i;
        }
    }
}

TEST(DemodStage, OffsetToneGivesAConstantPhaseAdvance) {
    const int32_t L = 2000;
    const double fcs = 1725.0;
    std::vector<float> ph, am;
    for (double df : {-15.0, -4.0, 2.5, 11.0}) {
        std::vector<int16_t> x = steady_tone(30000, 5000.0, fcs + df, T);
        ASSERT_EQ(demod_subcarrier_mem(x.data(), int64_t(x.size()), L, fcs, T, 0.0, ph, am), 0);
        const int64_t nt = static_cast<int64_t>(ph.size());
        std::vector<float> dif(nt - 117), dam(nt - 111);
        derive_tracks(ph.data(), am.data(), nt, dif.data(), dam.data());
        // 2 pi df 90 T radians over the window, in level units, through the smoothing gain.
        const double expect = 90.0 * T * std::sqrt(72.2) * df * 0.9988736;
        for (int64_t i = kSkip; i < nt - 117 - kSkip; ++i)
            ASSERT_NEAR(dif[i], expect, 3e-4 + 2e-3 * std::fabs(expect)) << df << " " << i;
    }
}

// A tone that drifts exactly as the oscillator assumes stays at a constant phase over many
// chunks and restarts: the oscillator follows the offset, scale and drift.
TEST(DemodStage, DriftingToneIsFollowed) {
    const int32_t L = 4000;
    const double r = 2.0; // Hz per second: 18 Hz over the recording
    double f[kNumSub];
    nominal_freqs(f);
    const int k = 5;
    const double a = kTwoPi * r * T * T;
    const double w = kTwoPi * T * (f[k] - 893.0 * r * T);
    const double m0 = L + kFirstInOffset;
    std::vector<int16_t> x = demodtest::tone(100000, 6000.0, [&](double i) {
        const double m = i - m0;
        return m * w + a * m * (m + 1) / 2 + 1.0;
    });
    Tracks tr;
    ASSERT_EQ(demodulate_samples(x, plan_for(L, f, r), tr), 0);
    for (int64_t i = kSkip; i < tr.dif7n[k].valid - kSkip; ++i)
        ASSERT_NEAR(tr.dif7n[k].at(i), 0.0, 1e-3) << i;
    // Without drift correction the same recording reads far from 0 at the end.
    Tracks plain;
    ASSERT_EQ(demodulate_samples(x, plan_for(L, f, 0.0), plain), 0);
    EXPECT_GT(std::fabs(plain.dif7n[k].at(plain.dif7n[k].valid - kSkip)), 0.5);
}

TEST(DemodTracks, DerivedFromPhaseAndAmplitude) {
    const int64_t nt = 5000;
    std::vector<float> phi(nt), A(nt);
    // Amplitudes over a wide range of magnitudes, so that a sum formed in another order (or in
    // single precision) would round differently.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> frac(1.0f, 2.0f);
    std::uniform_int_distribution<int> expo(-30, 30);
    for (int64_t i = 0; i < nt; ++i) {
        phi[i] = static_cast<float>(0.01 * i + 1e-6 * i * i);
        A[i] = std::ldexp(frac(rng), expo(rng));
    }
    std::vector<float> dif(nt - 117), dam(nt - 111);
    derive_tracks(phi.data(), A.data(), nt, dif.data(), dam.data());
    for (int64_t i = 0; i < nt - 111; ++i) {
        double s = 0.0;
        for (int64_t j = i + 91; j <= i + 111; ++j) s += double(A[j]);
        ASSERT_EQ(dam[i], static_cast<float>(s / 21.0)) << i;
    }
    // Reference, bit for bit: the 90-sample differences in level units rounded to float (the
    // five values before the first phase value taken as the first), then the 33-tap low-pass
    // with its symmetric pairs summed in double, centre first.
    auto e = [&](int64_t j) {
        return static_cast<float>((double(phi[j + 85]) - double(phi[j >= 5 ? j - 5 : 0])) /
                                  kLevelUnit);
    };
    for (int64_t i = 0; i < nt - 117; ++i) {
        const int64_t m = i + 16;
        double s = double(lp01cf[16]) * double(e(m));
        for (int j = 0; j < 16; ++j)
            s += double(lp01cf[j]) * (double(e(m + j - 16)) + double(e(m + 16 - j)));
        ASSERT_EQ(dif[i], static_cast<float>(s)) << i;
    }
}

TEST(DemodTracks, ShortInputsWriteOnlyTheValidEntries) {
    for (int64_t nt :
         {int64_t{0}, int64_t{85}, int64_t{111}, int64_t{112}, int64_t{117}, int64_t{118}}) {
        std::vector<float> phi(nt + 1, 1.0f), A(nt + 1, 2.0f);
        const int64_t ndif = std::max<int64_t>(nt - 117, 0);
        const int64_t namp = std::max<int64_t>(nt - 111, 0);
        std::vector<float> dif(ndif + 1, -5.0f), dam(namp + 1, -5.0f);
        derive_tracks(phi.data(), A.data(), nt, dif.data(), dam.data());
        for (int64_t i = 0; i < ndif; ++i) EXPECT_EQ(dif[i], 0.0f) << nt;
        for (int64_t i = 0; i < namp; ++i) EXPECT_FLOAT_EQ(dam[i], 2.0f) << nt;
        EXPECT_EQ(dif[ndif], -5.0f) << nt;
        EXPECT_EQ(dam[namp], -5.0f) << nt;
    }
}

// Fed piece by piece, in pieces of any size (single values, pieces shorter than the filter
// reach, pieces of many blocks), the derivation writes exactly what derive_tracks writes for the
// whole arrays, and nothing past the valid entries.
TEST(DemodTracks, StreamedPiecesGiveTheWholeArrayTracks) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-40.0f, 40.0f);
    for (int64_t nt : {int64_t{0}, int64_t{116}, int64_t{118}, int64_t{3000}, int64_t{20011}}) {
        std::vector<float> phi(nt), A(nt);
        float p = 0.0f;
        for (int64_t i = 0; i < nt; ++i) {
            p += u(rng) * 0.05f;
            phi[i] = p;
            A[i] = 2000.0f + 10.0f * u(rng);
        }
        const int64_t ndif = std::max<int64_t>(nt - 117, 0);
        const int64_t namp = std::max<int64_t>(nt - 111, 0);
        std::vector<float> dif(ndif + 1, -5.0f), dam(namp + 1, -5.0f);
        derive_tracks(phi.data(), A.data(), nt, dif.data(), dam.data());
        for (int piece : {1, 7, 117, 920, 5000}) {
            std::vector<float> sdif(ndif + 1, -5.0f), sdam(namp + 1, -5.0f);
            TrackDeriver d(sdif.data(), ndif, sdam.data(), namp);
            for (int64_t i = 0; i < nt; i += piece) {
                const int count = static_cast<int>(std::min<int64_t>(piece, nt - i));
                d.push(phi.data() + i, A.data() + i, count);
            }
            EXPECT_EQ(d.received(), nt);
            EXPECT_EQ(sdif, dif) << nt << " " << piece;
            EXPECT_EQ(sdam, dam) << nt << " " << piece;
        }
    }
}

// A derivation that stops short (a failed or cancelled sub-carrier) sets every entry it did not
// reach to zero and keeps those it wrote, derived or deferred: storage that is never cleared
// beforehand then holds no value that was not written.
TEST(DemodTracks, StoppedShortLeavesNoEntryUnwritten) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-40.0f, 40.0f);
    const int64_t nt = 5000;
    std::vector<float> phi(nt), A(nt);
    float p = 0.0f;
    for (int64_t i = 0; i < nt; ++i) {
        p += u(rng) * 0.05f;
        phi[i] = p;
        A[i] = 2000.0f + 10.0f * u(rng);
    }
    const int64_t ndif = nt - 117, namp = nt - 111;
    std::vector<float> dif(ndif), dam(namp);
    derive_tracks(phi.data(), A.data(), nt, dif.data(), dam.data());
    const float junk = std::numeric_limits<float>::quiet_NaN();
    for (bool defer : {false, true}) {
        for (int64_t stop : {int64_t{0}, int64_t{50}, int64_t{100}, int64_t{2000}, nt}) {
            // Room for the 20 deferred values past namp, and one more that must stay as it was.
            std::vector<float> sdif(ndif + 1, junk), sdam(namp + 21, junk);
            TrackDeriver d(sdif.data(), ndif, sdam.data(), namp, defer);
            d.push(phi.data(), A.data(), static_cast<int>(stop));
            d.clear_unwritten();
            const int64_t dif_done = std::max<int64_t>(stop - 117, 0);
            for (int64_t i = 0; i < ndif; ++i)
                ASSERT_EQ(sdif[i], i < dif_done ? dif[i] : 0.0f)
                    << defer << " " << stop << " " << i;
            EXPECT_TRUE(std::isnan(sdif[ndif])) << defer << " " << stop;
            if (!defer) {
                const int64_t amp_done = std::max<int64_t>(stop - 111, 0);
                for (int64_t i = 0; i < namp; ++i)
                    ASSERT_EQ(sdam[i], i < amp_done ? dam[i] : 0.0f) << stop << " " << i;
                EXPECT_TRUE(std::isnan(sdam[namp])) << stop;
            } else {
                // Deferred: the per-sample amplitudes from A[91] on, up to where they stopped.
                const int64_t amp_done = std::max<int64_t>(stop - 91, 0);
                for (int64_t i = 0; i < namp + 20; ++i)
                    ASSERT_EQ(sdam[i], i < amp_done ? A[i + 91] : 0.0f) << stop << " " << i;
                EXPECT_TRUE(std::isnan(sdam[namp + 20])) << stop;
            }
        }
    }
}

// The stage reads the recording loaded from its file; it must
// produce exactly what the in-memory demodulation measures, for every sub-carrier.
TEST(DemodStage, FileStageEqualsInMemoryDemodulation) {
    tvtest::TempDir dir;
    double f[kNumSub];
    for (int k = 0; k < kNumSub; ++k) f[k] = pm_nom_ctr[k] * 0.9991 + 1.7;
    const double r = -0.4;
    std::vector<int16_t> x(23456);
    for (size_t i = 0; i < x.size(); ++i) {
        double v = 0.0;
        for (int k = 0; k < kNumSub; ++k)
            v += 2000.0 * std::cos(kTwoPi * (f[k] + 0.3 * k) * T * double(i) + 0.7 * k);
        x[i] = static_cast<int16_t>(std::lround(v));
    }
    const int32_t L = 777;
    Recording rec;
    ASSERT_TRUE(demodtest::load_wav(dir.file("rec.wav"), x, T, rec));
    ASSERT_EQ(rec.nsamp(), int64_t(x.size()));
    const DemodPlan plan = plan_for(L, f, r);
    demodtest::Captured cap;
    Tracks tr;
    ASSERT_EQ(demodulate(rec, plan, 0, tr), 0);
    EXPECT_EQ(cap.report.text(), "");
    EXPECT_EQ(cap.messages.text(), "");
    const int64_t ntrack = tr.ntrack;
    ASSERT_EQ(ntrack, int64_t(x.size()) - L - 2048);
    for (int k = 0; k < kNumSub; ++k) {
        std::vector<float> ph, am;
        ASSERT_EQ(demod_subcarrier_mem(x.data(), int64_t(x.size()), L, f[k], T, r, ph, am), 0);
        std::vector<float> dif(ntrack - 117), dam(ntrack - 111);
        derive_tracks(ph.data(), am.data(), ntrack, dif.data(), dam.data());
        for (int64_t i = 0; i < ntrack - 117; ++i)
            ASSERT_EQ(tr.dif7n[k].at(i), dif[i]) << k << " " << i;
        for (int64_t i = 0; i < ntrack - 111; ++i)
            ASSERT_EQ(tr.dmamp[k].at(i), dam[i]) << k << " " << i;
    }
    // A second pass over the same recording reuses the tracks and refills them.
    const float* before = tr.dif7n[3].data();
    for (int k = 0; k < kNumSub; ++k) tr.dif7n[k].data()[0] = 99.0f;
    ASSERT_EQ(demodulate(rec, plan, 0, tr), 0);
    EXPECT_EQ(tr.dif7n[3].data(), before);
    EXPECT_NE(tr.dif7n[3].at(0), 99.0f);
}

// A transmission that starts 4 GB into the recording: the chunks are positioned by byte offsets
// beyond 2^31 and then beyond 2^32. The recording is a sparse file of silence followed by the same
// samples as a short in-memory recording, with the leader index moved by the length of the
// silence; it is read whole into memory (4 GB) as the receiver reads it.
TEST(DemodStage, ChunksBeyondFourGigabytesOfRecording) {
    tvtest::TempDir dir;
    double f[kNumSub];
    nominal_freqs(f);
    const int32_t L0 = 600;
    const int64_t silence = (int64_t{1} << 31) - 4000; // samples; 2^32 - 8000 bytes
    std::vector<int16_t> x = steady_tone(9000, 5000.0, f[4] + 7.0, T, 0.9);
    const std::string path = dir.file("long.raw");
    {
        std::FILE* w = std::fopen(path.c_str(), "wb");
        ASSERT_NE(w, nullptr);
        const char header[44] = {};
        bool ok = std::fwrite(header, 1, 44, w) == 44;
        ok = ok && ::fseeko(w, static_cast<off_t>(44 + 2 * silence), SEEK_SET) == 0;
        for (int16_t v : x) {
            const unsigned char b[2] = {static_cast<unsigned char>(v & 0xff),
                                        static_cast<unsigned char>((v >> 8) & 0xff)};
            ok = ok && std::fwrite(b, 1, 2, w) == 2;
        }
        ok = std::fclose(w) == 0 && ok;
        ASSERT_TRUE(ok);
    }
    Recording rec;
    ASSERT_TRUE(demodtest::load_file(path, T, rec));
    std::remove(path.c_str());
    ASSERT_EQ(rec.nsamp(), silence + static_cast<int64_t>(x.size()));
    Tracks tr;
    // Chunks positioned at wrapped offsets would read silence: more values than the recording
    // holds, which the stage refuses.
    ASSERT_EQ(demodulate(rec, plan_for(static_cast<int32_t>(L0 + silence), f), 0, tr), 0);
    const int64_t ntrack = tr.ntrack;
    ASSERT_EQ(ntrack, int64_t(x.size()) - L0 - 2048);
    std::vector<float> ph, am;
    ASSERT_EQ(demod_subcarrier_mem(x.data(), int64_t(x.size()), L0, f[4], T, 0.0, ph, am), 0);
    std::vector<float> dif(ntrack - 117), dam(ntrack - 111);
    derive_tracks(ph.data(), am.data(), ntrack, dif.data(), dam.data());
    for (int64_t i = 0; i < ntrack - 117; ++i) ASSERT_EQ(tr.dif7n[4].at(i), dif[i]) << i;
    for (int64_t i = 0; i < ntrack - 111; ++i) ASSERT_EQ(tr.dmamp[4].at(i), dam[i]) << i;
    // The offset tone reads as its phase advance, not as the silence before it.
    EXPECT_NEAR(tr.dif7n[4].at(2000), 90.0 * T * std::sqrt(72.2) * 7.0, 0.01);
}

TEST(DemodStage, ShortRecordingLeavesEmptyTracks) {
    double f[kNumSub];
    nominal_freqs(f);
    const int32_t L = 100;
    for (int64_t extra : {int64_t{-50}, int64_t{0}, int64_t{117}, int64_t{118}}) {
        std::vector<int16_t> x = steady_tone(L + 2048 + extra, 3000.0, 575.0, T);
        Tracks tr;
        ASSERT_EQ(demodulate_samples(x, plan_for(L, f), tr), 0) << extra;
        EXPECT_EQ(tr.ntrack, std::max<int64_t>(extra, 0));
        EXPECT_EQ(tr.dif7n[0].valid, std::max<int64_t>(extra - 117, 0));
        EXPECT_EQ(tr.dif7n[0].at(0), extra == 118 ? tr.dif7n[0].data()[0] : 0.0f);
    }
}

} // namespace
} // namespace tolvane
