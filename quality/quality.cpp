#include "quality/quality.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "blocks/blocks.h"
#include "parallel/parallel_for.h"

namespace tolvane {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Calibration against the channel simulator's white noise (see the README): level-error
// variance sigma^2 = kFloor^2 + 10^((kSnrAtUnitVariance - SNR) / 10).
constexpr double kSnrAtUnitVariance = -1.25;
constexpr double kFloor = 0.024;
// Folded spreads at or above this are taken as this (the errors are then nearly uniform).
constexpr double kMaxSigma = 0.6;
// Above this the estimate is the transmitter's own residual error more than noise: shown as
// "above 40 dB".
constexpr double kShownMax = 40.0;

} // namespace

LevelObservations observe_levels(const Tracks& tracks,
                                 const std::array<std::vector<int32_t>, kNumSub>& frame_pos,
                                 int32_t nblock, int threads) {
    return observe_levels(tracks, sample_blocks(frame_pos, tracks.dmamp, nblock, threads));
}

LevelObservations observe_levels(const Tracks& tracks, const BlockGrids& grids) {
    LevelObservations obs;
    obs.nblock = static_cast<int32_t>(grids.grid.size());
    const size_t per = static_cast<size_t>(kCodeLen);
    for (auto& v : obs.levels) v.assign(static_cast<size_t>(obs.nblock) * per, 0.0f);
    for (int k = 0; k < kNumSub; ++k) {
        std::vector<float>& out = obs.levels[static_cast<size_t>(k)];
        for (int32_t b = 0; b < obs.nblock; ++b) {
            const SlotGrid& grid = grids.grid[static_cast<size_t>(b)];
            for (int j = 0; j < kCodeLen; ++j) {
                const double p = grid.pos[k][j + 4];
                out[static_cast<size_t>(b) * per + static_cast<size_t>(j)] =
                    tracks.dif7n[static_cast<size_t>(k)].at(
                        static_cast<int64_t>(std::floor(p + 0.5)));
            }
        }
    }
    return obs;
}

double folded_rms(double sigma) {
    // Below 0.1 the errors reach past 1/2 with a probability under 1e-6: nothing folds.
    if (sigma <= 0.1) return sigma;
    // d^2 on [-1/2, 1/2] as a Fourier series: 1/12 + sum (-1)^n cos(2 pi n d) / (pi n)^2, and
    // E cos(2 pi n e) = exp(-2 (pi n sigma)^2) for Gaussian e.
    double v = 1.0 / 12.0;
    for (int n = 1; n <= 60; ++n) {
        const double t = std::exp(-2.0 * kPi * kPi * n * n * sigma * sigma);
        v += ((n % 2) ? -1.0 : 1.0) * t / (kPi * kPi * n * n);
        if (t < 1e-18) break;
    }
    return std::sqrt(std::max(v, 0.0));
}

double unfold_rms(double rms) {
    double lo = 0.0, hi = kMaxSigma;
    if (rms >= folded_rms(hi)) return hi;
    for (int i = 0; i < 60; ++i) {
        const double mid = 0.5 * (lo + hi);
        if (folded_rms(mid) < rms) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return 0.5 * (lo + hi);
}

double snr_from_sigma(double sigma) {
    const double noise = std::max(sigma * sigma - kFloor * kFloor, 1e-6);
    return kSnrAtUnitVariance - 10.0 * std::log10(noise);
}

double sigma_from_snr(double snr_db) {
    return std::sqrt(kFloor * kFloor + std::pow(10.0, (kSnrAtUnitVariance - snr_db) / 10.0));
}

SignalQuality estimate_quality(const LevelObservations& obs) {
    SignalQuality q;
    if (obs.nblock <= 0) return q;
    double mean_lin = 0.0;
    for (int k = 0; k < kNumSub; ++k) {
        double s = 0.0;
        int64_t n = 0;
        for (float v : obs.levels[static_cast<size_t>(k)]) {
            if (!std::isfinite(v)) continue;
            const double d = v - std::nearbyint(static_cast<double>(v));
            s += d * d;
            ++n;
        }
        const double rms = n > 0 ? std::sqrt(s / static_cast<double>(n)) : 0.5;
        q.spread[static_cast<size_t>(k)] = rms;
        const double snr = snr_from_sigma(unfold_rms(rms));
        q.sub_snr_db[static_cast<size_t>(k)] = snr;
        mean_lin += std::pow(10.0, snr / 10.0);
        if (snr < q.sub_snr_db[static_cast<size_t>(q.weakest)]) q.weakest = k;
    }
    // Signal over noise of the whole: the sub-carriers' powers add, the noise is the same.
    q.snr_db = 10.0 * std::log10(mean_lin / kNumSub);
    q.known = true;
    return q;
}

std::string snr_words(double v, const char* word) {
    char buf[48];
    if (v >= kShownMax) {
        std::snprintf(buf, sizeof buf, "above %.0f dB", kShownMax);
    } else if (v <= snr_from_sigma(kMaxSigma) + 0.05) {
        std::snprintf(buf, sizeof buf, "below %.0f dB", std::ceil(snr_from_sigma(kMaxSigma)));
    } else {
        std::snprintf(buf, sizeof buf, "%s%s%.1f dB", word, *word ? " " : "", v);
    }
    return buf;
}

std::string quality_line(const SignalQuality& q) {
    return "signal quality: SNR " + snr_words(q.snr_db, "about") + "; weakest sub-carrier " +
           std::to_string(q.weakest) + " " +
           snr_words(q.sub_snr_db[static_cast<size_t>(q.weakest)], "at");
}

} // namespace tolvane
