/*
 * Makes tracks in which the framing positions are known beforehand. sync_train computes the
 * positions, and sync_plant_all fills each sub-carrier's track with noise and then adds the
 * framing template at those positions, shifted by the sub-carrier's stagger. Noise has to come
 * first, because sync_noise_track resets the track while sync_plant adds to what is there.
 */
#include "tests/common/sync_tracks.h"

#include <cmath>
#include <random>

#include "sync/sync.h"

namespace tvtest {

void sync_noise_track(tolvane::Track& t, int64_t n, float sd, uint32_t seed) {
    t.reset(n);
    if (sd <= 0.0f) return;
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, sd);
    float* d = t.data();
    for (int64_t i = 0; i < n; ++i) d[i] = g(rng);
}

void sync_plant(tolvane::Track& t, int64_t pos, float level, float gain) {
    float* d = t.data();
    for (int i = 0; i < tolvane::kFrameLen; ++i) {
        const int64_t j = pos + i;
        if (j >= 0 && j < t.valid) d[j] += gain * tolvane::framing_template[i] + level;
    }
}

std::vector<int64_t> sync_train(int64_t p0, double period, int n) {
    std::vector<int64_t> p(static_cast<size_t>(n));
    // Each position is rounded from f * period, so errors do not build up: period 2.5 gives
    // offsets 0, 3, 5, 8.
    for (int f = 0; f < n; ++f)
        p[static_cast<size_t>(f)] = p0 + static_cast<int64_t>(std::floor(f * period + 0.5));
    return p;
}

SyncInputs sync_inputs(int n) {
    SyncInputs in;
    in.nframe = n;
    in.cpb = 27900.0f;
    // For n = 2 this is 1000 + 1647 + 27900 + 5669 = 36216.
    in.D = 1000 + 1647 + static_cast<int32_t>(std::trunc((n - 1) * 27900.0)) + 5669;
    in.framing.allocate(n);
    return in;
}

void sync_plant_all(tolvane::Tracks& tracks, const std::vector<int64_t>& train, int64_t len,
                    const float* noise, const float* level, int sc0, uint32_t seed, int destroyed_k,
                    int destroyed_f) {
    using namespace tolvane;
    auto& dif7n = tracks.dif7n;
    for (int k = 0; k < kNumSub; ++k) {
        sync_noise_track(dif7n[k], len, noise[k], seed + static_cast<uint32_t>(k));
        for (size_t f = 0; f < train.size(); ++f) {
            // Indices that match no sub-carrier or sequence, such as -1, leave the train whole.
            if (k == destroyed_k && static_cast<int>(f) == destroyed_f) continue;
            sync_plant(dif7n[k], train[f] + soff[k] + (k == 0 ? sc0 : 0), level[k]);
        }
    }
}

} // namespace tvtest
