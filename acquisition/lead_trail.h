// Leader and trailer search: the run's first stage.
#pragma once

namespace tolvane {

// Scans for the leader and the trailer, prints both tables, derives drift, block length and the
// number of framing sequences, obtains the framing arrays, sets fc and cpb and prints the block
// length. Returns 0 or the StatusCode that ends the run.
int acquire_leader_trailer();

// Sets fc[k] and cpb from a frequency scale (with the leader's offset) and prints
// "\tclock periods per block is: %10.3f\n". The second demodulator pass calls it again.
void set_fc_cpb(float scale);

} // namespace tolvane
