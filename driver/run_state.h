// Run state shared by the receiver's stages.
//
// The receiver is one thread running a fixed sequence of stages. Everything a later stage needs
// from an earlier one lives here, as process-global state owned by the driver. Stage procedures
// take their arrays as arguments where they can (so they can be tested alone); the stage entry
// points wire them to this state.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tolvane {

// ---------------------------------------------------------------------------------------------
// Constants of the design
// ---------------------------------------------------------------------------------------------
inline constexpr int kNumSub = 8;    // sub-carriers
inline constexpr int kNumTones = 12; // leader/trailer tones
inline constexpr int hdr_lenb = 44;  // recording header bytes, skipped
inline constexpr int sstepW = 750;   // leader/trailer scan step in samples
inline constexpr double kDefaultTPeriod = 0.00009070294784580499; // 1/11025 s
inline constexpr const char* kProgramName = "Tolvane-demod-decode";
inline constexpr const char* kVersion = "2003Jun02";
inline constexpr const char* kScratchName = "pm8-scratch";
inline constexpr const char* kScratchName2 = "pm8-scratch2";
inline constexpr const char* kDefaultOutName = "Tolvane-decode-default.out";

// Nominal sub-carrier frequencies in Hz, 230 Hz apart.
inline constexpr std::array<double, kNumSub> pm_nom_ctr = {575.0,  805.0,  1035.0, 1265.0,
                                                           1495.0, 1725.0, 1955.0, 2185.0};
// Time stagger of the framing sequences of sub-carrier k behind sub-carrier 0, track samples.
inline constexpr std::array<int32_t, kNumSub> soff = {0, 11, 22, 34, 45, 56, 67, 79};

// ---------------------------------------------------------------------------------------------
// Input recording
// ---------------------------------------------------------------------------------------------
struct FileCloser {
    void operator()(std::FILE* f) const noexcept {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

extern double t_period; // sample period in seconds
extern float t_step;    // t_period rounded to single precision
extern FilePtr inf;     // the open recording, binary read
extern int64_t nsamp;   // samples after the header
extern int32_t sidx;    // scan position / chunk position
extern int win_flg;     // 1 = apply the analysis windows
extern double f_stepd;  // bin width of the 4096-point spectrum, Hz
extern double f_stepdW; // bin width of the 1024-point spectrum, Hz
extern char ilc;        // report character of the current block
extern int status;      // the run's current StatusCode
extern int nbad;        // bad code blocks

// ---------------------------------------------------------------------------------------------
// Acquisition (leader and trailer search)
// ---------------------------------------------------------------------------------------------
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

extern lt_fit lead_x[3]; // 0 leader, 1 trailer, 2 coarse leader detection
extern uint8_t lt_found; // bit 0 leader complete, bit 1 trailer complete
extern int exidx[kNumTones];
extern int exidxW[kNumTones];
extern int32_t D;          // trailer minus leader sample index
extern double drift_rate;  // Hz per second
extern double ph_acc;      // radians per sample squared
extern double ph_acc_half; // ph_acc / 2
extern float cpb;          // clock periods (samples) per block
extern int32_t nframe;     // framing sequences expected
extern int32_t nblock;     // code blocks, nframe - 1
extern double fc[kNumSub]; // corrected sub-carrier frequencies, Hz

// ---------------------------------------------------------------------------------------------
// Tracks
//
// Entry i of every track belongs to input sample L + 2149 + i. Reading rule, for every stage:
// a track reads as 0 outside its valid part [0, valid), on both sides, for any index. The storage
// keeps kTrackGuard zeros before entry 0 and at least kTrackGuard zeros after the valid part, so a
// window [i, i + n) within that reach can be read straight from data(); window() falls back to a
// zero-filled copy for any window beyond it. Writes go only to the valid part: a writer clamps its
// span to [0, valid).
// ---------------------------------------------------------------------------------------------
inline constexpr int64_t kTrackGuard = 4096;

struct Track {
    std::vector<float> store; // kTrackGuard zeros, valid entries, zeros (at least kTrackGuard)
    int64_t valid = 0;        // number of valid entries

    // Sizes the storage for `n` valid entries, all zero. Throws std::bad_alloc on failure.
    void reset(int64_t n) {
        valid = n < 0 ? 0 : n;
        store.assign(static_cast<size_t>(valid + 2 * kTrackGuard), 0.0f);
    }
    void release() {
        std::vector<float>().swap(store);
        valid = 0;
    }
    float* data() { return store.data() + kTrackGuard; }
    const float* data() const { return store.data() + kTrackGuard; }
    // One entry, 0 outside the valid part.
    float at(int64_t i) const { return (i >= 0 && i < valid) ? data()[i] : 0.0f; }
    // True when [i, i + n) lies within the zero-guarded storage, so data() + i may be read.
    bool in_reach(int64_t i, int64_t n) const {
        return !store.empty() && i >= -kTrackGuard && i + n <= valid + kTrackGuard;
    }
    // Pointer to n entries starting at i: straight into the storage when within reach, else a
    // zero-extended copy in `scratch` (which must hold n floats).
    const float* window(int64_t i, int64_t n, float* scratch) const {
        if (in_reach(i, n)) return data() + i;
        for (int64_t j = 0; j < n; ++j) scratch[j] = at(i + j);
        return scratch;
    }
};

extern int64_t ntrack;       // values per scratch file (samples from L + 2048 to the end)
extern Track dif7n[kNumSub]; // phase-difference tracks, level units
extern Track dmamp[kNumSub]; // amplitude tracks

// ---------------------------------------------------------------------------------------------
// Framing arrays and synchronisation results
// ---------------------------------------------------------------------------------------------
extern std::vector<float> frame_mse;
extern std::vector<int32_t> frame_pos[kNumSub];
extern std::vector<uint8_t> frame_good[kNumSub];
extern std::vector<float> frame_bias[kNumSub];

extern double best_product[kNumSub];
extern int32_t best_offset[kNumSub];
extern int32_t search_start;
extern int32_t best_subcarrier;
extern int32_t anchor_frame;
extern int32_t clock_adjust;
extern float refined_cpb;
extern float fit_slope[kNumSub];
extern float fit_offset[kNumSub];
extern float final_cpb;
extern int32_t sc0_shift;
extern int pass_number; // 0 first demodulator pass, 1 second

// ---------------------------------------------------------------------------------------------
// Error-correction mode
// ---------------------------------------------------------------------------------------------
extern float ec_mode_dist[4];
extern int32_t ec_mode;
extern int32_t k1;
extern int32_t t1;
extern int32_t iidx_mn1;

// ---------------------------------------------------------------------------------------------
// Block loop and file recovery
// ---------------------------------------------------------------------------------------------
inline constexpr int kSlots = 310;
inline constexpr int kCodeLen = 306;
extern uint32_t cb[kCodeLen]; // outer code word, carried across blocks
extern double slot_pos[kNumSub][kSlots];
extern uint8_t slot_mark[kNumSub][kSlots];
extern float chan_val[kNumSub];

// ---------------------------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------------------------
// Clears every stage's state to its start value (the tests call it between cases).
void reset_run_state();
// Releases tracks, scratch files, framing arrays and the input file, in that order.
void release_run_state();

// Scratch files are owned by the demodulation stage; the driver only asks it to clean up.
// Registered by the demodulation stage; called by release_run_state().
void release_scratch_files();

} // namespace tolvane
