// Tolvane-encode-modulate as a program: output file, options, and refusals of bad input.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "tests/common/test_util.h"
#include "transmit/sound_file.h"
#include "transmit/tx.h"

#ifdef TOLVANE_TX_BIN

namespace {

// Runs the encoder as a child process and judges it by its exit code, its output streams, the WAV
// bytes it writes and the names left in the working directory. The tests that touch files first
// fill a fresh temporary directory, then run the program with that as its working directory, so
// relative names land there. The helper here assembles a little-endian 32-bit field, which is how
// the RIFF header stores its sizes and rate. The tests exist only when TOLVANE_TX_BIN is defined,
// since it supplies the program's path.
uint32_t u32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(s[at + size_t(i)]);
    return v;
}

TEST(TxProgram, WritesCanonicalWavOfTheExpectedLength) {
    tvtest::TempDir dir;
    ASSERT_TRUE(tvtest::write_file(dir.file("in.txt"), "hello"));
    struct Case {
        std::vector<std::string> opts;
        int64_t samples;
    };
    // At 11025 samples a second, 0.5 s is 5512.5 and becomes 5513, while 0.25 s is 2756.25 and
    // becomes 2756. The five bytes of "hello" fit in one block, so the 3 in the first two rows is
    // the default minimum and the last row lowers it to 1.
    const Case cases[] = {
        {{}, 5513 + tolvane::tx::transmission_length(3) + 5513}, // 0.5 s rounds up
        {{"--prefix", "0", "--suffix", "0"}, tolvane::tx::transmission_length(3)},
        {{"--prefix", "1", "--suffix", "0.25", "--min-blocks", "1"},
         11025 + tolvane::tx::transmission_length(1) + 2756},
    };
    for (const Case& c : cases) {
        // The cases share one directory, so from the second on out.wav already exists and would be
        // refused without --overwrite.
        std::vector<std::string> argv = {TOLVANE_TX_BIN, "--overwrite"};
        argv.insert(argv.end(), c.opts.begin(), c.opts.end());
        argv.push_back("in.txt");
        argv.push_back("out.wav");
        const auto r = tvtest::run_program(argv, dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::string w = tvtest::read_file(dir.file("out.wav"));
        // A 44-byte header precedes 16-bit mono samples. The first case has 94634 + 11026 = 105660
        // samples, hence 211364 bytes. Stopping on a mismatch also keeps the fixed offsets below
        // inside the string.
        ASSERT_EQ(int64_t(w.size()), 44 + 2 * c.samples);
        EXPECT_EQ(w.substr(0, 4), "RIFF");
        EXPECT_EQ(u32(w, 4), w.size() - 8);
        EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
        EXPECT_EQ(u32(w, 24), 11025u);
        EXPECT_EQ(w.substr(36, 4), "data");
        EXPECT_EQ(u32(w, 40), w.size() - 44);
        // nothing but the input and the output is left in the directory
        EXPECT_EQ(tvtest::list_dir(dir.path()), (std::vector<std::string>{"in.txt", "out.wav"}));
    }
}

// --level scales the waveform; standard input works like a file and its default name is used.
TEST(TxProgram, LevelAndStandardInput) {
    tvtest::TempDir dir;
    ASSERT_TRUE(tvtest::write_file(dir.file("in.txt"), "level test"));
    const auto a =
        tvtest::run_program({TOLVANE_TX_BIN, "--prefix", "0", "in.txt", "a.wav"}, dir.path());
    // The shell is needed for the input redirection. Passing --name in.txt puts the same name in
    // the header as the first run, so the two waveforms differ in level alone: 10^(-6.0206/20) is
    // 0.5.
    const auto b =
        tvtest::run_program({"/bin/sh", "-c",
                             std::string(TOLVANE_TX_BIN) +
                                 " --prefix 0 --level -6.0206 --name in.txt - b.wav < in.txt"},
                            dir.path());
    ASSERT_EQ(a.exit_code, 0) << a.err;
    ASSERT_EQ(b.exit_code, 0) << b.err;
    std::vector<int16_t> xa, xb;
    uint32_t ra = 0, rb = 0;
    std::string err;
    ASSERT_TRUE(tolvane::read_sound_file(dir.file("a.wav"), xa, ra, err));
    ASSERT_TRUE(tolvane::read_sound_file(dir.file("b.wav"), xb, rb, err));
    ASSERT_EQ(xa.size(), xb.size());
    int worst = 0;
    // Integer division drops the half: a sample of 5 gives 2 here, while the program may round 2.5
    // to 3. That is the difference of 1 allowed below.
    for (size_t i = 0; i < xa.size(); ++i)
        worst = std::max(worst, std::abs(int(xb[i]) - int(xa[i]) / 2));
    EXPECT_LE(worst, 1); // half the amplitude, up to rounding
}

TEST(TxProgram, RefusesBadInputWithoutLeavingAnOutput) {
    tvtest::TempDir dir;
    ASSERT_TRUE(tvtest::write_file(dir.file("ok.txt"), "data"));
    // One byte more than the 65535 that the two length bytes of the header can express.
    ASSERT_TRUE(tvtest::write_file(dir.file("big.bin"), std::string(65536, 'b')));
    struct Case {
        std::vector<std::string> args;
        const char* want; // part of the message on stderr
    };
    // Each row breaks one thing, and its second field is the piece of the message that tells the
    // user which. The name of 81 characters is one over the limit.
    const Case cases[] = {
        {{"big.bin", "o.wav"}, "65535"},
        {{"--name", "", "ok.txt", "o.wav"}, "name"},
        {{"--name", std::string(81, 'n'), "ok.txt", "o.wav"}, "name"},
        {{"--mode", "4", "ok.txt", "o.wav"}, "--mode"},
        {{"--mode", "x", "ok.txt", "o.wav"}, "--mode"},
        {{"--prefix", "-1", "ok.txt", "o.wav"}, "--prefix"},
        {{"--min-blocks", "0", "ok.txt", "o.wav"}, "--min-blocks"},
        {{"--bogus", "ok.txt", "o.wav"}, "unknown option"},
        {{"ok.txt"}, "expected"},
        {{"missing.txt", "o.wav"}, "missing.txt"},
        {{"ok.txt", "no-such-dir/o.wav"}, "no-such-dir"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {TOLVANE_TX_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = tvtest::run_program(argv, dir.path());
        EXPECT_NE(r.exit_code, 0) << c.want;
        EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
        // The same two inputs serve all rows, so a partial output or temporary left by one would
        // show here. The comparison depends on order, hence the alphabetical names.
        EXPECT_EQ(tvtest::list_dir(dir.path()), (std::vector<std::string>{"big.bin", "ok.txt"}))
            << c.want;
    }
}

TEST(TxProgram, UnwritableDirectoryLeavesNothing) {
    tvtest::TempDir dir;
    ASSERT_TRUE(tvtest::write_file(dir.file("ok.txt"), "data"));
    ASSERT_EQ(::system(("mkdir -p " + dir.file("ro") + " && chmod 555 " + dir.file("ro")).c_str()),
              0);
    // run as nobody so that the directory permissions hold even for root
    ASSERT_EQ(::system(("chmod 755 " + dir.path() + " && chmod 644 " + dir.file("ok.txt")).c_str()),
              0);
    // Modes 755 and 644 let another user enter the directory and read the input, which leaves the
    // 555 on ro as the reason for the refusal.
    const auto r = tvtest::run_program({TOLVANE_TX_BIN, "ok.txt", "ro/o.wav"}, dir.path(), true);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("ro"), std::string::npos) << r.err;
    EXPECT_TRUE(tvtest::list_dir(dir.file("ro")).empty());
}

// Something that is not a regular file is never replaced by the output.
TEST(TxProgram, DoesNotReplaceADirectory) {
    tvtest::TempDir dir;
    ASSERT_TRUE(tvtest::write_file(dir.file("ok.txt"), "data"));
    ASSERT_EQ(::system(("mkdir " + dir.file("out.wav")).c_str()), 0);
    // The entry inside reveals a directory that was removed and recreated, which a check of the
    // name out.wav alone would miss.
    ASSERT_TRUE(tvtest::write_file(dir.file("out.wav/keep"), ""));
    const auto r = tvtest::run_program({TOLVANE_TX_BIN, "ok.txt", "out.wav"}, dir.path());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "Tolvane-encode-modulate: out.wav: is a directory\n");
    EXPECT_EQ(tvtest::list_dir(dir.file("out.wav")), std::vector<std::string>{"keep"});
    EXPECT_EQ(tvtest::list_dir(dir.path()), (std::vector<std::string>{"ok.txt", "out.wav"}));
}

TEST(TxProgram, HelpDocumentsTheOptions) {
    const auto r = tvtest::run_program({TOLVANE_TX_BIN, "--help"}, ".");
    EXPECT_EQ(r.exit_code, 0);
    // The last string is no option but the limit on the input size, which the help text must state
    // too.
    for (const char* opt : {"--mode", "--name", "--prefix", "--suffix", "--level", "--min-blocks",
                            "--version", "65535"})
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
}

} // namespace

#endif
