// The receiver's command line: options before the positional arguments, and the positional form
// `datafile [sample_freq(Hz)]` unchanged when no option is given.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/decoder.h"
#include "output/sink.h"

namespace tolvane {

struct CliArgs {
    enum class Action {
        kRun,       // decode `datafile`
        kHelp,      // --help
        kVersion,   // --version
        kUsage,     // no data file: the banner and the usage message, exit -1
        kBadOption, // an unknown option or a bad option value: `error`, a short usage line, exit -1
    };
    Action action = Action::kRun;
    std::string error;
    std::string datafile;            // "-": standard input
    std::optional<std::string> rate; // the sample_freq argument as given
    std::string output_dir;          // "" : the working directory
    bool quiet = false;              // no report; the summary lines go to standard error
    int threads = 0;                 // 0: the machine's hardware threads
    int channel = 0;                 // from 1; 0: the first
    std::optional<bool> progress;    // none: when standard error is a terminal
    std::string json;                // --json FILE ("-": standard output); "": none
    bool overwrite = false;          // --overwrite: replace an existing file of the name
    bool strict = false;             // --strict: no decoding aids
    bool scan = false;               // --scan: decode every transmission in the recording
    std::string plot;                // --plot FILE (.png, .svg or .pdf); "": none
    bool listen = false;             // --listen: `datafile` is a stream listened to as it comes
    double duration = -1.0;          // --duration SECONDS of listening (-1: until it ends)
    std::string keep_partial;        // --keep-partial FILE.wav
    std::string device;              // --device NAME: listen to an audio input device
    std::string http_host;           // --http [ADDR:]PORT: serve the live page there
    int http_port = -1;              // (-1: no live page; 0: any free port)
};

// Parses the arguments after the program name.
CliArgs parse_cli(const std::vector<std::string>& args);

// A plain decimal number: digits, optionally a point and more digits; nothing else (no sign,
// exponent, hexadecimal, spaces or trailing text).
bool parse_plain_decimal(const std::string& s, double& v);

// "[ADDR:]PORT" ("8080", "0.0.0.0:8080", "[::1]:8080") into host and port (0 to 65535); the
// host is 127.0.0.1 when none is given. False when it is not of that form.
bool parse_http_address(const std::string& s, std::string& host, int& port);

// The usage line shown after a bad option, and the --help text.
extern const char kCliUsageLine[];
extern const char kCliHelp[];

// Passes on only the summary lines of a report ("Decoded result is file: ..." and "... bad blocks
// detected, ..."), for --quiet.
class SummaryOnlySink : public Sink {
  public:
    explicit SummaryOnlySink(Sink& to) : to_(to) {}
    void write(const char* text, size_t n) override;
    void flush() override;

  private:
    Sink& to_;
    std::string line_;
};

// The messages of a run on their way to standard error, kept for the summary. With `collapse`,
// a line that repeats the one before it is held and counted, and the line is written once, with
// "(N times)" after it, when a different line comes or the run ends (finish()); without it every
// line is passed on as it comes. Either way lines() holds them collapsed, with their counts.
class MessageLog : public Sink {
  public:
    MessageLog(Sink& to, bool collapse) : to_(to), collapse_(collapse) {}
    void write(const char* text, size_t n) override;
    void flush() override;
    // Writes the line held (and any unfinished one). A non-empty `summary` line goes just before
    // the last line when `before_last`, otherwise after it.
    void finish(const std::string& summary = "", bool before_last = false);
    const std::vector<std::pair<std::string, int>>& lines() const { return lines_; }
    // What has come but is not written yet (the line held for its count, an unfinished line),
    // for a process that must end at once, from any thread: handed over once, so that it is not
    // written twice; empty without waiting when another thread is writing just then.
    std::string take_unwritten();

  private:
    std::mutex m_; // the writes come from the run, take_unwritten from the one that ends it
    Sink& to_;
    bool collapse_;
    std::string part_;   // the line being written, up to its newline
    std::string held_;   // the last complete line, not yet passed on (with collapse)
    int held_count_ = 0; // how often it came in a row (0: none held)
    std::vector<std::pair<std::string, int>> lines_;
    void line(const std::string& l);
    void emit_held();
    void put(const std::string& l);
};

// The one-line summary of a decode for standard error: the audio level, the frequency offset, the
// clock error, the SNR, and the speed (the recording's length over `wall_seconds`), each when it
// is known ("level -16.4 dBFS RMS, offset +37.0 Hz, clock +2000 ppm, SNR 18.2 dB, 17.4 s of audio
// at 412x real time").
std::string run_summary_line(const DecodeOutcome& o, double wall_seconds);

// "SIGINT", "SIGTERM", "SIGHUP" (or "signal N").
std::string signal_name(int sig);

} // namespace tolvane
