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
        if (j >= 0 && j < t.valid) d[j] += gain * tolvane::pm8_frame[i] + level;
    }
}

std::vector<int64_t> sync_train(int64_t p0, double period, int n) {
    std::vector<int64_t> p(static_cast<size_t>(n));
    for (int f = 0; f < n; ++f)
        p[static_cast<size_t>(f)] = p0 + static_cast<int64_t>(std::floor(f * period + 0.5));
    return p;
}

} // namespace tvtest
