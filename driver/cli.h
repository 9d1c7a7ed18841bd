// The receiver's command line: options before the positional arguments, and the positional form
// `datafile [sample_freq(Hz)]` unchanged when no option is given.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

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

} // namespace tolvane
