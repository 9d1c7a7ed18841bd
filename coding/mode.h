// Error-correction mode determination from the identification words.
#pragma once

#include <cstdint>

namespace tolvane {

extern const int32_t kx[4];
extern const int32_t iidx_mnx[4];
extern const uint32_t ec_mode_id1xxsym[4];
extern const uint32_t ec_mode_id2xxsym[4];

// Reads the identification words around the first and last framing sequences, prints the
// weights table and sets ec_mode, k1, t1, iidx_mn1 and ec_mode_dist.
void determine_ec_mode();

} // namespace tolvane
