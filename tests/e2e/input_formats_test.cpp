// The recordings users have: one transmission converted with sox into other rates, channel
// layouts, sample formats and containers, read from files, standard input and pipes; every one
// must give back the sent file exactly. Also where the files go (--output-dir) and what the
// receiver says when it cannot read or write.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/common/test_util.h"
#include "tests/e2e/e2e_util.h"

#if defined(TOLVANE_TX_BIN)

namespace {

using tvtest::run_program;
using tvtest::TempDir;

const std::string kRx = TOLVANE_RX_BIN;

// The last message of a run that recovered the shared transmission intact.
const std::string kIntact = "file msg.bin is complete: all 6 blocks it was built from decoded\n";

// One transmission shared by every case: 1200 random bytes in mode 1.
class Sent {
  public:
    Sent() {
        body_ = tvtest::random_bytes(1200, 77);
        EXPECT_TRUE(tvtest::write_file(dir_.file("msg.bin"), body_));
        const auto r = run_program({TOLVANE_TX_BIN, "--mode", "1", "--name", "msg.bin",
                                    dir_.file("msg.bin"), dir_.file("sent.wav")},
                                   dir_.path());
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    const std::string& body() const { return body_; }
    std::string wav() const { return dir_.file("sent.wav"); }

  private:
    TempDir dir_;
    std::string body_;
};

const Sent& sent() {
    static const Sent s;
    return s;
}

bool have_sox() {
    return run_program({"/bin/sh", "-c", "command -v sox"}, "/").exit_code == 0;
}

struct FormatCase {
    const char* label;
    const char* file;                     // the converted recording's name (its suffix: format)
    std::vector<std::string> sox_options; // output options and effects for sox
    std::vector<std::string> rx_options;  // receiver options before the data file
    const char* note;                     // expected on standard error ("" : nothing)
};

void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.label;
}

class InputFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(InputFormat, RecoversTheFileExactly) {
    if (!have_sox()) GTEST_SKIP() << "sox is not installed";
    const FormatCase& c = GetParam();
    TempDir dir;
    // sox IN [output options] OUT [effects]: options before "|", effects after.
    std::vector<std::string> cmd = {"/bin/sh", "-c", "exec sox \"$@\"", "sh", sent().wav()};
    size_t k = 0;
    for (; k < c.sox_options.size() && c.sox_options[k] != "|"; ++k)
        cmd.push_back(c.sox_options[k]);
    cmd.push_back(dir.file(c.file));
    for (++k; k < c.sox_options.size(); ++k) cmd.push_back(c.sox_options[k]);
    const auto conv = run_program(cmd, dir.path());
    ASSERT_EQ(conv.exit_code, 0) << conv.err;

    ASSERT_EQ(::mkdir(dir.file("rx").c_str(), 0755), 0);
    std::vector<std::string> rx = {kRx};
    rx.insert(rx.end(), c.rx_options.begin(), c.rx_options.end());
    rx.push_back(dir.file(c.file));
    const auto r = run_program(rx, dir.file("rx"));
    EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_EQ(tvtest::read_file(dir.file("rx/msg.bin")), sent().body());
    if (*c.note)
        EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
    else
        EXPECT_EQ(tvtest::without_quality_line(r.err), kIntact);
    // The last line says the file is intact, after any note about the input.
    EXPECT_TRUE(r.err.size() >= kIntact.size() &&
                r.err.compare(r.err.size() - kIntact.size(), kIntact.size(), kIntact) == 0)
        << r.err;
}

const FormatCase kFormats[] = {
    {"rate_8000", "r8k.wav", {"-r", "8000"}, {}, "resampled from 8000 Hz to 11025 Hz"},
    {"rate_22050", "r22k.wav", {"-r", "22050"}, {}, "resampled from 22050 Hz to 11025 Hz"},
    {"rate_44100", "r44k.wav", {"-r", "44100"}, {}, "resampled from 44100 Hz to 11025 Hz"},
    {"rate_48000", "r48k.wav", {"-r", "48000"}, {}, "resampled from 48000 Hz to 11025 Hz"},
    {"stereo_channel_2",
     "stereo.wav",
     {"|", "remix", "0", "1"},
     {"--channel", "2"},
     "2 channels; decoding channel 2"},
    {"stereo_default_first", "stereo1.wav", {"|", "remix", "1", "0"}, {}, "decoding channel 1"},
    {"pcm24", "p24.wav", {"-b", "24"}, {}, ""},
    {"unsigned8", "u8.wav", {"-b", "8", "-e", "unsigned-integer"}, {}, ""},
    {"float32", "f32.wav", {"-b", "32", "-e", "floating-point"}, {}, ""},
    {"mu_law", "ulaw.wav", {"-e", "u-law"}, {}, ""},
    {"a_law", "alaw.wav", {"-e", "a-law"}, {}, ""},
    {"flac", "rec.flac", {}, {}, ""},
    {"ogg_vorbis", "rec.ogg", {"-C", "6"}, {}, ""},
    {"aiff", "rec.aiff", {}, {}, ""},
    {"flac_48k_stereo",
     "r48s.flac",
     {"-r", "48000", "|", "remix", "0", "1"},
     {"--channel", "2"},
     "resampled from 48000 Hz to 11025 Hz"},
};

INSTANTIATE_TEST_SUITE_P(E2E, InputFormat, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.label); });

// The same recording through standard input: redirected from the file (seekable), and through
// pipes (read until the writer closes), as a canonical WAV and as FLAC.
TEST(InputStream, StandardInputAndPipesWork) {
    TempDir dir;
    const std::string wav = sent().wav();
    std::vector<std::string> cmds = {"exec '" + kRx + "' - < '" + wav + "'",
                                     "cat '" + wav + "' | '" + kRx + "' -",
                                     "cat '" + wav + "' | '" + kRx + "' /dev/stdin"};
    if (have_sox()) cmds.push_back("sox '" + wav + "' -t flac - | '" + kRx + "' -");
    for (const std::string& cmd : cmds) {
        SCOPED_TRACE(cmd);
        TempDir rx;
        const auto r = run_program({"/bin/sh", "-c", cmd}, rx.path());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(tvtest::read_file(rx.file("msg.bin")), sent().body());
        EXPECT_EQ(tvtest::without_quality_line(r.err), kIntact);
    }
}

// The file's own rate given as sample_freq turns resampling off: the failure says so.
TEST(InputStream, OwnRateAsSampleFreqSaysWhatItDid) {
    if (!have_sox()) GTEST_SKIP() << "sox is not installed";
    TempDir dir;
    const auto conv = run_program({"/bin/sh", "-c", "exec sox \"$@\"", "sh", sent().wav(), "-r",
                                   "44100", dir.file("r44k.wav")},
                                  dir.path());
    ASSERT_EQ(conv.exit_code, 0) << conv.err;
    const auto r = run_program({kRx, "r44k.wav", "44100"}, dir.path());
    EXPECT_LT(r.exit_code, 256 - 2) << r.err; // a failure: no leader where it looks
    EXPECT_GT(r.exit_code, 222) << r.err;
    const std::string hint = "r44k.wav: sample_freq 44100 takes the samples at 44100 Hz as they "
                             "are; without it the recording would be resampled from its own 44100 "
                             "Hz to 11025 Hz\n";
    const std::string err = tvtest::without_run_summary(r.err);
    ASSERT_GE(err.size(), hint.size());
    EXPECT_EQ(err.substr(err.size() - hint.size()), hint) << r.err;
}

// A headerless recording: not recognised, read raw (44 bytes of the leading silence skipped).
TEST(InputStream, HeaderlessFileIsReadRaw) {
    TempDir dir;
    const std::string wav = tvtest::read_file(sent().wav());
    ASSERT_TRUE(tvtest::write_file(dir.file("rec.raw"), wav.substr(44)));
    ASSERT_EQ(::mkdir(dir.file("rx").c_str(), 0755), 0);
    const auto r = run_program({kRx, "../rec.raw"}, dir.file("rx"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tvtest::read_file(dir.file("rx/msg.bin")), sent().body());
    EXPECT_EQ(r.err.rfind("../rec.raw: not a recognised audio file (", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("); read as raw 16-bit little-endian mono samples after a 44-byte "
                         "header\n"),
              std::string::npos)
        << r.err;
}

// The directory is made when it does not exist.
TEST(OutputDirOption, FilesGoThereAndNothingIntoTheWorkingDirectory) {
    TempDir dir;
    const auto r = run_program({kRx, "-q", "-o", "out", sent().wav()}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tvtest::list_dir(dir.path()), std::vector<std::string>{"out"});
    EXPECT_EQ(tvtest::list_dir(dir.file("out")), std::vector<std::string>{"msg.bin"});
    EXPECT_EQ(tvtest::read_file(dir.file("out/msg.bin")), sent().body());
    // --quiet: no report; the summary lines on standard error.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(tvtest::without_quality_line(r.err),
              "Decoded result is file: msg.bin\n"
              "  0 bad blocks detected, out of   6 total blocks.\n" +
                  kIntact);
}

struct MessageCase {
    const char* label;
    std::vector<std::string> args; // receiver arguments; DIR is replaced by the case's directory
    bool as_nobody;
    int exit_code;
    std::string err; // DIR replaced as well
};

void PrintTo(const MessageCase& c, std::ostream* os) {
    *os << c.label;
}

class InputMessage : public ::testing::TestWithParam<MessageCase> {};

std::string with_dir(std::string s, const std::string& dir) {
    for (size_t p; (p = s.find("DIR")) != std::string::npos;) s.replace(p, 3, dir);
    return s;
}

TEST_P(InputMessage, NamesThePathAndTheReason) {
    const MessageCase& c = GetParam();
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0); // reachable for the unprivileged runs
    ASSERT_TRUE(tvtest::write_file(dir.file("rec.wav"), tvtest::read_file(sent().wav())));
    ASSERT_EQ(::chmod(dir.file("rec.wav").c_str(), 0644), 0);
    ASSERT_TRUE(tvtest::write_file(dir.file("locked.wav"), "x"));
    ASSERT_EQ(::chmod(dir.file("locked.wav").c_str(), 0), 0);
    ASSERT_EQ(::mkdir(dir.file("adir").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("ro").c_str(), 0555), 0);
    std::vector<std::string> args = {kRx};
    for (const auto& a : c.args) args.push_back(with_dir(a, dir.path()));
    const auto r = run_program(args, dir.path(), c.as_nobody);
    ASSERT_NE(r.exit_code, 126) << "could not switch to an unprivileged user";
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(tvtest::without_quality_line(r.err), with_dir(c.err, dir.path()));
    EXPECT_EQ(tvtest::list_dir(dir.file("ro")), std::vector<std::string>{});
}

const MessageCase kMessages[] = {
    {"missing_file",
     {"nothere.wav"},
     false,
     250,
     "stat failed\nnothere.wav: No such file or directory\n"},
    {"directory", {"adir"}, false, 249, "Could not open file adir\nadir: Is a directory\n"},
    {"unreadable",
     {"DIR/locked.wav"},
     true,
     249,
     "Could not open file DIR/locked.wav\nDIR/locked.wav: Permission denied\n"},
    {"read_only_output_dir",
     {"-o", "ro", "rec.wav"},
     true,
     248,
     "Couldn't open file for output\n"
     "cannot create files in the output directory ro: Permission denied\n"},
    {"output_dir_under_a_file",
     {"-o", "rec.wav/deeper", "rec.wav"},
     false,
     248,
     "Couldn't open file for output\noutput directory rec.wav/deeper: Not a directory\n"},
    {"no_such_channel",
     {"--channel", "2", "rec.wav"},
     false,
     255,
     "rec.wav: --channel 2 asked for, but the recording has 1 channel\n"},
    {"rate_not_a_plain_number",
     {"rec.wav", "11025abc"},
     false,
     225,
     "Sample Frequency is out of range\n\n"},
    {"rate_hexadecimal", {"rec.wav", "0x2b11"}, false, 225, "Sample Frequency is out of range\n\n"},
    {"unknown_option",
     {"--bogus", "rec.wav"},
     false,
     255,
     "Tolvane-demod-decode: unknown option --bogus\nUsage: Tolvane-demod-decode [options] "
     "datafile [sample_freq(Hz)]   (--help lists the options)\n"},
};

INSTANTIATE_TEST_SUITE_P(E2E, InputMessage, ::testing::ValuesIn(kMessages),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Version, OneVersionForTheThreePrograms) {
    TempDir dir;
    const auto rx = run_program({kRx, "--version"}, dir.path());
    EXPECT_EQ(rx.exit_code, 0);
    // The receiver's also gives the version its report names.
    EXPECT_EQ(rx.out, std::string("Tolvane-demod-decode ") + TOLVANE_VERSION +
                          " (report version 2003Jun02)\n");
    const auto tx = run_program({TOLVANE_TX_BIN, "--version"}, dir.path());
    EXPECT_EQ(tx.exit_code, 0);
    EXPECT_EQ(tx.out, std::string("Tolvane-encode-modulate ") + TOLVANE_VERSION + "\n");
}

} // namespace

#endif

#if defined(TOLVANE_TX_BIN)
namespace {

// --progress draws one updating line on standard error (stage names, percent) and clears it
// at the end; --no-progress and a standard error that is not a terminal show nothing.
TEST(Progress, OneUpdatingLineOnlyWhenAskedOrOnATerminal) {
    tvtest::TempDir dir;
    const auto on = tvtest::run_program({kRx, "--progress", "-o", "a", sent().wav()}, dir.path());
    EXPECT_EQ(on.exit_code, 0) << on.err;
    EXPECT_NE(on.err.find("\rreading the recording ...\033[K\rlocating leader and trailer "
                          "...\033[K\rdemodulating   0%\033[K"),
              std::string::npos);
    EXPECT_NE(on.err.find("\rdemodulating 100%\033[K\rdecoding blocks   0%\033[K"),
              std::string::npos);
    EXPECT_NE(on.err.find("\rdecoding blocks   0%\033[K"), std::string::npos);
    EXPECT_NE(on.err.find("\rdecoding blocks 100%\033[K"), std::string::npos);
    // The line is cleared before the messages (the quality line, the level line, the one-line
    // summary and the final line), which end standard error.
    const size_t q = on.err.find("\r\033[Ksignal quality: SNR ");
    ASSERT_NE(q, std::string::npos) << on.err;
    const std::string tail = on.err.substr(q + 4);
    EXPECT_EQ(tvtest::without_quality_line(tail), kIntact);
    EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 4);
    EXPECT_EQ(on.err.find('\n'), tail.find('\n') + q + 4);
    const auto off =
        tvtest::run_program({kRx, "--no-progress", "-o", "b", sent().wav()}, dir.path());
    EXPECT_EQ(off.exit_code, 0);
    EXPECT_EQ(tvtest::without_quality_line(off.err), kIntact);
    EXPECT_EQ(off.out, on.out);
}

} // namespace
#endif
