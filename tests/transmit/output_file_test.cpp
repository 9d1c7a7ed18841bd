// The output files of the transmitter and the channel simulator: an existing file replaced only
// with --overwrite, the format the name asks for or a refusal that names the formats written,
// every sound format decoded intact by the receiver, and nothing left behind by a signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <string>
#include <vector>

#include "tests/common/test_util.h"
#include "transmit/sound_file.h"

namespace {

#if defined(TOLVANE_TX_BIN) && defined(TOLVANE_CH_BIN)

using tvtest::run_program;
using tvtest::TempDir;

const std::string kTx = TOLVANE_TX_BIN;
const std::string kCh = TOLVANE_CH_BIN;
const std::string kText = "the notes that must survive\n";

std::string first_line(const std::string& s) {
    return s.substr(0, s.find('\n'));
}

TEST(OutputFile, CommandLinesWithTheirExitValuesAndFirstLines) {
    const std::string formats = "the formats written are " + tolvane::writable_extensions() +
                                " (a name without an extension gets a WAV file)";
    struct Case {
        const char* label;
        std::string program;
        std::vector<std::string> args;
        int exit_code;
        std::string first_err;  // first line of standard error ("" when it is not checked)
        std::string out_starts; // what OUT starts with afterwards ("": it does not exist)
    };
    const std::string tx = "Tolvane-encode-modulate: ", ch = "Tolvane-channel: ";
    const Case cases[] = {
        {.label = "tx keeps an existing file",
         .program = kTx,
         .args = {"in.txt", "old.wav"},
         .exit_code = 2,
         .first_err = tx + "old.wav: exists (--overwrite replaces it)",
         .out_starts = "old contents"},
        {.label = "tx replaces it with --overwrite",
         .program = kTx,
         .args = {"--overwrite", "in.txt", "old.wav"},
         .exit_code = 0,
         .first_err = tx + "28 bytes as \"in.txt\", mode 0, 3 blocks, 105660 samples (9.58 s) "
                           "-> old.wav",
         .out_starts = "RIFF"},
        {.label = "tx refuses an extension it cannot write",
         .program = kTx,
         .args = {"in.txt", "o.xyz"},
         .exit_code = 2,
         .first_err = tx + "o.xyz: cannot write a file of the format \".xyz\"; " + formats,
         .out_starts = ""},
        {.label = "tx refuses a missing directory before the work",
         .program = kTx,
         .args = {"in.txt", "none/o.wav"},
         .exit_code = 2,
         .first_err = tx + "none/o.wav: cannot write in none: No such file or directory",
         .out_starts = ""},
        {.label = "tx writes FLAC for .flac",
         .program = kTx,
         .args = {"in.txt", "o.FLAC"},
         .exit_code = 0,
         .first_err = "",
         .out_starts = "fLaC"},
        {.label = "tx writes Ogg for .ogg",
         .program = kTx,
         .args = {"in.txt", "o.ogg"},
         .exit_code = 0,
         .first_err = "",
         .out_starts = "OggS"},
        {.label = "channel keeps an existing file",
         .program = kCh,
         .args = {"rec.wav", "old.wav"},
         .exit_code = 2,
         .first_err = ch + "old.wav: exists (--overwrite replaces it)",
         .out_starts = "old contents"},
        {.label = "channel replaces it with --overwrite",
         .program = kCh,
         .args = {"--overwrite", "rec.wav", "old.wav"},
         .exit_code = 0,
         .first_err = ch + "2000 samples in, 2000 out; signal power 0.0; 0 samples clipped",
         .out_starts = "RIFF"},
        {.label = "channel refuses an extension it cannot write",
         .program = kCh,
         .args = {"rec.wav", "o.aiff"},
         .exit_code = 2,
         .first_err = ch + "o.aiff: cannot write a file of the format \".aiff\"; " + formats,
         .out_starts = ""},
        {.label = "channel writes FLAC for .flac",
         .program = kCh,
         .args = {"rec.wav", "o.flac"},
         .exit_code = 0,
         .first_err = "",
         .out_starts = "fLaC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        ASSERT_TRUE(tvtest::write_file(dir.file("in.txt"), kText));
        ASSERT_TRUE(tvtest::write_file(dir.file("old.wav"), "old contents"));
        ASSERT_TRUE(tolvane::write_wav(dir.file("rec.wav"), std::vector<int16_t>(2000, 0)));
        std::vector<std::string> argv = {c.program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = run_program(argv, dir.path());
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        if (!c.first_err.empty()) {
            EXPECT_EQ(first_line(r.err), c.first_err);
        }
        const std::string out = c.args.back();
        if (c.out_starts.empty()) {
            EXPECT_FALSE(tvtest::file_exists(dir.file(out)));
        } else {
            EXPECT_EQ(tvtest::read_file(dir.file(out)).substr(0, c.out_starts.size()),
                      c.out_starts);
        }
        // Nothing but the files of the case.
        std::vector<std::string> want = {"in.txt", "old.wav", "rec.wav"};
        if (!c.out_starts.empty() && out != "old.wav") want.push_back(out);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(tvtest::list_dir(dir.path()), want);
    }
}

// Every format the transmitter writes reaches the receiver intact; the channel simulator keeps a
// FLAC recording's samples exactly.
TEST(OutputFile, EveryFormatDecodesIntact) {
    TempDir dir;
    std::mt19937 g(3);
    std::string body(1500, '\0');
    for (char& c : body) c = char(g() & 0xFF);
    ASSERT_TRUE(tvtest::write_file(dir.file("msg.bin"), body));
    const auto w = run_program({kTx, "msg.bin", "m.wav"}, dir.path());
    ASSERT_EQ(w.exit_code, 0) << w.err;
    for (const char* ext : {".flac", ".ogg", ".opus", ".mp3"}) {
        SCOPED_TRACE(ext);
        if (!tolvane::format_for_name(std::string("m") + ext)) continue; // not in this libsndfile
        const std::string rec = std::string("m") + ext, rx = std::string("rx") + (ext + 1);
        const auto t = run_program({kTx, "msg.bin", rec}, dir.path());
        ASSERT_EQ(t.exit_code, 0) << t.err;
        const auto d = run_program({TOLVANE_RX_BIN, "-o", rx, rec}, dir.path());
        EXPECT_EQ(d.exit_code, 0) << d.err;
        EXPECT_EQ(tvtest::read_file(dir.file(rx + "/msg.bin")), body);
    }
    std::vector<int16_t> a, b;
    uint32_t ra = 0, rb = 0;
    std::string err;
    ASSERT_EQ(run_program({kCh, "m.flac", "c.flac"}, dir.path()).exit_code, 0);
    ASSERT_TRUE(tolvane::read_sound_file(dir.file("m.wav"), a, ra, err)) << err;
    ASSERT_TRUE(tolvane::read_sound_file(dir.file("c.flac"), b, rb, err)) << err;
    EXPECT_EQ(b, a);
    EXPECT_EQ(rb, 11025u);
}

// A signal while the output is written removes the temporary: nothing is left behind.
TEST(OutputFile, SignalWhileWritingLeavesNothing) {
    TempDir dir;
    ASSERT_TRUE(tvtest::write_file(dir.file("in.txt"), kText));
    // Twenty minutes of silence make the FLAC encoding long enough to be caught; the shell waits
    // for the temporary to appear, then sends SIGTERM.
    const std::string script = "'" + kTx +
                               "' --prefix 600 --suffix 600 in.txt out.flac 2>/dev/null & p=$!\n"
                               "while :; do set -- .Tolvane-out-*; [ -e \"$1\" ] && break;"
                               " kill -0 $p 2>/dev/null || break; done\n"
                               "kill -TERM $p; wait $p; echo $?\n";
    const auto r = run_program({"/bin/sh", "-c", script}, dir.path());
    EXPECT_EQ(r.out, "143\n") << r.err; // ended by SIGTERM, not finished
    EXPECT_EQ(tvtest::list_dir(dir.path()), std::vector<std::string>{"in.txt"});
}

#endif

} // namespace
