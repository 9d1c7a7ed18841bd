// Waveform synthesis: tone bursts and the eight phase-stepped, low-passed sub-carriers.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <numbers>
#include <thread>
#include <utility>

#include "acquisition/tone_fit.h"
#include "design/design.h"
#include "transmit/tx.h"
#include "transmit/tx_fft.h"

namespace tolvane::tx {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr int kFftLen = 8192;                    // overlap-add transform size
constexpr int kHalfTaps = 2048;                  // the low-pass spans -2048 .. +2048 samples
constexpr int kFlatTaps = 1024;                  // taps within +-1024 are not tapered
constexpr int kHopLen = kFftLen - 2 * kHalfTaps; // new input samples per transform
constexpr double kPassEdge = 120.0;              // Hz: gain 1 below
constexpr double kStopEdge = 135.0;              // Hz: gain 0 above
constexpr int kEnvRamp = 90;                     // sub-carrier envelope ramps, samples
constexpr int kEnvOffAfterLastFraming = 1699;
constexpr int kTrailerAfterLastFraming = 1955;
constexpr double kDip = 0.3; // amplitude dip at slot boundaries

static_assert(kHopLen == 4096);
static_assert(kHopLen + 2 * kHalfTaps + 1 - 1 <= kFftLen);

// Leader and trailer tone amplitudes: four tones are sent weaker to match the receiver's
// reference burst spectrum.
constexpr std::array<double, kNumTones> kToneAmp = {3000, 3000, 3000, 600,  3000, 600,
                                                    600,  3000, 600,  3000, 3000, 3000};

// Zero-phase frequency response of the per-sub-carrier low-pass at |f| Hz.
double lowpass_gain(double f) {
    f = std::fabs(f);
    if (f <= kPassEdge) return 1.0;
    if (f >= kStopEdge) return 0.0;
    return 0.5 + 0.5 * std::cos(kPi * (f - kPassEdge) / (kStopEdge - kPassEdge));
}

// Transform of the low-pass impulse response, placed circularly for zero-phase filtering: the
// response is sampled finely, transformed to the time domain, cut to +-kHalfTaps with a taper
// over its outer half only and transformed back at the overlap-add size. A taper over the whole
// span would widen the 15 Hz transition band (gain 0.93 at 120 Hz, 0.07 at 135 Hz); this one
// keeps the response within 0.004 of the intended one everywhere.
std::vector<std::complex<double>> make_lowpass(const FftPlan& plan) {
    return zero_phase_response(plan, kFs, lowpass_gain, kHalfTaps, kFlatTaps);
}

// Raised-cosine ramp from 0 to 1 over `len` samples starting at `start`.
double ramp_up(int64_t n, int64_t start, int len) {
    if (n < start) return 0.0;
    if (n >= start + len) return 1.0;
    return 0.5 - 0.5 * std::cos(kPi * (double(n - start) + 0.5) / len);
}

// One tone burst of `len` samples starting at `start`, added to x.
void add_burst(std::vector<float>& x, int64_t start, int len) {
    for (int j = 0; j < kNumTones; ++j) {
        const double w = 2.0 * kPi * pm_nom_lt[j] / kFs;
        const double ph = kPi * j * j / 12.0;
        for (int n = 0; n < len; ++n) {
            const double env =
                std::min(ramp_up(n, 0, kToneRamp), ramp_up(len - 1 - n, 0, kToneRamp));
            x[size_t(start + n)] += static_cast<float>(kToneAmp[j] * env * std::cos(w * n + ph));
        }
    }
}

// Everything the sub-carrier synthesis of one sub-carrier needs.
struct SubCarrier {
    int k = 0;
    int64_t first_boundary = 0; // boundary of slot 0
    int64_t env_on = 0, env_off = 0;
    int64_t nslot = 0;
    const float* steps = nullptr;      // steps[slot*8 + k]
    std::vector<double> cum;           // cum[i] = sum of the steps of slots 0..i-1, radians
    double psi = 0.0;                  // initial phase
    std::array<float, kSlotLen> dip{}; // amplitude by position within the slot period
};

SubCarrier make_subcarrier(int k, const std::vector<float>& steps, int nb) {
    SubCarrier s;
    s.k = k;
    s.nslot = slot_count(nb);
    s.first_boundary = kFirstCentre - kSlotLen / 2 + soff[k];
    s.env_on = kEnvOn + soff[k];
    s.env_off = last_framing(nb) + kEnvOffAfterLastFraming;
    s.steps = steps.data();
    s.cum.assign(size_t(s.nslot) + 1, 0.0);
    for (int64_t i = 0; i < s.nslot; ++i) s.cum[i + 1] = s.cum[i] + kUnit * steps[i * 8 + k];
    s.psi = kPi * k * k / 8.0;
    for (int j = 0; j < kSlotLen; ++j)
        s.dip[j] =
            static_cast<float>(1.0 - kDip * (0.5 + 0.5 * std::cos(2.0 * kPi * j / kSlotLen)));
    return s;
}

// The cosine and sine of the last phase asked for: within a slot the phase holds for about half
// of its samples, so most samples take the values of the one before (computed from the very same
// double, so they are the same values).
struct PhaseMemo {
    uint64_t bits = 1; // no phase has these bits as its value: the first call computes
    double c = 1.0, s = 0.0;
};

// Step shape over the transition -22 .. 22 samples around a slot boundary: 0.5 (1 + sin(pi
// tau/45)).
struct StepShape {
    std::array<double, 45> g{};
    StepShape() {
        for (int t = -22; t <= 22; ++t)
            g[size_t(t + 22)] = 0.5 * (1.0 + std::sin(kPi * double(t) / 45.0));
    }
};

// Complex baseband of one sub-carrier at sample n (zero outside its envelope).
std::complex<double> baseband(const SubCarrier& s, const StepShape& shape, PhaseMemo& memo,
                              int64_t n) {
    if (n < s.env_on || n >= s.env_off + kEnvRamp) return 0.0;
    const double env =
        std::min(ramp_up(n, s.env_on, kEnvRamp), 1.0 - ramp_up(n, s.env_off, kEnvRamp));
    const int64_t rel = n - s.first_boundary;
    // Nearest slot boundary and the position relative to it, in -45 .. 44.
    int64_t i = (rel + kSlotLen / 2 + 1000 * int64_t(kSlotLen)) / kSlotLen - 1000;
    const int64_t t = rel - i * kSlotLen;
    double phase;
    if (i < 0) {
        phase = 0.0;
    } else if (i >= s.nslot) {
        phase = s.cum[size_t(s.nslot)];
    } else {
        const double g = t < -22 ? 0.0 : t > 22 ? 1.0 : shape.g[size_t(t + 22)];
        phase = s.cum[size_t(i)] + kUnit * s.steps[i * 8 + s.k] * g;
    }
    const int64_t dj = ((rel % kSlotLen) + kSlotLen) % kSlotLen;
    const double a = env * s.dip[size_t(dj)];
    phase += s.psi;
    const uint64_t bits = std::bit_cast<uint64_t>(phase);
    if (bits != memo.bits) {
        memo.bits = bits;
        memo.c = std::cos(phase);
        memo.s = std::sin(phase);
    }
    return {a * memo.c, a * memo.s};
}

// Carrier table: exp(j*2*pi*m/fs) for m = 0..fs-1; the sub-carrier frequencies are whole Hz,
// so f*n mod fs indexes it exactly at any n.
struct CarrierTable {
    std::vector<float> c, s;
    CarrierTable() : c(size_t(kFs)), s(size_t(kFs)) {
        for (int m = 0; m < int(kFs); ++m) {
            c[m] = static_cast<float>(std::cos(2.0 * kPi * m / kFs));
            s[m] = static_cast<float>(std::sin(2.0 * kPi * m / kFs));
        }
    }
};

// Adds the sub-carriers' contribution to x[n0 .. n1-1].
void synth_segment(const std::vector<SubCarrier>& subs, const FftPlan& plan,
                   const std::vector<std::complex<double>>& H, const CarrierTable& car,
                   std::vector<float>& x, int64_t n0, int64_t n1, std::atomic<int64_t>& done) {
    std::vector<std::complex<double>> buf(kFftLen);
    const StepShape shape;
    for (const SubCarrier& s : subs) {
        PhaseMemo memo;
        const int64_t f = std::llround(pm_nom_ctr[s.k]);
        const int64_t z0 = std::max(s.env_on, n0 - kHalfTaps);
        const int64_t z1 = std::min(s.env_off + kEnvRamp, n1 + kHalfTaps);
        for (int64_t blk = z0; blk < z1; blk += kHopLen) {
            const int64_t len = std::min<int64_t>(kHopLen, z1 - blk);
            std::fill(buf.begin(), buf.end(), 0.0);
            for (int64_t j = 0; j < len; ++j) buf[size_t(j)] = baseband(s, shape, memo, blk + j);
            fft_forward(plan, buf.data());
            for (int i = 0; i < kFftLen; ++i) buf[i] *= H[i].real(); // response is real
            fft_inverse(plan, buf.data());
            // Output j belongs to sample blk + j, j = -kHalfTaps .. len - 1 + kHalfTaps.
            const int64_t lo = std::max(n0, blk - kHalfTaps);
            const int64_t hi = std::min(n1, blk + len + kHalfTaps);
            for (int64_t n = lo; n < hi; ++n) {
                const std::complex<double> y = buf[size_t((n - blk + kFftLen) % kFftLen)];
                const size_t m = size_t((f * n) % int64_t(kFs));
                x[size_t(n)] +=
                    static_cast<float>(kSubAmp * (y.real() * car.c[m] - y.imag() * car.s[m]));
            }
            done.fetch_add(len, std::memory_order_relaxed);
        }
    }
}

// Baseband samples a segment's synthesis runs through: its share of the work, for the percent.
int64_t segment_work(const std::vector<SubCarrier>& subs, int64_t n0, int64_t n1) {
    int64_t w = 0;
    for (const SubCarrier& s : subs)
        w += std::max<int64_t>(0, std::min(s.env_off + kEnvRamp, n1 + kHalfTaps) -
                                      std::max(s.env_on, n0 - kHalfTaps));
    return w;
}

} // namespace

std::vector<float> synthesize(const std::vector<float>& steps, int nb, int threads,
                              const std::function<void(int)>& percent_done) {
    const int64_t total = transmission_length(nb);
    std::vector<float> x(size_t(total), 0.0f);
    add_burst(x, 0, kLeaderLen);
    add_burst(x, last_framing(nb) + kTrailerAfterLastFraming, kTrailerLen);

    FftPlan plan;
    make_fft_plan(kFftLen, plan);
    const std::vector<std::complex<double>> H = make_lowpass(plan);
    const CarrierTable car;
    std::vector<SubCarrier> subs;
    for (int k = 0; k < kNumSub; ++k) subs.push_back(make_subcarrier(k, steps, nb));

    // Eight time segments of whole hops, whatever the number of threads: a segment's overlap-add
    // blocks start at its own edge, so the cut decides the rounding and must not follow the
    // thread count. Each segment adds only inside itself; the threads take segments in turn.
    constexpr int kSegments = 8;
    threads = std::clamp(threads, 1, kSegments);
    const int64_t hops = (total + kHopLen - 1) / kHopLen;
    const int64_t per = (hops + kSegments - 1) / kSegments;
    std::vector<std::pair<int64_t, int64_t>> segments;
    for (int t = 0; t < kSegments; ++t) {
        const int64_t n0 = std::min(total, t * per * kHopLen);
        const int64_t n1 = std::min(total, (t + 1) * per * kHopLen);
        if (n0 < n1) segments.emplace_back(n0, n1);
    }
    std::vector<std::thread> pool;
    std::atomic<int64_t> done{0};
    std::atomic<int> finished{0};
    int64_t work = 0;
    for (const auto& [n0, n1] : segments) work += segment_work(subs, n0, n1);
    if (percent_done) percent_done(0);
    for (int t = 0; t < std::min(threads, int(segments.size())); ++t) {
        pool.emplace_back([&, t] {
            for (size_t i = size_t(t); i < segments.size(); i += size_t(threads))
                synth_segment(subs, plan, H, car, x, segments[i].first, segments[i].second, done);
            finished.fetch_add(1, std::memory_order_release);
        });
    }
    // The calling thread only watches: the percent is told from here, never from a worker.
    while (percent_done && finished.load(std::memory_order_acquire) < int(pool.size())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int64_t d = done.load(std::memory_order_relaxed);
        percent_done(work > 0 ? int(std::min<int64_t>(99, 100 * d / work)) : 0);
    }
    for (auto& th : pool) th.join();
    if (percent_done) percent_done(100);
    return x;
}

int64_t to_int16(const std::vector<float>& x, double gain, std::vector<int16_t>& out) {
    out.resize(x.size());
    int64_t clipped = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        double v = std::nearbyint(double(x[i]) * gain);
        if (v > 32767.0) {
            v = 32767.0;
            ++clipped;
        } else if (v < -32768.0) {
            v = -32768.0;
            ++clipped;
        }
        out[i] = static_cast<int16_t>(v);
    }
    return clipped;
}

} // namespace tolvane::tx
