// The receiver's stages composed as the driver composes them, for end-to-end tests that look at
// the intermediate results (tracks, framing) of a real recording.
#pragma once

#include <string>

#include "acquisition/lead_trail.h"
#include "demod/demod.h"
#include "input/recording.h"
#include "output/sink.h"
#include "sync/sync.h"

namespace tvtest {

// The recording file, read into memory as the receiver reads it (an empty recording and a test
// failure when it cannot be read).
tolvane::Recording load_recording(const std::string& path);

// Demodulation and synchronisation as the receiver composes them: framing search, a second
// demodulator pass when the block period had to be corrected, then the final framing. A failed
// demodulation is a fatal test failure.
void demodulate_and_synchronise(const tolvane::Recording& rec, tolvane::Acquisition& acq,
                                tolvane::Reporter& rep, tolvane::Tracks& tracks,
                                tolvane::Framing& framing);

} // namespace tvtest
