/*
 * Holds the process-global variables through which the decoding stages pass their results on, and
 * the two functions that clear them between runs. reset_run_state() begins with
 * release_run_state(), which frees the tracks and framing arrays and closes the recording, and
 * then assigns start values to plain variables. Nothing here locks, so only the decoding thread
 * may touch these variables.
 */
#include "driver/run_state.h"

#include <cstring>

namespace tolvane {

double t_period = kDefaultTPeriod;
// Set separately from t_period: code that changes t_period must also store the rounded value here,
// or the two disagree.
float t_step = static_cast<float>(kDefaultTPeriod);
FilePtr inf;
int64_t nsamp = 0;
int32_t sidx = 0;
int win_flg = 1;
double f_stepd = 0.0;
double f_stepdW = 0.0;
char ilc = '+';
int status = 0;
int nbad = 0;

lt_fit lead_x[3];
uint8_t lt_found = 0;
int exidx[kNumTones];
int exidxW[kNumTones];
int32_t D = 0;
double drift_rate = 0.0;
double ph_acc = 0.0;
double ph_acc_half = 0.0;
float cpb = 0.0f;
int32_t nframe = 0;
int32_t nblock = 0;
double fc[kNumSub];

int64_t ntrack = 0;
Track dif7n[kNumSub];
Track dmamp[kNumSub];

std::vector<float> frame_mse;
std::vector<int32_t> frame_pos[kNumSub];
std::vector<uint8_t> frame_good[kNumSub];
std::vector<float> frame_bias[kNumSub];

double best_product[kNumSub];
int32_t best_offset[kNumSub];
int32_t search_start = 0;
int32_t best_subcarrier = 0;
int32_t anchor_frame = 0;
int32_t clock_adjust = 0;
float refined_cpb = 0.0f;
float fit_slope[kNumSub];
float fit_offset[kNumSub];
float final_cpb = 0.0f;
int32_t sc0_shift = 0;
int pass_number = 0;

float ec_mode_dist[4];
int32_t ec_mode = 0;
int32_t k1 = 32;
int32_t t1 = 16;
int32_t iidx_mn1 = 32;

uint32_t cb[kCodeLen];
double slot_pos[kNumSub][kSlots];
uint8_t slot_mark[kNumSub][kSlots];
float chan_val[kNumSub];

void reset_run_state() {
    release_run_state();
    // These assignments repeat the initialisers of the definitions above, so a new start value has
    // to be changed in both places.
    t_period = kDefaultTPeriod;
    t_step = static_cast<float>(kDefaultTPeriod);
    nsamp = 0;
    sidx = 0;
    win_flg = 1;
    ilc = '+';
    status = 0;
    nbad = 0;
    // Zero bytes suffice because lt_fit holds only integers and floats; a member with a
    // constructor would rule memset out.
    std::memset(lead_x, 0, sizeof lead_x);
    lt_found = 0;
    std::memset(exidx, 0, sizeof exidx);
    std::memset(exidxW, 0, sizeof exidxW);
    D = 0;
    drift_rate = ph_acc = ph_acc_half = 0.0;
    cpb = 0.0f;
    nframe = nblock = 0;
    for (int k = 0; k < kNumSub; ++k) {
        fc[k] = 0.0;
        best_product[k] = 0.0;
        best_offset[k] = 0;
        fit_slope[k] = fit_offset[k] = 0.0f;
    }
    ntrack = 0;
    search_start = best_subcarrier = anchor_frame = clock_adjust = 0;
    refined_cpb = final_cpb = 0.0f;
    sc0_shift = 0;
    pass_number = 0;
    std::memset(ec_mode_dist, 0, sizeof ec_mode_dist);
    ec_mode = 0;
    k1 = 32;
    t1 = 16;
    iidx_mn1 = 32;
    std::memset(cb, 0, sizeof cb);
    std::memset(slot_pos, 0, sizeof slot_pos);
    std::memset(slot_mark, 0, sizeof slot_mark);
    std::memset(chan_val, 0, sizeof chan_val);
}

void release_run_state() {
    for (int k = 0; k < kNumSub; ++k) dif7n[k].release();
    for (int k = 0; k < kNumSub; ++k) dmamp[k].release();
    release_scratch_files();
    // Swapping with an empty temporary gives the memory back, where clear() would keep the
    // capacity.
    std::vector<float>().swap(frame_mse);
    for (int k = 0; k < kNumSub; ++k) std::vector<float>().swap(frame_bias[k]);
    for (int k = 0; k < kNumSub; ++k) std::vector<uint8_t>().swap(frame_good[k]);
    for (int k = 0; k < kNumSub; ++k) std::vector<int32_t>().swap(frame_pos[k]);
    inf.reset();
}

} // namespace tolvane
