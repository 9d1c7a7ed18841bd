// A whole transmission of a file, as samples: the blocks built and encoded, the levels
// pre-compensated, the silence before and after, the peak-to-mean limit and the gain; what the
// transmitter program writes into its WAV file, for a caller that wants the samples themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transmit/tx.h"
#include "transmit/tx_papr.h"

namespace tolvane::tx {

struct TransmitOptions {
    int mode = 0;          // error-correction mode 0 .. 3
    int min_blocks = 3;    // blocks sent at least (1 .. 1000)
    double prefix_s = 0.5; // silence before the leader, seconds (0 .. 3600)
    double suffix_s = 0.5; // and after the trailer
    double level_db = 0.0; // gain (-90 .. 40 dB)
    double papr_db = 0.0;  // peak-to-mean power ratio to limit to (5 .. 12 dB); 0: no limit
    int threads = 0;       // 0: the cores of the affinity mask, at most 8
    Progress progress;     // told the pre-compensation's percent; may be empty
};

struct Transmission {
    std::string error;            // why nothing was made ("" when the samples are there)
    bool usage_error = false;     // the error is in the arguments (otherwise in the making)
    std::vector<int16_t> samples; // at 11025 Hz
    int blocks = 0;
    int64_t clipped = 0;       // samples clipped to 16 bits by the gain
    double precomp_rms = 0.0;  // the pre-compensation check: levels read back against
    double precomp_max = 0.0;  // their targets
    bool papr_limited = false; // with papr_db, the ratio before and after and the passes
    PaprResult papr;
    bool ok() const { return error.empty(); }
};

// The transmission of `body` sent under `name` (1 to 80 bytes; the body at most 65535 bytes).
Transmission make_transmission(const std::vector<uint8_t>& body, const std::string& name,
                               const TransmitOptions& opt);

} // namespace tolvane::tx
