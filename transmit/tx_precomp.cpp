// Pre-compensation of the step sizes with the receiver's own demodulation chain.
#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

#include "demod/demod.h"
#include "design/design.h"
#include "transmit/tx.h"

namespace tolvane::tx {
namespace {

constexpr int kTrackLead = 2149;   // track entry i belongs to sample L + 2149 + i
constexpr double kDamping = 0.8;   // fraction of the read error removed per pass
constexpr double kMaxComp = 0.8;   // largest correction of one step, levels
constexpr double kSlipLimit = 2.0; // larger errors are unwrap slips: not updated

} // namespace

bool read_slot_levels(const std::vector<int16_t>& x, int nb, std::vector<float>& read, int threads,
                      const std::function<void(int)>& subcarriers_done) {
    const int64_t nslot = slot_count(nb);
    read.assign(size_t(nslot) * 8, 0.0f);
    std::array<int, kNumSub> rc{};
    // One set of full-length tracks per worker, reused from sub-carrier to sub-carrier: every
    // entry is written again, and the memory is touched once instead of once per sub-carrier.
    struct Scratch {
        std::vector<float> phase, amp, dif, dam;
    };
    auto work = [&](int k, Scratch& w) {
        std::vector<float>& phase = w.phase;
        std::vector<float>& amp = w.amp;
        rc[k] = demod_subcarrier_mem(x.data(), int64_t(x.size()), 0, pm_nom_ctr[k], 1.0 / kFs, 0.0,
                                     phase, amp);
        if (rc[k] != 0) return;
        const int64_t ntrack = int64_t(phase.size());
        if (ntrack < 118 || int64_t(amp.size()) != ntrack) {
            rc[k] = -1;
            return;
        }
        std::vector<float>& dif = w.dif;
        std::vector<float>& dam = w.dam;
        dif.resize(size_t(ntrack - 117));
        dam.resize(size_t(ntrack - 111));
        derive_tracks(phase.data(), amp.data(), ntrack, dif.data(), dam.data());
        for (int64_t i = 0; i < nslot; ++i) {
            const int64_t t = slot_centre(i) + soff[k] - kTrackLead;
            if (t >= 0 && t < int64_t(dif.size())) read[size_t(i * 8 + k)] = dif[size_t(t)];
        }
    };
    // Each worker holds four full-length tracks: at most four at a time keeps the longest
    // transmissions near 1.4 GB.
    threads = std::clamp(threads, 1, kNumSub / 2);
    std::vector<Scratch> scratch(static_cast<size_t>(threads));
    for (int k0 = 0; k0 < kNumSub; k0 += threads) {
        std::vector<std::thread> pool;
        for (int k = k0; k < std::min(kNumSub, k0 + threads); ++k)
            pool.emplace_back(work, k, std::ref(scratch[size_t(k - k0)]));
        for (auto& th : pool) th.join();
        if (subcarriers_done) subcarriers_done(std::min(kNumSub, k0 + threads));
    }
    return std::all_of(rc.begin(), rc.end(), [](int v) { return v == 0; });
}

PrecompResult precompensate(const std::vector<int8_t>& levels, int nb, int passes, int threads,
                            const Progress& progress) {
    const int64_t nslot = slot_count(nb);
    // The first synthesis is the plain modulation; the rest is the pre-compensation, counted in
    // work units for its percent: a synthesis and a read-back take about as long, so each is
    // kNumSub units, the read-back one unit per sub-carrier.
    passes = std::max(1, passes);
    const int64_t units = int64_t(passes) * 2 * kNumSub - kNumSub;
    auto tell = [&](int64_t done) {
        if (progress)
            progress("pre-compensating", static_cast<int>(100 * (done - kNumSub) / units));
    };
    std::vector<double> a(levels.size(), 0.0);
    PrecompResult best;
    best.max_err = 1e30;
    std::vector<float> steps(levels.size()), read;
    std::vector<int16_t> pcm;
    for (int p = 0; p < passes; ++p) {
        const int64_t before = int64_t(p) * 2 * kNumSub;
        if (p > 0) tell(before);
        for (size_t j = 0; j < levels.size(); ++j) steps[j] = static_cast<float>(levels[j] + a[j]);
        std::function<void(int)> synth_done;
        if (progress && p == 0)
            synth_done = [&](int pct) { progress("modulating", pct); };
        else if (progress)
            synth_done = [&](int pct) { tell(before + kNumSub * pct / 100); };
        std::vector<float> x = synthesize(steps, nb, threads, synth_done);
        to_int16(x, 1.0, pcm);
        tell(before + kNumSub);
        const bool read_ok =
            read_slot_levels(pcm, nb, read, threads, [&](int k) { tell(before + kNumSub + k); });
        if (!read_ok) break;
        double sum2 = 0.0, emax = 0.0;
        int64_t count = 0;
        for (int64_t i = 0; i < nslot; ++i) {
            for (int k = 0; k < kNumSub; ++k) {
                const size_t j = size_t(i * 8 + k);
                const double e = double(read[j]) - levels[j];
                if (!idle_slot(i, nslot)) {
                    sum2 += e * e;
                    emax = std::max(emax, std::fabs(e));
                    ++count;
                }
                if (std::fabs(e) <= kSlipLimit)
                    a[j] = std::clamp(a[j] - kDamping * e, -kMaxComp, kMaxComp);
            }
        }
        const double rms = count > 0 ? std::sqrt(sum2 / double(count)) : 0.0;
        if (p == 0 || emax < best.max_err) {
            best.steps = steps;
            best.x = std::move(x);
            best.rms_err = rms;
            best.max_err = emax;
        }
        best.passes = p + 1;
    }
    if (best.x.empty()) { // the demodulation failed: send the plain levels
        for (size_t j = 0; j < levels.size(); ++j) steps[j] = levels[j];
        best.steps = steps;
        std::function<void(int)> synth_done;
        if (progress) synth_done = [&](int pct) { progress("modulating", pct); };
        best.x = synthesize(steps, nb, threads, synth_done);
        best.rms_err = best.max_err = -1.0;
    }
    return best;
}

} // namespace tolvane::tx
