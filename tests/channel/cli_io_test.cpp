// The channel simulator's streams: '-' for standard input and output (pipes included), the report
// on standard error, --version, --, one usage line after a usage error, and an output that is the
// input (under any name) refused with the input left intact.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "tests/common/test_util.h"
#include "transmit/sound_file.h"

namespace {

#ifdef TOLVANE_CH_BIN

using tvtest::run_program;
using tvtest::TempDir;

const std::string kCh = TOLVANE_CH_BIN;

std::vector<int16_t> tone(int64_t n) {
    std::vector<int16_t> x(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i)
        x[size_t(i)] = int16_t(
            std::lround(9000.0 * std::sin(2.0 * std::numbers::pi * 1200.0 * double(i) / 11025.0)));
    return x;
}

// Appends the low bytes of v, least significant first, as WAV fields need: 11025 in 4 bytes is 11
// 2B 00 00 in hex.
void put(std::string& s, uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) s.push_back(char((v >> (8 * k)) & 0xFF));
}

// A WAV that only a chunk-walking reader takes: an 18-byte fmt chunk, an odd-length LIST chunk
// with its pad byte before the data, and a data length of 0 (a stream written before its end).
std::string wav_with_extra_chunks(const std::vector<int16_t>& x) {
    std::string s = "RIFF";
    put(s, 0, 4);
    s += "WAVEfmt ";
    // 18 bytes rather than 16: the last field below, the 0 after 2 and 16, is the length of an
    // empty extension.
    put(s, 18, 4);
    for (uint32_t v : {1u, 1u}) put(s, v, 2);
    put(s, 11025, 4);
    put(s, 22050, 4);
    for (uint32_t v : {2u, 16u, 0u}) put(s, v, 2);
    s += "LIST";
    // The length 5 leaves out the pad byte, so a reader must step over 6 bytes to land on the data
    // chunk. Appending '\0' as a char keeps it; inside the literal it would end the string.
    put(s, 5, 4);
    s += std::string("INFOx") + '\0';
    s += "data";
    put(s, 0, 4);
    for (int16_t v : x) put(s, uint16_t(v), 2);
    return s;
}

// The fixed seed makes separate runs comparable byte for byte. These words also go into a shell
// command unquoted, so they must hold no spaces or shell characters.
const std::vector<std::string> kOpts = {"--snr", "15", "--offset", "7", "--seed", "5"};

std::vector<std::string> ch_argv(const std::vector<std::string>& tail) {
    std::vector<std::string> argv = {kCh};
    argv.insert(argv.end(), kOpts.begin(), kOpts.end());
    argv.insert(argv.end(), tail.begin(), tail.end());
    return argv;
}

TEST(ChannelStreams, DashReadsStandardInputAndWritesStandardOutput) {
    struct Case {
        const char* name;
        bool extra_chunks;
        const char* shell; // IN.wav is the input file, file.wav the file form's output
    };
    // The shell text follows the options. Where it ends in "| cat" the shell returns cat's status,
    // so the comparisons of the report and of the bytes are what catch a failed simulator.
    const Case cases[] = {
        {"redirected, both dashes", false, "- - < IN.wav > piped.wav"},
        {"pipe, both dashes", false, "- - < IN.wav | cat > piped.wav"},
        {"pipe in, file out", false, "-- - piped.wav < IN.wav"},
        {"file in, pipe out", false, "IN.wav - | cat > piped.wav"},
        {"extra chunks through a pipe", true, "- - < IN.wav | cat > piped.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto x = tone(30000);
        if (c.extra_chunks)
            ASSERT_TRUE(tvtest::write_file(dir.file("IN.wav"), wav_with_extra_chunks(x)));
        else
            ASSERT_TRUE(tolvane::write_wav(dir.file("IN.wav"), x));
        const auto file = run_program(ch_argv({"IN.wav", "file.wav"}), dir.path());
        ASSERT_EQ(file.exit_code, 0) << file.err;
        EXPECT_EQ(file.out, ""); // the report goes to standard error
        EXPECT_NE(file.err.find("30000 samples in, 30000 out"), std::string::npos) << file.err;

        std::string cmd = "'" + kCh + "'";
        for (const auto& o : kOpts) cmd += " " + o;
        const auto piped = run_program({"/bin/sh", "-c", cmd + " " + c.shell}, dir.path());
        ASSERT_EQ(piped.exit_code, 0) << piped.err;
        // The two runs write to different names, so equal reports also mean that the text does not
        // depend on them.
        EXPECT_EQ(piped.err, file.err);
        const std::string want = tvtest::read_file(dir.file("file.wav"));
        // A 44-byte header and 2 bytes a sample, 60044 in all. The input with extra chunks gives
        // the same size, so those chunks are not copied to the output.
        EXPECT_EQ(want.size(), 44u + 2 * 30000);
        // A pipe cannot be rewound to fill in lengths, so a header equal to the file form's shows
        // that they were right when first written.
        EXPECT_EQ(tvtest::read_file(dir.file("piped.wav")), want);
        // A file named "-" or a leftover temporary file would show up here.
        EXPECT_EQ(tvtest::list_dir(dir.path()),
                  (std::vector<std::string>{"IN.wav", "file.wav", "piped.wav"}));
    }
}

TEST(ChannelStreams, BadStandardInputIsRefused) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* err;
    };
    // 38 bytes: the RIFF header, the fmt chunk's header and its body, ending just before LIST.
    std::string no_data = wav_with_extra_chunks({}).substr(0, 12 + 8 + 18);
    // 48 bytes: LIST announces 5 bytes, but the input ends after 2 of them.
    std::string short_list = wav_with_extra_chunks({}).substr(0, 12 + 8 + 18 + 8 + 2);
    // The reason after the name is libsndfile's.
    const Case cases[] = {
        {"empty", "", "standard input: Format not recognised."},
        {"no data chunk", no_data, "standard input: Error in WAV file. No 'data' chunk marker."},
        {"chunk past the end", short_list,
         "standard input: Error in WAV file. No 'data' chunk marker."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_TRUE(tvtest::write_file(dir.file("in"), c.bytes));
        // The simulator is last in the pipe, so the shell's exit status is the simulator's own.
        const auto r = run_program({"/bin/sh", "-c", "cat in | '" + kCh + "' - -"}, dir.path());
        EXPECT_EQ(r.exit_code, 1);
        // Not even a WAV header may reach standard output when the input is refused.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("Tolvane-channel: ") + c.err + "\n");
    }
}

TEST(ChannelStreams, VersionEndOfOptionsAndUsageLine) {
    TempDir dir;
    // The file exists, so the refusal of -in.wav below comes from its leading dash and not from a
    // missing file.
    ASSERT_TRUE(tolvane::write_wav(dir.file("-in.wav"), tone(2000)));
    const std::string usage =
        "Usage: Tolvane-channel [options] IN.wav OUT.wav   (--help lists the options)\n";
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out, err;
    };
    // In the last case "--" turns --version into a plain name too, which makes three names where
    // two are wanted.
    const Case cases[] = {
        {{"--version"}, 0, std::string("Tolvane-channel ") + TOLVANE_VERSION + "\n", ""},
        {{"--bogus", "-in.wav", "o.wav"},
         1,
         "",
         "Tolvane-channel: unknown option --bogus\n" + usage},
        {{"-in.wav", "o.wav"}, 1, "", "Tolvane-channel: unknown option -in.wav\n" + usage},
        {{"o.wav"}, 1, "", "Tolvane-channel: expected IN.wav and OUT.wav\n" + usage},
        {{"--", "-in.wav", "--version", "o.wav"},
         1,
         "",
         "Tolvane-channel: expected IN.wav and OUT.wav\n" + usage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        std::vector<std::string> argv = {kCh};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = run_program(argv, dir.path());
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(tvtest::file_exists(dir.file("o.wav")));
    }
    // After "--" a name that starts with '-' is a file.
    const auto r = run_program({kCh, "--gain", "-3", "--", "-in.wav", "o.wav"}, dir.path());
    // Success also shows that -3 was read as the value of --gain and not as an option.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<int16_t> y;
    uint32_t rate = 0;
    std::string err;
    ASSERT_TRUE(tolvane::read_sound_file(dir.file("o.wav"), y, rate, err)) << err;
    EXPECT_EQ(y.size(), 2000u);
}

TEST(ChannelSameFile, OutputThatIsTheInputIsRefusedAndTheInputKept) {
    const char* const kinds[] = {"same name", "other spelling", "hard link", "symbolic link",
                                 "standard input from OUT"};
    for (const char* kind : kinds) {
        SCOPED_TRACE(kind);
        TempDir dir;
        ASSERT_TRUE(tolvane::write_wav(dir.file("rec.wav"), tone(3000)));
        const std::string before = tvtest::read_file(dir.file("rec.wav"));
        const std::string k = kind;
        std::string out = "rec.wav", in = "rec.wav";
        // The two arguments now differ as strings though they name one file, so comparing them as
        // text is not enough.
        if (k == "other spelling") out = "./rec.wav";
        if (k == "hard link") {
            // A hard link has no target to resolve; it is the file's identity on disk that gives
            // it away.
            ASSERT_EQ(::link(dir.file("rec.wav").c_str(), dir.file("hard.wav").c_str()), 0);
            out = "hard.wav";
        }
        if (k == "symbolic link") {
            // The target is relative to the link's own directory, so it leads to the rec.wav
            // beside it.
            ASSERT_EQ(::symlink("rec.wav", dir.file("soft.wav").c_str()), 0);
            out = "soft.wav";
        }
        tvtest::RunResult r;
        if (k == "standard input from OUT") {
            in = "standard input";
            // exec puts the simulator in the shell's place, so the exit code is its own. The
            // output is given by name because "> rec.wav" would make the shell empty the file
            // before the simulator starts.
            r = run_program({"/bin/sh", "-c", "exec '" + kCh + "' --snr 10 - rec.wav < rec.wav"},
                            dir.path());
        } else {
            r = run_program(ch_argv({in, out}), dir.path());
        }
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Tolvane-channel: " + out + " is the input file " + in +
                             "; choose another output\n");
        // Creating an output normally empties an existing file, so the refusal has to come before
        // the output is opened.
        EXPECT_EQ(tvtest::read_file(dir.file("rec.wav")), before);
        EXPECT_EQ(tvtest::read_file(dir.file(out)), before);
    }
}

#endif

} // namespace
