// Every transmission in a recording: the leader and trailer tone bursts found anywhere in it, each
// leader paired with the trailer that follows it, and the section of the recording that holds
// each pair.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "input/recording.h"
#include "spectral/spectra.h"

namespace tolvane {

// A tone burst: the scan steps (window starts, in samples) of consecutive detected bursts.
struct Burst {
    int32_t first = 0;    // first step at which the burst was detected (for a leader split off a
                          // burst just before it, the sample where the leader's part begins)
    int32_t last = 0;     // last such step
    bool leader = false;  // long enough to be a leader, and the leader's fine test passed
    float foffset = 0.0f; // the leader fit's offset, Hz (leader bursts)
    int32_t fit_pos = 0;  // the best leader fit's sample index (leader bursts)
};

// One transmission found, or a leader with no trailer after it (trailer < 0).
struct Section {
    int64_t first = 0;    // first sample of the section (for a leader with no trailer, where it
                          // would begin)
    int64_t count = 0;    // samples in it (0 for a leader with no trailer)
    int32_t leader = 0;   // the leader fit's sample index in the recording
    int32_t trailer = -1; // the trailer's last detected step, or -1 when none was found
};

// Leader-to-trailer distances a transmission can have: at least one block at the highest
// frequency scale, at most 1000 blocks at the lowest.
inline constexpr int64_t kMinPairDistance = int64_t{27900} * 100 / 101;
inline constexpr int64_t kMaxPairDistance = 1647 + int64_t{1000} * 27900 * 100 / 99;
// Samples kept before a leader's first detected step and after a trailer's last one (the
// transmitter's own 0.5 s of silence and more), unless another burst is nearer.
inline constexpr int64_t kSectionMarginBefore = 6300;
inline constexpr int64_t kSectionMarginAfter = 1024 + 600 + 6300;
static_assert(kMinPairDistance > 2 * kSectionMarginBefore);

// The leader's best fine fit lies at most about 1800 samples after the first step at which its
// burst is detected. A fit farther in means that the burst began with another one: the trailer
// of a transmission sent back to back, whose 600 samples of silence are shorter than the
// correlation window, so that the two bursts read as one.
inline constexpr int64_t kMergedReach = 2400;
// The fit's window lies within the leader's first 750 samples, and the silence before a leader
// sent back to back is the 600 samples that end the transmission before it: this far before the
// fit lies inside that silence whatever the phase of the scan steps.
inline constexpr int64_t kSplitBeforeFit = 675;

// The tone bursts of the whole recording, in order, from one 1024-point correlation every 750
// samples and the leader's 4096-point fit at the steps where a burst was detected.
// Once `cancel` (may be null) reads true the scan stops where it is (checked every 64 steps) and
// what it returns is not to be used. With `split_merged` (a decoding aid), a leader burst that
// began with another burst (a trailer just before it, the two read as one) is returned as two.
std::vector<Burst> find_bursts(const Recording& rec, const SpectralTables& tables,
                               const std::atomic<bool>* cancel = nullptr, bool split_merged = true);

// The transmissions of the recording, in order: each leader burst paired with the next burst at
// a distance of kMinPairDistance..kMaxPairDistance that is not a leader and passes the trailer
// test at the leader's offset. A leader followed by another leader (or by nothing) before its
// trailer is returned with trailer -1. Each section reaches from kSectionMarginBefore before the
// leader to kSectionMarginAfter after the trailer, but never over a neighbouring burst, so that
// its leader lies in its first half and its trailer in its last half. `cancel` and
// `split_merged` as above: an empty list once `cancel` reads true.
std::vector<Section> find_transmissions(const Recording& rec, const SpectralTables& tables,
                                        const std::atomic<bool>* cancel = nullptr,
                                        bool split_merged = true);

} // namespace tolvane
