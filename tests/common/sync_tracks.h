// Synthetic phase-difference tracks for the synchronisation tests: seeded noise, planted
// framing sequences with a level offset and gain.
#pragma once

#include <cstdint>
#include <vector>

#include "demod/demod.h"
#include "demod/track.h"
#include "sync/sync.h"

namespace tvtest {

// Sizes `t` for n valid entries of Gaussian noise with deviation `sd` (seeded; sd 0 gives zeros).
void sync_noise_track(tolvane::Track& t, int64_t n, float sd, uint32_t seed);

// Adds gain * framing_template + level at track position pos (entries outside the valid part
// skipped).
void sync_plant(tolvane::Track& t, int64_t pos, float level = 0.0f, float gain = 1.0f);

// Positions p0 + floor(f period + 0.5), f = 0..n-1.
std::vector<int64_t> sync_train(int64_t p0, double period, int n);

// The inputs of the synchronisation stage in a test: the number of framing sequences, the block
// period of the pass, the leader-to-trailer span, the tracks and the framing they fill.
struct SyncInputs {
    int32_t nframe = 0;
    float cpb = 0.0f;
    int32_t D = 0;
    tolvane::Tracks tracks;
    tolvane::Framing framing;
};

// Inputs for n framing sequences: cpb 27900, a span D that puts search_start at 1000, empty
// tracks and a framing sized (zeroed) for n sequences.
SyncInputs sync_inputs(int n);

// Noise tracks of `len` entries in tracks.dif7n on every sub-carrier (seed + k, deviation
// noise[k]) with the train planted on each at its stagger and level[k]; sub-carrier 0 moved by
// sc0. The sequence destroyed_f of sub-carrier destroyed_k is left out.
void sync_plant_all(tolvane::Tracks& tracks, const std::vector<int64_t>& train, int64_t len,
                    const float* noise, const float* level, int sc0, uint32_t seed, int destroyed_k,
                    int destroyed_f);

} // namespace tvtest
