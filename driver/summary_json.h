// The outcome of a decode as a machine-readable summary (JSON), for scripts.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "driver/decoder.h"

namespace tolvane {

// The version of the summary's layout: raised when a field changes its meaning or goes (new
// fields may come without it).
inline constexpr int kSummarySchemaVersion = 2;

// What the program knows of a run beyond its outcome: the recording as named on the command line,
// the messages it printed (consecutive repeats counted) and the wall-clock time of the decode.
struct RunInfo {
    std::string input;                                 // "-": standard input
    std::vector<std::pair<std::string, int>> messages; // each line and how often it came in a row
    double wall_seconds = -1.0;                        // -1: not measured
};

// The summary of `o`: status, exit value, mode (voted, used, weights), blocks, the recovered
// file (name, bytes written, transmitted length, intact or damaged, byte ranges of bad blocks).
// A run that found several transmissions gives instead its result ("intact" when all were),
// exit value, summary line and a "transmissions" array of such summaries (each with its
// "section": first and last sample in the recording); with one transmission found by a scan the
// single layout is kept, with its "section".
// Every summary starts with `schema_version` and has `input` (path, seconds, sample rate: the path
// null without `info`); each run's summary has `tuning` (the frequency offset and the clock scale,
// null before the leader and trailer were found); with `info` the top level also has `messages`
// and `speed`.
std::string outcome_json(const DecodeOutcome& o, const RunInfo* info = nullptr);

// The same summary on one line, with its newline: a record of a listening run's summary file.
std::string outcome_json_line(const DecodeOutcome& o, const RunInfo* info = nullptr);

// Writes outcome_json(o) and a newline to `path` ("-": standard output). Returns false with
// `err` set when it cannot be written.
bool write_outcome_json(const DecodeOutcome& o, const std::string& path, std::string& err,
                        const RunInfo* info = nullptr);

} // namespace tolvane
