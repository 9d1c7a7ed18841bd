// The receiver as a library: decode a recording (a file or samples in memory) into a directory,
// with the report and the messages going to sinks the caller provides.
//
// The run is a fixed sequence of stages, each a function of the results before it:
//   Recording --acquire_leader_trailer--> Acquisition --plan_subcarriers--> SubcarrierPlan
//   --demodulate--> Tracks --frame_search (and, when the block period had to be corrected, a
//   second demodulate and frame_search at the new scale), fix_framing--> Framing
//   --determine_ec_mode--> ModeDecision --decode_blocks--> BlocksResult (and the files).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "design/design.h"
#include "driver/run_trace.h"
#include "input/audio_file.h"
#include "output/output_dir.h"
#include "output/run_files.h"
#include "output/sink.h"

namespace tolvane {

struct Tracks;

struct DecodeOptions {
    // Sample rate of the recording in Hz (2000 .. 100000); none means 11025. A value outside the
    // range (or not a number) ends the run with status 31.
    std::optional<double> sample_rate;
    // The program named in the report's version line.
    std::string program = kProgramName;
    // Turns every decoding aid off: the run does exactly the plain procedure (the mode
    // voted from the identification words is used as it is).
    bool strict = false;
    // Lets the recovered file replace an existing regular file of its name (otherwise it goes
    // to name.1, name.2, ...).
    bool overwrite = false;
    // Polled between the stages and inside the long ones (every few milliseconds of work: the
    // reading of a pipe, the scan, the demodulation, the framing search, the block sampling and
    // the block loop): when it reads true, the run removes the files it made and returns an
    // outcome with `cancelled` set; nothing a stage left unfinished is used. May be null.
    const std::atomic<bool>* cancel = nullptr;
    // The signal that raised `cancel`, when a signal did: a cancelled run's exit value is 128 +
    // it, as a process ended by that signal exits (130, SIGINT's, when none is given).
    const std::atomic<int>* cancel_signal = nullptr;
    // The files the run makes are listed there while they are its own, for a program that may
    // have to end before the run does (output/run_files.h). May be null.
    RunFiles* files = nullptr;
    // Channel of a multi-channel recording to decode, from 1; 0 means the first.
    int channel = 0;
    // Threads for the work that is independent between sub-carriers: 0 means the hardware threads
    // the process may run on, 1 the calling thread alone. The results are the same for every
    // count.
    int threads = 0;
    // Looks for every transmission in the whole recording and decodes each one from its own
    // section (see driver/scan.h). Without it this is done only when the leader or the trailer
    // is not where the plain search looks (status 10 or 11), unless `strict` is set.
    bool scan = false;
    // How the output directory is named in messages.
    std::string output_dir_name = ".";
    // Told as the run goes: the stage ("reading the recording", "locating leader and trailer",
    // "demodulating", "decoding blocks", ...) and its percent done (-1 when not known). Empty: no
    // progress. Called on the decoding thread: with it, the demodulation runs on a thread of its
    // own (with `threads` as above) while the decoding thread waits and tells its percent.
    std::function<void(const char* stage, int percent)> progress;
    // Keep what a picture of the run needs (DecodeOutcome::trace); changes nothing else.
    bool observe = false;
    // The samples given to decode_samples are one transmission's section, found by a scan (a
    // listener's): they are decoded as a scan decodes each section, never scanned again.
    bool one_section = false;
    // Names in the output directory that other files of the caller will take (a summary, a
    // picture): the recovered file and its block files keep off them, as off existing files.
    std::vector<std::string> taken_names;
    // The most of a recording held in memory: frames of a file that is decoded or resampled, and
    // 16-bit samples of a stream that cannot be re-read (standard input, a pipe, a device), 2
    // bytes each after its header. A longer one ends with status 18 before it is decoded. (A
    // canonical WAV or raw file is read from the file as the stages need it, whatever its length.)
    int64_t max_held_frames = kDefaultMaxFrames;
    // Storage for the demodulated tracks, kept by a caller that decodes one transmission after
    // another (a scan's sections, a listener's transmissions) so that each reuses the memory of
    // the one before instead of mapping and faulting in its own; null: the run's own. Only one
    // run at a time may use it; what it holds between runs is never read.
    Tracks* track_storage = nullptr;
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
    int32_t mode_voted = -1;   // mode of the vote (-1: the run ended before it)
    int32_t mode_used = -1;    // mode the blocks were decoded with
    std::array<float, 4> mode_weights{}; // the vote's weights

    // The recovered file, when one was written.
    struct ByteRange {
        int32_t block = 0; // the block that contributed the bytes
        int64_t first = 0; // first byte
        int64_t last = 0;  // last byte (inclusive)
    };
    bool file_written = false;         // a recovered file was left under `recovered`
    bool intact = false;               // every byte of it came from a good block, none missing
    int32_t file_len = -1;             // length block 0 announced (-1 when not known)
    int32_t blocks_used = 0;           // blocks the file was built from
    int32_t blocks_ignored = 0;        // later blocks that were not needed
    bool write_failed = false;         // writing the file failed: it is incomplete
    bool block_files_failed = false;   // some good blocks' files could not be saved
    std::vector<ByteRange> bad_ranges; // bytes of the file that came from bad blocks
    std::string final_line;            // the run's last message line (no newline)
    bool cancelled = false;            // the run was stopped through DecodeOptions::cancel

    // A run that scanned the recording: every transmission found, in order (the fields above are
    // then those of the first one not recovered intact, or of the first one; exit_value is 0 only
    // when all were intact, and final_line is the summary line). Empty otherwise.
    std::vector<DecodeOutcome> transmissions;
    int64_t first_sample = -1; // a scanned transmission's section in the recording (-1: none)
    int64_t last_sample = -1;
    SignalQuality quality; // the SNR estimate (known once the block stage is reached)
    AudioLevel level;      // the level of the samples decoded (known once they were read)
    // The recording as decoded: its length in seconds and the rate its header gave (or the rate
    // it was decoded at when it has none); -1 and 0 when it was never read.
    double input_seconds = -1.0;
    int64_t input_rate = 0;
    // The leader's fit, once the leader and the trailer were found: the frequency offset and the
    // clock scale the blocks were demodulated with (the scale as the framing corrected it).
    struct Tuning {
        bool known = false;
        double offset_hz = 0.0;
        double clock_scale = 1.0;
    };
    Tuning tuning;
    std::shared_ptr<const RunTrace> trace; // with DecodeOptions::observe, once levels were read
};

// Writes the program's banner (the report's first lines).
void print_banner(Reporter& rep);

// Decodes the recording at `path` ("-": standard input): any audio file libsndfile reads, resampled
// to 11025 Hz unless a sample rate is given; a file it does not recognise is read as 16-bit
// little-endian mono samples after a 44-byte header (see input/audio_file.h). A resampled recording
// is the same on every machine only after use_portable_resampling() (input/audio_file.h), which
// the program calls at its start.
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
