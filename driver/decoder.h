// The receiver as a library: decode a recording (a file or samples in memory) into a directory,
// with the report and the messages going to sinks the caller provides.
//
// The run is a fixed sequence of stages, each a function of the results before it:
//   Recording --acquire_leader_trailer--> Acquisition --plan_subcarriers--> SubcarrierPlan
//   --demodulate--> Tracks --frame_search (and, when the block period had to be corrected, a
//   second demodulate and frame_search at the new scale), fix_framing--> Framing
//   --determine_ec_mode--> ModeDecision --decode_blocks--> BlocksResult (and the files).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "design/design.h"
#include "output/output_dir.h"
#include "output/sink.h"

namespace tolvane {

struct DecodeOptions {
    // Sample rate of the recording in Hz (2000 .. 100000); none means 11025. A value outside the
    // range (or not a number) ends the run with status 31.
    std::optional<double> sample_rate;
    // The program named in the report's version line.
    std::string program = kProgramName;
    // Threads for the work that is independent between sub-carriers: 0 means the hardware threads
    // the process may run on, 1 the calling thread alone. The results are the same for every
    // count.
    int threads = 0;
};

struct DecodeOutcome {
    int status = 0;            // StatusCode of the run (0: the file was recovered)
    int nbad = 0;              // bad code blocks
    int exit_value = 0;        // the process exit value of the run (bad blocks, or -status)
    int32_t blocks = 0;        // code blocks between leader and trailer (0 if never found)
    std::string recovered;     // name the recovered file was written under ("" if none)
    int64_t bytes_written = 0; // bytes of the recovered file
    std::string report;        // the report, when the call captured it
    std::string messages;      // the messages, when the call captured them
};

// Writes the program's banner (the report's first lines).
void print_banner(Reporter& rep);

// Decodes the recording at `path` (16-bit little-endian samples after a 44-byte header).
DecodeOutcome decode_file(const std::string& path, const DecodeOptions& opt, Sink& report,
                          Sink& messages, const OutputDir& dir);

// Decodes n samples held in memory; the report names the recording `shown_name`.
DecodeOutcome decode_samples(const int16_t* x, int64_t n, const std::string& shown_name,
                             const DecodeOptions& opt, Sink& report, Sink& messages,
                             const OutputDir& dir);

// The same, with the report and the messages captured into the outcome.
DecodeOutcome decode_file(const std::string& path, const DecodeOptions& opt, const OutputDir& dir);
DecodeOutcome decode_samples(const int16_t* x, int64_t n, const std::string& shown_name,
                             const DecodeOptions& opt, const OutputDir& dir);

} // namespace tolvane
