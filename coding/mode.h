// Error-correction mode determination from the identification words.
#pragma once

#include <cstdint>
#include <vector>

namespace tolvane {

struct Track;

extern const int32_t kx[4];
extern const int32_t iidx_mnx[4];
extern const uint32_t ec_mode_id1xxsym[4];
extern const uint32_t ec_mode_id2xxsym[4];

// Reads the identification words around the first and last framing sequences, prints the
// weights table and sets ec_mode, k1, t1, iidx_mn1 and ec_mode_dist.
void determine_ec_mode();

// The determination on explicit arrays: tracks[0..7], framing positions fpos[0..7] (nframe
// entries each), weights out (4 floats). A reading whose track index lies outside the valid part
// of its track, or whose framing position is missing, is skipped and casts no vote. Prints the
// weights table and returns the selected mode 0..3.
int determine_ec_mode_on(const Track* tracks, const std::vector<int32_t>* fpos, int32_t nframe,
                         float* weights);

} // namespace tolvane
