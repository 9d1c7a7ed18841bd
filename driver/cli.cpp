/*
 * Turns the command line into a CliArgs and shapes the text a run prints: filters and logs for its
 * messages, a one-line summary and names for signals. parse_cli works in two passes, first sorting
 * words into options and positional arguments, then acting on the options and checking how they
 * combine; the small parsers above it check single values and report failure by returning false.
 * SummaryOnlySink and MessageLog both cut incoming text into lines, whatever pieces it arrives in,
 * before passing it to the sink behind them. MessageLog may hold its latest line back, so finish
 * or take_unwritten has to be called at the end to get that line out.
 */
#include "driver/cli.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace tolvane {

const char kCliUsageLine[] = "Usage: Tolvane-demod-decode [options] datafile [sample_freq(Hz)]"
                             "   (--help lists the options)";

// The text is separate from the parser's tables: a new option has to be added here, in is_flag or
// takes_value, and as a branch in parse_cli.
const char kCliHelp[] =
    "Usage: Tolvane-demod-decode [options] datafile [sample_freq(Hz)]\n"
    "Recovers the file sent in a recorded transmission. datafile is any audio file (WAV, AIFF,\n"
    "FLAC, OGG, MP3, ...; '-' reads standard input); a file that is not recognised is read as\n"
    "16-bit little-endian mono samples after a 44-byte header. Other rates are resampled to\n"
    "11025 Hz; sample_freq (2000 to 100000) takes the samples at that rate instead.\n"
    "\n"
    "Options (anywhere before a '--'; --name=value is --name value):\n"
    "  -o, --output-dir DIR  write the recovered file and the block files into DIR\n"
    "  -q, --quiet           no report on standard output (the summary goes to standard error)\n"
    "  --channel N           decode channel N of a multi-channel recording (default 1)\n"
    "  --threads N           worker threads (default 0: the machine's hardware threads)\n"
    "  --json FILE           write a machine-readable summary of the run to FILE ('-': standard\n"
    "                        output, instead of the report)\n"
    "  --overwrite           let the recovered file replace an existing file of its name\n"
    "                        (otherwise it goes to NAME.1, NAME.2, ...)\n"
    "  --strict              no decoding aids: the plain procedure (the mode is taken from the\n"
    "                        vote alone); the checks that keep a wrong block from counting\n"
    "                        good still apply\n"
    "  --scan                find and decode every transmission in the recording (done anyway\n"
    "                        when the leader or trailer is not where the plain search looks)\n"
    "  --plot FILE           draw a picture of the run into FILE (.png, .svg or .pdf)\n"
    "  --listen              listen to datafile ('-', a pipe, a FIFO) as it comes and decode\n"
    "                        each transmission as soon as its trailer has passed\n"
    "  --device NAME         listen to the audio input device NAME ('default': the system's\n"
    "                        default input) instead of a datafile\n"
    "  --duration SECONDS    with --listen: stop after this much audio\n"
    "  --keep-partial FILE   with --listen: write the audio of a transmission still being\n"
    "                        received when listening ends into FILE (WAV)\n"
    "  --http [ADDR:]PORT    with --listen or --device: serve a live page of the band, the\n"
    "                        transmissions and the files received at http://ADDR:PORT/\n"
    "                        (ADDR 127.0.0.1 unless given; PORT 0: any free port)\n"
    "  --progress            show progress on standard error even when it is not a terminal\n"
    "  --no-progress         never show progress\n"
    "  --help                show this text and exit\n"
    "  --version             show the version and exit\n"
    "  --                    end of options\n"
    "\n"
    "The exit value is the number of bad blocks (0: every block decoded cleanly) or, on\n"
    "failure, minus a status code (see the manual page); 128 + the signal when SIGINT, SIGTERM\n"
    "or SIGHUP ended the run, in every mode. With several transmissions it is 0 only when every\n"
    "one was recovered intact, otherwise that of the first that was not.\n";

namespace {

// Reads an unsigned decimal in [lo, hi]. Signs, blanks and empty strings are refused, and v is
// left as it was on failure.
bool parse_count(const std::string& s, int lo, int hi, int& v) {
    // Nine digits at most, so that strtol cannot overflow even where long has 32 bits (999999999
    // is below 2^31) and needs no errno check.
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    const long n = std::strtol(s.c_str(), nullptr, 10);
    if (n < lo || n > hi) return false;
    v = static_cast<int>(n);
    return true;
}

// A picture's file name: .png, .svg or .pdf (any case) after at least one character.
bool plot_name_ok(const std::string& s) {
    // Five characters are the least that fit, as in "a.png". The test for '/' refuses "out/.png",
    // whose last component would be an extension without a name.
    if (s.size() < 5 || s[s.size() - 4] != '.' || s[s.size() - 5] == '/') return false;
    std::string ext = s.substr(s.size() - 3);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == "png" || ext == "svg" || ext == "pdf";
}

} // namespace

// Accepts PORT, HOST:PORT or [HOST]:PORT, the brackets being for hosts that contain colons
// themselves. "[::1]:8080" gives host "::1" and port 8080; a bare "8080" keeps 127.0.0.1. host and
// port are written together at the end, so a refused address changes neither.
bool parse_http_address(const std::string& s, std::string& host, int& port) {
    std::string h = "127.0.0.1", p = s;
    if (!s.empty() && s[0] == '[') {
        const size_t close = s.find("]:");
        // A closing bracket at index 1 means an empty host, as in "[]:80".
        if (close == std::string::npos || close < 2) return false;
        h = s.substr(1, close - 1);
        p = s.substr(close + 2);
    } else if (const size_t colon = s.rfind(':'); colon != std::string::npos) {
        h = s.substr(0, colon);
        p = s.substr(colon + 1);
        // The split is at the last colon, so a colon left in the host means an address written
        // without brackets: "::1:80" is refused here rather than guessed at, and ":80" is refused
        // for its empty host.
        if (h.empty() || h.find(':') != std::string::npos) return false;
    }
    int v = 0;
    if (p.size() > 5 || !parse_count(p, 0, 65535, v)) return false;
    host = h;
    port = v;
    return true;
}

// Checks the form by hand before calling strtod, which would also take signs, exponents,
// hexadecimal, "inf" and "nan". "5", "5." and ".5" pass; "." fails because it has no digit.
bool parse_plain_decimal(const std::string& s, double& v) {
    size_t i = 0, digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    }
    if (digits == 0 || i != s.size()) return false;
    // strtod reports a value out of range through errno alone and does not clear it on success, so
    // it is zeroed first. In that case v has already been overwritten although the result is
    // false.
    errno = 0;
    v = std::strtod(s.c_str(), nullptr);
    return errno == 0;
}

namespace {

// A word that is an option: "-x" or "--xyz", but not "-" (standard input) and not a negative
// number (a sample rate given as one is refused as out of range, as ever).
bool is_option(const std::string& s) {
    // A digit or point after the dash marks a number, so "-8000" and "-.5" count as positional
    // words.
    if (s.size() < 2 || s[0] != '-') return false;
    return !(std::isdigit(static_cast<unsigned char>(s[1])) || s[1] == '.');
}

// Whether `s` is one of the words of `list` (each word between single spaces). (One string, not an
// array of pointers: the receiver library holds no data that needs relocating.)
bool one_of(const char* list, const std::string& s) {
    const std::string words = list;
    // The word is searched for with a space on both sides, so "--pro" does not match "--progress".
    // A word containing a space is refused first, or "--scan --listen" passed as one argument
    // would match across two entries. The lists must therefore begin and end with a space.
    return !s.empty() && s.find(' ') == std::string::npos &&
           words.find(" " + s + " ") != std::string::npos;
}

// The options that take no value.
bool is_flag(const std::string& s) {
    // An option missing from this list and from takes_value counts as unknown in parse_cli's first
    // pass, and after the data file it would be taken for the sample rate.
    return one_of(" --help -h --version -q --quiet --overwrite --strict --scan --listen --progress "
                  "--no-progress ",
                  s);
}

// The options that take a value (--name VALUE or --name=VALUE).
bool takes_value(const std::string& s) {
    return one_of(" --duration --device --keep-partial --json --plot -o --http --output-dir "
                  "--channel --threads ",
                  s);
}

} // namespace

// The first pass rewrites "--name=value" as two words, so that the second sees a value in one
// place: right after its option. Errors are returned through action and error, and the first one
// found ends the parsing.
CliArgs parse_cli(const std::vector<std::string>& args_in) {
    CliArgs a;
    // Returns a copy of the arguments as filled so far; after kBadOption the other fields may hold
    // settings from options already read.
    auto bad = [&a](std::string why) {
        a.action = CliArgs::Action::kBadOption;
        a.error = std::move(why);
        return a;
    };
    // Options may come anywhere (until "--"); "--name=value" is "--name value". The words that
    // are not options are the positional arguments, in order.
    std::vector<std::string> args;
    std::vector<std::string> positional;
    bool options_done = false;
    for (size_t k = 0; k < args_in.size(); ++k) {
        const std::string& s = args_in[k];
        // After the data file, a word that is no option of ours stands where the sample rate
        // does, as it always did ("rec.wav -inf" is a rate out of range, not an unknown option).
        const bool known = is_flag(s) || takes_value(s.substr(0, s.find('='))) || s == "--";
        // The exception for unknown words holds while there is exactly one positional word. "-inf"
        // before the data file stays an unknown option, and so does one that follows both the file
        // and the rate.
        if (options_done || !is_option(s) || (!known && positional.size() == 1)) {
            positional.push_back(s);
            continue;
        }
        if (s == "--") {
            options_done = true;
            continue;
        }
        const size_t eq = s.find('=');
        // Long names alone are split at '='; a word such as "-o=DIR" stays whole and ends as an
        // unknown option in the second pass.
        if (s.rfind("--", 0) == 0 && eq != std::string::npos) {
            const std::string name = s.substr(0, eq);
            if (!takes_value(name))
                return bad(is_flag(name) ? name + " takes no value" : "unknown option " + name);
            args.push_back(name);
            args.push_back(s.substr(eq + 1));
            continue;
        }
        args.push_back(s);
        // The value is taken along whatever it looks like, so "--json -" works and a value
        // beginning with a dash is not read as an option. Left behind, it would land among the
        // positional words. When nothing follows, the name is pushed alone and the second pass
        // finds has_value false.
        if (takes_value(s) && k + 1 < args_in.size()) args.push_back(args_in[++k]);
    }
    // Each branch that uses a value must step i past it, or the value would be read as the next
    // option.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& s = args[i];
        const bool has_value = i + 1 < args.size();
        if (s == "--help" || s == "-h") {
            // Returns at once, so later options and the combination checks below are not looked
            // at; an error met earlier still wins.
            a.action = CliArgs::Action::kHelp;
            return a;
        } else if (s == "--version") {
            a.action = CliArgs::Action::kVersion;
            return a;
        } else if (s == "-q" || s == "--quiet") {
            a.quiet = true;
        } else if (s == "--overwrite") {
            a.overwrite = true;
        } else if (s == "--strict") {
            a.strict = true;
        } else if (s == "--scan") {
            a.scan = true;
        } else if (s == "--listen") {
            a.listen = true;
        } else if (s == "--duration") {
            if (!has_value || !parse_plain_decimal(args[i + 1], a.duration) || a.duration <= 0.0 ||
                a.duration > 1.0e9)
                return bad("--duration needs a number of seconds greater than 0");
            ++i;
        } else if (s == "--device") {
            if (!has_value || args[i + 1].empty()) return bad("--device needs a device name");
            a.device = args[++i];
            // A device implies listening, which lets --duration, --keep-partial and --http pass
            // the checks below without --listen.
            a.listen = true;
        } else if (s == "--keep-partial") {
            if (!has_value || args[i + 1].empty()) return bad("--keep-partial needs a file name");
            a.keep_partial = args[++i];
        } else if (s == "--json") {
            if (!has_value || args[i + 1].empty()) return bad("--json needs a file name (or -)");
            a.json = args[++i];
        } else if (s == "--plot") {
            if (!has_value || !plot_name_ok(args[i + 1]))
                return bad("--plot needs a file name ending in .png, .svg or .pdf");
            a.plot = args[++i];
        } else if (s == "--http") {
            if (!has_value || !parse_http_address(args[i + 1], a.http_host, a.http_port))
                return bad("--http needs [ADDR:]PORT, a port from 0 to 65535");
            ++i;
        } else if (s == "--progress") {
            // The later of --progress and --no-progress on the command line wins, since both set
            // the same field.
            a.progress = true;
        } else if (s == "--no-progress") {
            a.progress = false;
        } else if (s == "-o" || s == "--output-dir") {
            if (!has_value || args[i + 1].empty()) return bad(s + " needs a directory");
            a.output_dir = args[++i];
        } else if (s == "--channel") {
            if (!has_value || !parse_count(args[i + 1], 1, 1024, a.channel))
                return bad("--channel needs a channel number from 1");
            ++i;
        } else if (s == "--threads") {
            if (!has_value || !parse_count(args[i + 1], 0, 1024, a.threads))
                return bad("--threads needs a number of threads from 0 to 1024");
            ++i;
        } else {
            return bad("unknown option " + s);
        }
    }
    // The combinations are checked after the loop because the options may come in any order. A
    // duration above 0 shows that the option was given, since the parser refuses 0.
    if (!a.listen && (a.duration > 0.0 || !a.keep_partial.empty()))
        return bad(std::string(a.duration > 0.0 ? "--duration" : "--keep-partial") +
                   " needs --listen");
    if (a.listen && !a.plot.empty()) return bad("--plot cannot be used with --listen");
    // Port 0 is a valid request, so "not given" has to be a negative port.
    if (!a.listen && a.http_port >= 0) return bad("--http needs --listen or --device");
    if (!a.device.empty()) {
        if (!positional.empty()) return bad("--device takes no datafile");
        return a;
    }
    if (positional.empty()) {
        a.action = CliArgs::Action::kUsage;
        return a;
    }
    a.datafile = positional[0];
    // The rate is passed on as written; its range is not checked here.
    if (positional.size() > 1) a.rate = positional[1];
    return a;
}

// Collects bytes until a newline, so a line split over several calls is still matched as a whole.
// Lines other than the result file's name and the count of bad blocks are dropped.
void SummaryOnlySink::write(const char* text, size_t n) {
    for (size_t k = 0; k < n; ++k) {
        line_.push_back(text[k]);
        if (text[k] != '\n') continue;
        if (line_.rfind("Decoded result is file:", 0) == 0 ||
            line_.find(" bad blocks detected, out of") != std::string::npos)
            to_.write(line_.data(), line_.size());
        line_.clear();
    }
}

// An unfinished line stays in line_, since it cannot be matched before its newline has come.
void SummaryOnlySink::flush() {
    to_.flush();
}

// The lock covers the whole call, but a line without its newline waits in part_ and is continued
// by the next write from whichever thread.
void MessageLog::write(const char* text, size_t n) {
    const std::lock_guard<std::mutex> lock(m_);
    for (size_t k = 0; k < n; ++k) {
        if (text[k] != '\n') {
            part_.push_back(text[k]);
            continue;
        }
        line(part_);
        part_.clear();
    }
}

void MessageLog::flush() {
    to_.flush();
}

// Takes one complete line without its newline; the caller holds m_. lines_ records runs of equal
// lines with their length in either mode. When collapsing, the newest line is held until a
// different one arrives, because its count is not known before: A, A, B writes "A (2 times)" when
// B comes and then holds B.
void MessageLog::line(const std::string& l) {
    if (!lines_.empty() && lines_.back().first == l)
        ++lines_.back().second;
    else
        lines_.emplace_back(l, 1);
    if (!collapse_) {
        put(l);
        return;
    }
    // held_ keeps its old text after being written, so the count, not the text, tells whether a
    // line is waiting.
    if (held_count_ > 0 && l == held_) {
        ++held_count_;
        return;
    }
    emit_held();
    held_ = l;
    held_count_ = 1;
}

// Called with m_ held; m_ is not recursive, so locking it again here would deadlock.
void MessageLog::emit_held() {
    if (held_count_ == 0) return;
    put(held_count_ == 1 ? held_ : held_ + " (" + std::to_string(held_count_) + " times)");
    held_count_ = 0;
}

void MessageLog::put(const std::string& l) {
    // Text and newline go out in one write, then a flush, so that a message shows at once.
    const std::string text = l + "\n";
    to_.write(text.data(), text.size());
    to_.flush();
}

// Hands over the held line and any unfinished one as text instead of writing them, and clears both
// so that a later finish does not repeat them. It does not wait for the lock: if another thread
// has it, the result is empty, just as when nothing is pending.
std::string MessageLog::take_unwritten() {
    const std::unique_lock<std::mutex> lock(m_, std::try_to_lock);
    if (!lock.owns_lock()) return "";
    std::string text;
    if (held_count_ > 0)
        text = (held_count_ == 1 ? held_ : held_ + " (" + std::to_string(held_count_) + " times)") +
               "\n";
    held_count_ = 0;
    if (!part_.empty()) text += part_ + "\n";
    part_.clear();
    return text;
}

// Ends the log: an unfinished line is treated as complete, then the held line is written. With
// before_last the summary goes ahead of the held line, so the run's last message stays last.
// Without collapsing nothing is held, and the summary comes last either way.
void MessageLog::finish(const std::string& summary, bool before_last) {
    const std::lock_guard<std::mutex> lock(m_);
    if (!part_.empty()) {
        line(part_);
        part_.clear();
    }
    if (!summary.empty() && before_last) put(summary);
    emit_held();
    if (!summary.empty() && !before_last) put(summary);
}

// Joins with commas the figures that are known, so a run with none gives an empty string, which
// MessageLog::finish takes as no summary.
std::string run_summary_line(const DecodeOutcome& o, double wall_seconds) {
    std::vector<std::string> parts;
    char b[96];
    if (o.level.known) {
        // Silence has no finite level in decibels, so it is put in words.
        if (o.level.peak == 0) {
            parts.emplace_back("level silent");
        } else {
            std::snprintf(b, sizeof b, "level %.1f dBFS RMS", o.level.rms_dbfs());
            parts.emplace_back(b);
        }
    }
    // A run with several transmissions has an offset and a clock for each (see the summary).
    if (o.tuning.known && o.transmissions.size() <= 1) {
        // (Rounded first, so that a value just below zero is not shown as "-0.0".)
        std::snprintf(b, sizeof b, "offset %+.1f Hz",
                      std::round(o.tuning.offset_hz * 10.0) / 10.0 + 0.0);
        parts.emplace_back(b);
        // The scale is shown as its deviation from 1 in millionths, so 1.00005 prints as "+50
        // ppm".
        std::snprintf(b, sizeof b, "clock %+.0f ppm",
                      std::round((o.tuning.clock_scale - 1.0) * 1e6) + 0.0);
        parts.emplace_back(b);
    }
    if (o.quality.known && o.transmissions.size() <= 1) {
        std::snprintf(b, sizeof b, "SNR %.1f dB", o.quality.snr_db);
        parts.emplace_back(b);
    }
    // A negative length means that it is not known. The speed is left out when no wall time was
    // measured, which avoids dividing by zero; 120 s decoded in 0.5 s reads "at 240x real time".
    if (o.input_seconds >= 0.0) {
        if (wall_seconds > 0.0) {
            std::snprintf(b, sizeof b, "%.1f s of audio at %.0fx real time", o.input_seconds,
                          o.input_seconds / wall_seconds);
        } else {
            std::snprintf(b, sizeof b, "%.1f s of audio", o.input_seconds);
        }
        parts.emplace_back(b);
    }
    std::string line;
    for (const std::string& p : parts) line += (line.empty() ? "" : ", ") + p;
    return line;
}

// Signals other than these three are given by number.
std::string signal_name(int sig) {
    switch (sig) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "signal " + std::to_string(sig);
    }
}

} // namespace tolvane
