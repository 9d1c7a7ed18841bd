// What a script sees of a run: the exit value and the first line of standard error for every kind
// of outcome (intact, damaged, failed, refused, usage, interrupted in each mode), repeated
// messages counted into one line except with --strict, and the one-line summary and the summary
// file's fields about the input, the tuning, the messages and the speed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/listen_stream.h"
#include "tests/e2e/e2e_util.h"

#if defined(TOLVANE_TX_BIN) && defined(TOLVANE_CH_BIN) && defined(TOLVANE_RX_BIN)

namespace {

using nlohmann::json;
using tvtest::TempDir;

// random_bytes(size, seed) sent as msg.bin in `mode`, through the channel when `ch` is not empty.
std::string make_recording(const std::string& dir, const std::string& tag, int mode, size_t size,
                           uint32_t seed, const std::vector<std::string>& ch) {
    const std::string in = dir + "/" + tag + ".bin";
    const std::string clean = dir + "/" + tag + "_clean.wav";
    const std::string rec = dir + "/" + tag + ".wav";
    EXPECT_TRUE(tvtest::write_file(in, tvtest::random_bytes(size, seed)));
    auto r = tvtest::run_program({TOLVANE_TX_BIN, "--mode", std::to_string(mode), "--name",
                                  "msg.bin", in, ch.empty() ? rec : clean},
                                 dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (!ch.empty()) {
        std::vector<std::string> argv = {TOLVANE_CH_BIN};
        argv.insert(argv.end(), ch.begin(), ch.end());
        argv.push_back(clean);
        argv.push_back(rec);
        r = tvtest::run_program(argv, dir);
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    return rec;
}

// The recordings the tests share, made once.
struct Recordings {
    TempDir dir;
    std::string clean;        // mode 0, 1500 bytes: intact
    std::string damaged;      // one bad block with --strict (exit 1; the decoding aids save it)
    std::string damaged_aids; // two bad blocks with the decoding aids (exit 2)
    std::string noisy;        // 13 blocks in a row fail alike ("illegal symbol in body of file")
    std::string tuned;        // offset +37 Hz, clock 1.002, SNR 18 dB
    std::string long_one;     // mode 0, 60000 bytes: a decode that takes a while
    std::string silence;      // 4 s of silence in a WAV
    Recordings() {
        clean = make_recording(dir.path(), "clean", 0, 1500, 1, {});
        damaged = make_recording(dir.path(), "damaged", 0, 1500, 7, {"--snr", "5", "--seed", "8"});
        damaged_aids =
            make_recording(dir.path(), "damaged_aids", 0, 1500, 7, {"--snr", "4.4", "--seed", "8"});
        noisy = make_recording(dir.path(), "noisy", 0, 1500, 7, {"--snr", "2", "--seed", "5"});
        tuned =
            make_recording(dir.path(), "tuned", 1, 4000, 2,
                           {"--offset", "37", "--clock", "1.002", "--snr", "18", "--seed", "1"});
        long_one = make_recording(dir.path(), "long", 0, 60000, 7, {});
        silence = dir.file("silence.wav");
        EXPECT_TRUE(
            tvtest::write_file(silence, tvtest::canonical_wav(std::vector<int16_t>(4 * 11025, 0))));
    }
};

const Recordings& recordings() {
    static const Recordings r;
    return r;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> v;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        v.push_back(text.substr(at, nl - at));
    if (at < text.size()) v.push_back(text.substr(at));
    return v;
}

// A line of standard error as a terminal shows it: what follows the last carriage return, without
// the progress line's erasing sequence.
std::string as_shown(std::string line) {
    const size_t cr = line.rfind('\r');
    if (cr != std::string::npos) line = line.substr(cr + 1);
    for (size_t p; (p = line.find("\033[K")) != std::string::npos;) line.erase(p, 3);
    return line;
}

// ---- Outcomes that are not interruptions.

struct OutcomeCase {
    const char* label;
    std::vector<std::string> args; // "REC:x": the shared recording x
    int exit;
    std::string first; // the first line of standard error
};

void PrintTo(const OutcomeCase& c, std::ostream* os) {
    *os << c.label;
}

std::string recording(const std::string& key) {
    const Recordings& r = recordings();
    if (key == "clean") return r.clean;
    if (key == "damaged") return r.damaged;
    if (key == "damaged_aids") return r.damaged_aids;
    if (key == "noisy") return r.noisy;
    if (key == "tuned") return r.tuned;
    if (key == "long") return r.long_one;
    return r.silence;
}

std::vector<std::string> command(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {TOLVANE_RX_BIN};
    for (const std::string& a : args)
        argv.push_back(a.rfind("REC:", 0) == 0 ? recording(a.substr(4)) : a);
    return argv;
}

const std::vector<OutcomeCase> kOutcomes = {
    {"intact", {"REC:clean"}, 0, "signal quality: SNR about "},
    {"damaged",
     {"REC:damaged_aids"},
     2,
     "block 5 counted bad: framing sequence 5, confirmed a slot or more "},
    {"damaged_strict",
     {"--strict", "REC:damaged"},
     1,
     "signal quality: SNR about 5.1 dB; weakest sub-carrier 0 below 4 dB"},
    {"failed_no_leader",
     {"REC:silence"},
     256 - 10,
     "The leader was not found in the first half of the input file"},
    {"failed_missing", {"missing.wav"}, 256 - 6, "stat failed"},
    {"refused_output", {"-o", "taken", "REC:clean"}, 256 - 8, "Couldn't open file for output"},
    {"usage_unknown_option",
     {"--bogus", "REC:clean"},
     255,
     "Tolvane-demod-decode: unknown option --bogus"},
    {"usage_no_datafile", {}, 255, "Usage:"},
};

class ExitValues : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(ExitValues, EachOutcomeHasItsValueAndFirstLine) {
    const OutcomeCase& c = GetParam();
    TempDir dir;
    ASSERT_TRUE(tvtest::write_file(dir.file("taken"), "a file, not a directory"));
    const auto r = tvtest::run_program(command(c.args), dir.path());
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    const auto lines = lines_of(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].substr(0, c.first.size()), c.first) << r.err;
    // No run but an interrupted one says it was interrupted.
    EXPECT_EQ(r.err.find("interrupted"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Table, ExitValues, ::testing::ValuesIn(kOutcomes),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Interruptions: 128 + the signal in every mode, and standard error says so last.

// The receiver as a child whose standard error is read as it comes (progress included), with
// standard input a pipe the test holds.
class Child {
  public:
    explicit Child(const std::vector<std::string>& argv, const std::string& cwd) {
        int e[2], i[2];
        if (::pipe(e) != 0 || ::pipe(i) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(i[0], 0);
            ::dup2(null, 1);
            ::dup2(e[1], 2);
            if (::chdir(cwd.c_str()) != 0) ::_exit(127);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(e[1]);
        ::close(i[0]);
        err_ = e[0];
        in_ = i[1];
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (err_ >= 0) ::close(err_);
        if (in_ >= 0) ::close(in_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool feed(const std::string& bytes) {
        return ::write(in_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // Reads standard error until it holds `text` (a guard against a hang, not a measure).
    bool wait_for(const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (seen_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end || !read_some(100)) return false;
        }
        return true;
    }
    // Sends `sig`, then reads standard error to its end; the exit value.
    int signal_and_wait(int sig) {
        ::kill(pid_, sig);
        while (read_some(-1)) {
        }
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1000;
    }
    const std::string& err() const { return seen_; }

  private:
    pid_t pid_ = -1;
    int err_ = -1, in_ = -1;
    std::string seen_;
    // False once standard error has ended.
    bool read_some(int timeout_ms) {
        pollfd p{err_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) == 0) return true;
        char buf[4096];
        const ssize_t n = ::read(err_, buf, sizeof buf);
        if (n <= 0) return false;
        seen_.append(buf, static_cast<size_t>(n));
        return true;
    }
};

struct SignalCase {
    const char* label;
    std::vector<std::string> args;
    const char* stream; // fed on standard input (kept open), "" none; "half:x" half of recording x
    const char* ready;  // sent once standard error holds this
    int sig;
    std::string first; // first line of standard error, as shown
    std::string file;  // a recovered file that must be there afterwards ("" none)
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.label;
}

const std::vector<SignalCase> kSignals = {
    {"file_sigint",
     {"--progress", "--threads", "1", "--json", "s.json", "REC:long"},
     "",
     "\rdemodulating",
     SIGINT,
     "interrupted by SIGINT",
     ""},
    {"file_strict_sigterm",
     {"--strict", "--progress", "--threads", "1", "REC:long"},
     "",
     "\rdemodulating",
     SIGTERM,
     "interrupted by SIGTERM",
     ""},
    {"stdin_sigterm",
     {"--progress", "-"},
     "half:long",
     "\rreading the recording",
     SIGTERM,
     "interrupted by SIGTERM",
     ""},
    {"scan_sighup",
     {"--progress", "--scan", "--threads", "1", "REC:long"},
     "",
     "\rscanning for transmissions",
     SIGHUP,
     "interrupted by SIGHUP",
     ""},
    {"listen_sigint",
     {"--listen", "-"},
     "half:long",
     "listening to -\n",
     SIGINT,
     "listening to -",
     ""},
    // A transmission received whole is still decoded after the signal: its file stays, and the
    // run is still an interrupted one.
    {"listen_sighup_decodes_what_it_has",
     {"--listen", "-"},
     "whole:clean",
     "decoding\n",
     SIGHUP,
     "listening to -",
     "msg.bin"},
    {"listen_sigterm_decodes_what_it_has",
     {"--listen", "-"},
     "whole:clean",
     "decoding\n",
     SIGTERM,
     "listening to -",
     "msg.bin"},
};

class Interrupted : public ::testing::TestWithParam<SignalCase> {};

TEST_P(Interrupted, ExitsWith128PlusTheSignalInEveryMode) {
    const SignalCase& c = GetParam();
    TempDir dir;
    Child child(command(c.args), dir.path());
    const std::string stream = c.stream;
    if (!stream.empty()) {
        const size_t colon = stream.find(':');
        const std::string bytes = tvtest::read_file(recording(stream.substr(colon + 1)));
        if (stream.rfind("half", 0) == 0) {
            ASSERT_TRUE(child.feed(bytes.substr(0, bytes.size() / 2)));
        } else {
            // The whole transmission and 5 s of silence after it, so that its trailer has passed,
            // in a stream of no stated length.
            ASSERT_TRUE(child.feed(tvtest::canonical_wav({}).substr(0, 44) + bytes.substr(44) +
                                   std::string(2 * 5 * 11025, '\0')));
        }
    }
    ASSERT_TRUE(child.wait_for(c.ready)) << child.err();
    const int code = child.signal_and_wait(c.sig);
    EXPECT_EQ(code, 128 + c.sig) << child.err();
    const auto lines = lines_of(child.err());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(as_shown(lines.front()), c.first) << child.err();
    const std::string last = std::string("interrupted by ") + (c.sig == SIGINT    ? "SIGINT"
                                                               : c.sig == SIGTERM ? "SIGTERM"
                                                                                  : "SIGHUP");
    EXPECT_EQ(as_shown(lines.back()), last) << child.err();
    // Nothing else is left: the decode's files were removed (a listening run keeps what it
    // decoded whole).
    std::vector<std::string> want;
    if (!c.file.empty()) want.push_back(c.file);
    if (std::find(c.args.begin(), c.args.end(), "s.json") != c.args.end()) {
        want.push_back("s.json");
        const json j = json::parse(tvtest::read_file(dir.file("s.json")), nullptr, false);
        ASSERT_FALSE(j.is_discarded());
        EXPECT_EQ(j["result"], "cancelled");
        EXPECT_EQ(j["exit_value"], 128 + c.sig);
    }
    EXPECT_EQ(tvtest::list_dir(dir.path()), want) << child.err();
    if (!c.file.empty()) {
        EXPECT_EQ(tvtest::read_file(dir.file(c.file)), tvtest::random_bytes(1500, 1));
        EXPECT_NE(child.err().find("1 transmission: 1 intact, 0 damaged\n"), std::string::npos)
            << child.err();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Interrupted, ::testing::ValuesIn(kSignals),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Repeated messages: counted into one line, except with --strict.

TEST(RepeatedMessages, CountedOnStandardErrorButNotWithStrict) {
    const std::string line = "illegal symbol in body of file";
    struct Run {
        bool strict;
        std::string err;
        std::string out;
        json summary;
    };
    std::vector<Run> runs;
    for (bool strict : {false, true}) {
        TempDir dir;
        std::vector<std::string> argv = {TOLVANE_RX_BIN, "--json", "s.json", recordings().noisy};
        if (strict) argv.insert(argv.begin() + 1, "--strict");
        const auto r = tvtest::run_program(argv, dir.path());
        EXPECT_EQ(r.exit_code, 256 - 27) << r.err;
        runs.push_back({strict, r.err, r.out, json::parse(tvtest::read_file(dir.file("s.json")))});
    }
    const auto lines = lines_of(runs[0].err);
    const auto strict_lines = lines_of(runs[1].err);
    EXPECT_EQ(std::count(strict_lines.begin(), strict_lines.end(), line), 13) << runs[1].err;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line + " (13 times)"), 1) << runs[0].err;
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_NE(lines[i], lines[i - 1]) << runs[0].err;
    // The report is never collapsed.
    EXPECT_EQ(runs[0].out, runs[1].out);
    // The summary file holds the lines with their counts, the same either way.
    for (const Run& r : runs) {
        int found = 0;
        for (const auto& m : r.summary["messages"])
            if (m["text"] == line) found += m["count"].get<int>() == 13;
        EXPECT_EQ(found, 1) << r.summary["messages"].dump();
    }
    EXPECT_EQ(runs[0].summary["messages"], runs[1].summary["messages"]);
}

// ---- The one-line summary and the summary file's new fields.

struct SummaryCase {
    const char* label;
    std::string rec;
    bool strict;
    bool tuned;       // offset +37 Hz and clock 1.002 went in
    bool before_last; // a file was written: the summary comes just before the final line
};

void PrintTo(const SummaryCase& c, std::ostream* os) {
    *os << c.label;
}

class RunSummary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(RunSummary, OneLineAndTheSummaryFileAgree) {
    const SummaryCase& c = GetParam();
    TempDir dir;
    const std::string rec = recording(c.rec);
    std::vector<std::string> argv = {TOLVANE_RX_BIN, "--json", "s.json", rec};
    if (c.strict) argv.insert(argv.begin() + 1, "--strict");
    const auto r = tvtest::run_program(argv, dir.path());
    const json j = json::parse(tvtest::read_file(dir.file("s.json")), nullptr, false);
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(j["schema_version"], 2);
    EXPECT_EQ(j["exit_value"].get<int>() & 255, r.exit_code);
    // The input: its path as given, its rate, its length from its size (a canonical WAV).
    EXPECT_EQ(j["input"]["path"], rec);
    EXPECT_EQ(j["input"]["sample_rate"], 11025);
    const double samples = static_cast<double>(tvtest::read_file(rec).size() - 44) / 2.0;
    EXPECT_DOUBLE_EQ(j["input"]["seconds"].get<double>(), samples / 11025.0);
    EXPECT_EQ(j["audio_level"]["samples"], samples);
    // The tuning: what the channel put in, as the leader's fit found it.
    if (c.tuned) {
        const double scale = j["tuning"]["clock_scale"];
        EXPECT_NEAR(j["tuning"]["frequency_offset_hz"].get<double>(), 37.0, 0.3);
        EXPECT_NEAR(scale, 1.0 / 1.002, 1e-4);
        EXPECT_DOUBLE_EQ(j["tuning"]["clock_error_ppm"].get<double>(), (scale - 1.0) * 1e6);
    } else if (c.rec == "silence") {
        EXPECT_TRUE(j["tuning"].is_null());
    } else {
        EXPECT_NEAR(j["tuning"]["frequency_offset_hz"].get<double>(), 0.0, 0.3);
        EXPECT_NEAR(j["tuning"]["clock_scale"].get<double>(), 1.0, 1e-4);
    }
    // The speed: the recording's length over the decode's time.
    const double wall = j["speed"]["wall_seconds"];
    EXPECT_GT(wall, 0.0);
    EXPECT_DOUBLE_EQ(j["speed"]["real_time_factor"].get<double>(), samples / 11025.0 / wall);
    // The messages: standard error's lines but the summary line, each with its count.
    std::vector<std::string> lines = lines_of(r.err);
    std::string summary;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("x real time") == std::string::npos) continue;
        summary = lines[i];
        EXPECT_EQ(i + (c.before_last ? 2 : 1), lines.size()) << r.err;
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
        break;
    }
    std::vector<std::string> listed;
    for (const auto& m : j["messages"]) {
        ASSERT_EQ(m["count"], 1) << m.dump();
        listed.push_back(m["text"]);
    }
    EXPECT_EQ(listed, lines);
    if (c.strict) {
        EXPECT_EQ(summary, "") << r.err;
        return;
    }
    // The line says what the summary file says, rounded.
    char want[256];
    if (c.rec == "silence") {
        std::snprintf(want, sizeof want, "level silent, %.1f s of audio at ", samples / 11025.0);
    } else {
        std::snprintf(
            want, sizeof want,
            "level %.1f dBFS RMS, offset %+.1f Hz, clock %+.0f ppm, SNR %.1f dB, %.1f s of "
            "audio at ",
            j["audio_level"]["rms_dbfs"].get<double>(),
            j["tuning"]["frequency_offset_hz"].get<double>(),
            j["tuning"]["clock_error_ppm"].get<double>(), j["quality"]["snr_db"].get<double>(),
            samples / 11025.0);
    }
    ASSERT_EQ(summary.substr(0, std::string(want).size()), want) << r.err;
    const std::string speed = summary.substr(std::string(want).size());
    char factor[32];
    std::snprintf(factor, sizeof factor, "%.0fx real time",
                  j["speed"]["real_time_factor"].get<double>());
    EXPECT_EQ(speed, factor);
}

INSTANTIATE_TEST_SUITE_P(Table, RunSummary,
                         ::testing::Values(SummaryCase{"tuned", "tuned", false, true, true},
                                           SummaryCase{"tuned_strict", "tuned", true, true, true},
                                           SummaryCase{"clean", "clean", false, false, true},
                                           SummaryCase{"no_leader", "silence", false, false,
                                                       false}),
                         [](const auto& info) { return std::string(info.param.label); });

// A recording at another rate: the summary gives the header's rate and the length at it.
TEST(RunSummary, ResampledInputKeepsItsOwnRate) {
    TempDir dir;
    const auto conv = tvtest::run_program({"/bin/sh", "-c", "exec sox \"$@\"", "sh",
                                           recordings().clean, "-r", "44100", dir.file("r44k.wav")},
                                          dir.path());
    if (conv.exit_code != 0) GTEST_SKIP() << "sox cannot convert here: " << conv.err;
    const auto r = tvtest::run_program({TOLVANE_RX_BIN, "--json", "-", "r44k.wav"}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const json j = json::parse(r.out);
    EXPECT_EQ(j["input"]["path"], "r44k.wav");
    EXPECT_EQ(j["input"]["sample_rate"], 44100);
    const double frames = static_cast<double>(j["audio_level"]["samples"].get<int64_t>());
    EXPECT_DOUBLE_EQ(j["input"]["seconds"].get<double>(), frames / 11025.0);
    const double clean_seconds =
        static_cast<double>(tvtest::read_file(recordings().clean).size() - 44) / 2.0 / 11025.0;
    EXPECT_NEAR(j["input"]["seconds"].get<double>(), clean_seconds, 1e-3);
}

} // namespace

#endif
