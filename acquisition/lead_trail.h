// Leader and trailer search: the run's first stage.
#pragma once

#include <cstdint>

#include "driver/run_state.h"

namespace tolvane {

// Scans for the leader and the trailer, prints both tables, derives drift, block length and the
// number of framing sequences, obtains the framing arrays, sets fc and cpb and prints the block
// length. Returns 0 or the StatusCode that ends the run.
int acquire_leader_trailer();

// Sets fc[k] and cpb from a frequency scale (with the leader's offset) and prints
// "\tclock periods per block is: %10.3f\n". The second demodulator pass calls it again.
void set_fc_cpb(float scale);

// Limits a leader fit to the range the later stages can use: scale 0.99..1.01, offset
// -400..+400 Hz.
void clamp_leader_fit(lt_fit& fit);

// End (exclusive) of the forward leader scan: 9/10 of a recording of up to 100000 samples, half
// of a longer one.
int64_t leader_scan_limit(int64_t nsamp);

} // namespace tolvane
