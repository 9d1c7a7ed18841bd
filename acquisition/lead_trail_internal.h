// Steps of the leader and trailer search, for their own tests.
#pragma once

#include "acquisition/lead_trail.h"

namespace tolvane {

// Limits a leader fit to the range the later stages can use: scale 0.99..1.01, offset
// -400..+400 Hz.
void clamp_leader_fit(lt_fit& fit);

// One scan step of a search's state machine after the spacing test passed with m kept tones of
// quality q: stores a fit of r.pk_freq (compacted) at sample index pos when it improves on the
// stored one, and marks the search complete (bit done_bit of found) at the second step that
// does not.
void lt_update(lt_fit& r, const int32_t* kept, int m, float q, int32_t pos, uint8_t done_bit,
               uint8_t& found);
// One scan step in which the burst was not detected: a search with a stored fit is complete.
void lt_burst_lost(lt_fit& r, uint8_t done_bit, uint8_t& found);

// True when a burst correlation counts as a detected burst: greater than 0.6, compared in double
// precision (a correlation that is not a number never is).
bool burst_detected(float xc_val);

// Framing sequences expected between a leader and a trailer d samples apart at frequency scale
// `scale`: ceil((d - 1647) / (27900 / scale)), the quotient in double precision.
int32_t framing_count(int32_t d, float scale);

// Largest leader-to-trailer distance, in samples, of one transmission (the longest a transmission
// can be, at the lowest frequency scale, with one block to spare); a larger distance ends the run
// with StatusCode 17.
int64_t max_lead_to_trail();

// End (exclusive) of the forward leader scan: 9/10 of a recording of up to 100000 samples, half
// of a longer one.
int64_t leader_scan_limit(int64_t nsamp);

} // namespace tolvane
