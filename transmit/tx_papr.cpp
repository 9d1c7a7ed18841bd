// Crest-factor reduction: clip, keep only the in-band part of what was clipped off, repeat.
#include "transmit/tx_papr.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <thread>

#include "transmit/tx.h"
#include "transmit/tx_fft.h"

namespace tolvane::tx {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr int kFftLen = 8192;
constexpr int kHalfTaps = 2048;                  // the band-pass spans -2048 .. +2048 samples
constexpr int kFlatTaps = 1024;                  // taps within +-1024 are not tapered
constexpr int kHopLen = kFftLen - 2 * kHalfTaps; // output samples per transform
constexpr double kDoneDb = 0.05;                 // close enough to the target
constexpr double kMaxLowerDb = 3.0;              // clip level at most this far below the target

static_assert(kHopLen == 4096);

// Zero-phase response of the band-pass at |f| Hz: raised-cosine transitions inside the band.
double band_gain(double f) {
    f = std::fabs(f);
    if (f <= kBandLo || f >= kBandHi) return 0.0;
    const double d = std::min(f - kBandLo, kBandHi - f);
    if (d >= kBandEdge) return 1.0;
    return 0.5 - 0.5 * std::cos(kPi * d / kBandEdge);
}

// Transform of the band-pass impulse response at the overlap-save size, placed circularly for
// zero phase: sampled finely, cut to +-kHalfTaps with a taper over the outer half only.
std::vector<double> make_band_response(const FftPlan& plan) {
    const auto h = zero_phase_response(plan, kFs, band_gain, kHalfTaps, kFlatTaps);
    std::vector<double> g(kFftLen);
    for (int i = 0; i < kFftLen; ++i) g[i] = h[i].real(); // symmetric response: real transform
    return g;
}

// Filters the hops [h0, h1) of x into y: hop j covers samples j*kHopLen .. +kHopLen. A hop whose
// input span is all zero gives zeros without a transform.
void filter_hops(const std::vector<double>& x, std::vector<double>& y, const FftPlan& plan,
                 const std::vector<double>& G, int64_t h0, int64_t h1) {
    const int64_t n = int64_t(x.size());
    std::vector<std::complex<double>> buf(kFftLen);
    for (int64_t hop = h0; hop < h1; ++hop) {
        const int64_t out0 = hop * kHopLen;
        const int64_t in0 = out0 - kHalfTaps;
        bool any = false;
        for (int i = 0; i < kFftLen; ++i) {
            const int64_t m = in0 + i;
            const double v = m >= 0 && m < n ? x[size_t(m)] : 0.0;
            buf[i] = v;
            any = any || v != 0.0;
        }
        const int64_t out1 = std::min(n, out0 + kHopLen);
        if (!any) {
            std::fill(y.begin() + out0, y.begin() + out1, 0.0);
            continue;
        }
        fft_forward(plan, buf.data());
        for (int i = 0; i < kFftLen; ++i) buf[i] *= G[i];
        fft_inverse(plan, buf.data());
        for (int64_t m = out0; m < out1; ++m) y[size_t(m)] = buf[size_t(m - in0)].real();
    }
}

// Whether a sample stays non-zero when rounded to 16 bits.
bool audible(float v) {
    return std::fabs(v) >= 0.5f;
}

} // namespace

double PowerStats::papr_db() const {
    if (mean_power <= 0.0) return 0.0;
    return 10.0 * std::log10(peak * peak / mean_power);
}

PowerStats power_stats(const std::vector<float>& x) {
    size_t first = 0, last = x.size();
    while (first < x.size() && !audible(x[first])) ++first;
    while (last > first && !audible(x[last - 1])) --last;
    return power_stats(x, first, last);
}

PowerStats power_stats(const std::vector<float>& x, size_t first, size_t last) {
    PowerStats s;
    last = std::min(last, x.size());
    if (first >= last) return s;
    double sum = 0.0;
    for (size_t i = first; i < last; ++i) {
        const double v = x[i];
        sum += v * v;
    }
    // The peak counts everywhere: the filtered corrections reach a little beyond the span.
    for (const float v : x) s.peak = std::max(s.peak, std::fabs(double(v)));
    s.mean_power = sum / double(last - first);
    return s;
}

std::vector<double> band_filter(const std::vector<double>& x, int threads) {
    FftPlan plan;
    make_fft_plan(kFftLen, plan);
    const std::vector<double> G = make_band_response(plan);
    std::vector<double> y(x.size(), 0.0);
    const int64_t hops = (int64_t(x.size()) + kHopLen - 1) / kHopLen;
    threads = std::max(1, threads);
    const int64_t per = (hops + threads - 1) / threads;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        const int64_t h0 = std::min(hops, t * per), h1 = std::min(hops, (t + 1) * per);
        if (h0 >= h1) break;
        pool.emplace_back([&, h0, h1] { filter_hops(x, y, plan, G, h0, h1); });
    }
    for (auto& th : pool) th.join();
    return y;
}

PaprResult reduce_papr(std::vector<float>& x, double target_db, int passes, int threads) {
    PaprResult r;
    PowerStats st = power_stats(x);
    r.before_db = r.after_db = st.papr_db();
    // The clip level follows the input's mean power; peaks regrow after each filtering, so it is
    // lowered by each pass's overshoot, never more than kMaxLowerDb in all.
    const double target_peak = std::sqrt(st.mean_power) * std::pow(10.0, target_db / 20.0);
    double lower_db = 0.0;
    std::vector<double> excess(x.size());
    for (int p = 0; p < passes && st.mean_power > 0.0; ++p) {
        if (r.after_db <= target_db + kDoneDb) break;
        const double clip = target_peak * std::pow(10.0, -lower_db / 20.0);
        bool any = false;
        for (size_t i = 0; i < x.size(); ++i) {
            const double v = x[i];
            excess[i] = v > clip ? v - clip : v < -clip ? v + clip : 0.0;
            any = any || excess[i] != 0.0;
        }
        if (!any) break;
        const std::vector<double> cut = band_filter(excess, threads);
        for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(double(x[i]) - cut[i]);
        ++r.iterations;
        st = power_stats(x);
        r.after_db = st.papr_db();
        lower_db = std::clamp(lower_db + 0.3 * (r.after_db - target_db), 0.0, kMaxLowerDb);
    }
    return r;
}

} // namespace tolvane::tx
