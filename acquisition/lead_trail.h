// Leader and trailer search: the run's first stage.
#pragma once

#include <array>
#include <cstdint>

#include "design/design.h"
#include "input/recording.h"
#include "output/sink.h"
#include "spectral/spectra.h"

namespace tolvane {

// One search's fit of a tone burst, and the state of its scan.
struct lt_fit {
    int32_t samp_idx;
    float r53;
    float foffset;
    float fscale;
    int32_t lt_state;
    int32_t mode;
    int32_t xc_shift;
    int32_t npk;
    float xc_val;
    int32_t pk_mask;
    float pk_freq[kNumTones];
    float pk_qual[kNumTones];
    int32_t pk_tone[kNumTones];
    int32_t match_tone[kNumTones];
    int32_t nmatch;
};

// What the leader and trailer search found, and what follows from it.
struct Acquisition {
    lt_fit leader{};          // fit of the leader (its scale and offset clamped)
    lt_fit trailer{};         // fit of the trailer
    lt_fit coarse{};          // coarse leader detection of the last scan step
    uint8_t lt_found = 0;     // bit 0 leader complete, bit 1 trailer complete
    int32_t D = 0;            // trailer minus leader sample index
    double drift_rate = 0.0;  // Hz per second
    double ph_acc = 0.0;      // radians per sample squared
    double ph_acc_half = 0.0; // ph_acc / 2
    int32_t nframe = 0;       // framing sequences expected
    int32_t nblock = 0;       // code blocks, nframe - 1
};

// Sub-carrier frequencies and block length for one frequency scale.
struct SubcarrierPlan {
    std::array<double, kNumSub> fc{}; // corrected sub-carrier frequencies, Hz
    float cpb = 0.0f;                 // clock periods (samples) per block
};

// Scans the recording for the leader and the trailer, prints both tables and derives drift and
// the number of framing sequences into `out`. Returns 0 or the StatusCode that ends the run.
int acquire_leader_trailer(const Recording& rec, const SpectralTables& tables, Reporter& rep,
                           Acquisition& out);

// The sub-carrier frequencies pm_nom_ctr[k] * scale + offset and the block length 27900 / scale.
SubcarrierPlan plan_subcarriers(float scale, float offset);
// Prints "\tclock periods per block is: %10.3f\n".
void print_block_length(Reporter& rep, float cpb);

// For a recording that stops before its trailer: the code blocks after the leader whose data lie
// wholly in the recording's nsamp samples, wherever in its first scan step the leader began (0
// when there is none).
int32_t blocks_held_after_leader(int64_t nsamp, const lt_fit& leader);
// Completes an acquisition whose trailer was not found as if the transmission had `nblock`
// blocks: the trailer where such a transmission has it (at the leader's frequency scale and
// offset, so no drift), its distance, and the framing sequences and blocks that follow from it.
void lay_from_leader(Acquisition& a, int32_t nblock);

// One scan step's tone tests on their own, for a scan over the whole recording. The leader test
// is the forward search's: the 1024-point burst correlation at `sidx`, then the 4096-point fit
// 1536 samples before it; the trailer test is the backward search's 1024-point one at `sidx`,
// relative to a leader offset. Each returns true when the step passes (a detected burst with more
// than 4 tones at the right spacing) and then fills `fit` (pk_freq compacted to the kept tones,
// fscale and foffset fitted, r53 the burst quality, samp_idx the fit's position); false also
// when the samples cannot be read.
bool burst_correlation_at(const Recording& rec, const SpectralTables& t, SpectrumWork& w,
                          int32_t sidx, float* row, float& xc_val, int32_t& xc_shift);
bool leader_test_at(const Recording& rec, const SpectralTables& t, SpectrumWork& w, int32_t sidx,
                    lt_fit& fit);
bool trailer_test_at(const Recording& rec, const SpectralTables& t, SpectrumWork& w, int32_t sidx,
                     float leader_offset, lt_fit& fit);

} // namespace tolvane
