// The outcome of a decode as a machine-readable summary (JSON), for scripts.
#pragma once

#include <string>

#include "driver/decoder.h"

namespace tolvane {

// The summary of `o`: status, exit value, mode (voted, used, weights), blocks, the recovered
// file (name, bytes written, transmitted length, intact or damaged, byte ranges of bad blocks).
// A run that found several transmissions gives instead its result ("intact" when all were),
// exit value, summary line and a "transmissions" array of such summaries (each with its
// "section": first and last sample in the recording); with one transmission found by a scan the
// single layout is kept, with its "section".
std::string outcome_json(const DecodeOutcome& o);

// The same summary on one line, with its newline: a record of a listening run's summary file.
std::string outcome_json_line(const DecodeOutcome& o);

// Writes outcome_json(o) and a newline to `path` ("-": standard output). Returns false with
// `err` set when it cannot be written.
bool write_outcome_json(const DecodeOutcome& o, const std::string& path, std::string& err);

} // namespace tolvane
