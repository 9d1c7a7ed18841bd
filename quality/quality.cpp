#include "quality/quality.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "blocks/blocks.h"
#include "parallel/parallel_for.h"
#include "quality/quality_internal.h"

namespace tolvane {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Calibration against the channel simulator's white noise (see the README): level-error
// variance sigma^2 = kFloor^2 + 10^((kSnrAtUnitVariance - SNR) / 10).
constexpr double kSnrAtUnitVariance = -1.25;
constexpr double kFloor = 0.024;
// Folded spreads at or above this are taken as this (the errors are then nearly uniform).
constexpr double kMaxSigma = 0.6;
// Full scale of the 16-bit samples, and the magnitude from which a sample is at full scale.
constexpr double kFullScale = 32768.0;
constexpr int32_t kClipAt = 32767;
// Samples read at a time from a recording.
constexpr int64_t kLevelChunk = 65536;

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

LevelObservations levels_as_read(LevelObservations planned, const BlocksResult& blocks) {
    const size_t per = static_cast<size_t>(kCodeLen);
    for (const BlocksResult::LevelsRead& r : blocks.read_elsewhere) {
        if (r.block < 0 || r.block >= planned.nblock) continue;
        const size_t at = static_cast<size_t>(r.block) * per;
        for (size_t k = 0; k < static_cast<size_t>(kNumSub); ++k) {
            if (planned.levels[k].size() < at + per) continue;
            for (size_t j = 0; j < per; ++j) planned.levels[k][at + j] = r.levels[j][k];
        }
    }
    return planned;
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

double snr_shown_min() {
    return snr_from_sigma(kMaxSigma);
}

SignalQuality quality_from_subcarriers(const std::array<double, kNumSub>& sub_snr_db) {
    SignalQuality q;
    // Each figure within the range the estimate tells, the whole their mean: a sub-carrier far
    // below the others pulls the whole down with it instead of vanishing beside their powers, and
    // "above" the range is said only of a signal where no sub-carrier is below it.
    const double lo = snr_shown_min();
    double sum = 0.0;
    for (size_t k = 0; k < sub_snr_db.size(); ++k) {
        const double v = std::clamp(sub_snr_db[k], lo, kSnrShownMax);
        q.sub_snr_db[k] = v;
        sum += v;
        if (v < q.sub_snr_db[static_cast<size_t>(q.weakest)]) q.weakest = static_cast<int>(k);
    }
    q.snr_db = sum / kNumSub;
    q.known = true;
    return q;
}

SignalQuality estimate_quality(const LevelObservations& obs) {
    if (obs.nblock <= 0) return SignalQuality{};
    std::array<double, kNumSub> snr{}, spread{};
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
        spread[static_cast<size_t>(k)] = rms;
        snr[static_cast<size_t>(k)] = snr_from_sigma(unfold_rms(rms));
    }
    SignalQuality q = quality_from_subcarriers(snr);
    q.spread = spread;
    return q;
}

std::string snr_words(double v, const char* word) {
    char buf[48];
    if (v >= kSnrShownMax) {
        std::snprintf(buf, sizeof buf, "above %.0f dB", kSnrShownMax);
    } else if (v <= snr_from_sigma(kMaxSigma) + 0.05) {
        std::snprintf(buf, sizeof buf, "below %.0f dB", std::ceil(snr_from_sigma(kMaxSigma)));
    } else {
        std::snprintf(buf, sizeof buf, "%s%s%.1f dB", word, *word ? " " : "", v);
    }
    return buf;
}

std::string quality_line(const SignalQuality& q) {
    const double weakest = q.sub_snr_db[static_cast<size_t>(q.weakest)];
    if (weakest >= kSnrShownMax)
        return "signal quality: SNR " + snr_words(weakest, "") + " on every sub-carrier";
    return "signal quality: SNR " + snr_words(q.snr_db, "about") + "; weakest sub-carrier " +
           std::to_string(q.weakest) + " " + snr_words(weakest, "at");
}

double AudioLevel::peak_dbfs() const {
    return peak > 0 ? 20.0 * std::log10(peak / kFullScale) : -HUGE_VAL;
}

double AudioLevel::rms_dbfs() const {
    return rms > 0.0 ? 20.0 * std::log10(rms / kFullScale) : -HUGE_VAL;
}

namespace {

// Running sums of the level: exact integers, so that pieces give the same as the whole.
struct LevelSums {
    int64_t n = 0;
    int32_t peak = 0;
    uint64_t squares = 0; // at most 2^30 per sample, 2^31 samples
    int64_t clipped = 0;
    void add(const int16_t* x, int64_t count) {
        for (int64_t i = 0; i < count; ++i) {
            const int32_t m = std::abs(static_cast<int32_t>(x[i]));
            peak = std::max(peak, m);
            squares += static_cast<uint64_t>(m) * static_cast<uint64_t>(m);
            if (m >= kClipAt) ++clipped;
        }
        n += count;
    }
    AudioLevel level() const {
        AudioLevel a;
        if (n <= 0) return a;
        a.known = true;
        a.samples = n;
        a.peak = peak;
        a.rms = std::sqrt(static_cast<double>(squares) / static_cast<double>(n));
        a.clipped = clipped;
        return a;
    }
};

} // namespace

AudioLevel measure_audio_level(const int16_t* x, int64_t n) {
    LevelSums s;
    if (x && n > 0) s.add(x, n);
    return s.level();
}

AudioLevel measure_audio_level(const Recording& rec) {
    LevelSums s;
    std::vector<int16_t> buf(static_cast<size_t>(std::min(rec.nsamp(), kLevelChunk)));
    for (int64_t at = 0; at < rec.nsamp(); at += kLevelChunk) {
        const int64_t got =
            rec.read_samples(at, std::min(kLevelChunk, rec.nsamp() - at), buf.data());
        if (got <= 0) break;
        s.add(buf.data(), got);
    }
    return s.level();
}

std::string level_line(const AudioLevel& a) {
    if (a.peak == 0) return "audio level: silence (every sample is 0)";
    char buf[96];
    std::snprintf(buf, sizeof buf, "audio level: peak %.1f dBFS, RMS %.1f dBFS; ", a.peak_dbfs(),
                  a.rms_dbfs());
    std::string s = buf;
    if (a.clipped == 0) return s + "no samples clipped";
    return s + std::to_string(a.clipped) + (a.clipped == 1 ? " sample" : " samples") + " clipped";
}

} // namespace tolvane
