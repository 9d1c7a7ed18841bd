// Command-line behaviour of the receiver, run as a separate program in a temporary directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "tests/common/test_util.h"

namespace {

using tvtest::run_program;
using tvtest::TempDir;

// Starts the receiver as a child process and compares its exit code and, in most cases exactly,
// what it wrote to standard output and standard error. The cases stop it at successive points: no
// arguments, a bad rate, a missing file, an unreadable one, one that is too long, and one that
// gets as far as the start lines. The system keeps only the low eight bits of an exit value, so a
// run ending with -6 is seen as 256 - 6 = 250. The tests share nothing but the two constant
// strings.
const std::string kRx = TOLVANE_RX_BIN;
// Expected at the head of standard output in every case here, including runs that fail at once, so
// a change to the receiver's banner has to be repeated here byte for byte.
const std::string kBanner = "\nTolvane-demod-decode version 2003Jun02\n"
                            "Demodulates and decodes a recorded multi-carrier data transmission\n"
                            "and recovers the transmitted file.\n"
                            "This program comes with no warranty.\n\n";

TEST(Cli, NoArgumentsPrintsBannerThenUsage) {
    TempDir dir;
    const auto r = run_program({kRx}, dir.path());
    EXPECT_EQ(r.exit_code, 255); // -1
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(r.err, "Usage:\n  Tolvane-demod-decode datafile [sample_freq(Hz)]\n"
                     "(Tolvane-demod-decode --help lists the options)\n");
}

// The rate is kept as text because it is handed over as an argument, which lets rows such as "abc"
// and "nan" stand beside real numbers.
struct RateCase {
    const char* rate;
    bool accepted;
};

void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.rate;
}

class CliRate : public ::testing::TestWithParam<RateCase> {};

// An accepted rate goes on to the file-status query, which fails for the missing path (-6);
// a rejected one ends with -31 and a message followed by an empty line.
TEST_P(CliRate, RateRangeIsChecked) {
    TempDir dir;
    const auto& c = GetParam();
    const auto r = run_program({kRx, "missing.wav", c.rate}, dir.path());
    EXPECT_EQ(r.out, kBanner);
    if (c.accepted) {
        EXPECT_EQ(r.exit_code, 256 - 6);
        EXPECT_EQ(r.err, "stat failed\nmissing.wav: No such file or directory\n");
    } else {
        EXPECT_EQ(r.exit_code, 256 - 31);
        // Two newlines, because the message in the status table already ends in one and the
        // printer adds its own.
        EXPECT_EQ(r.err, "Sample Frequency is out of range\n\n");
    }
}

// Both limits are inclusive: 2000 and 100000 pass, 1999 and 100001 do not. nan has its own row
// because every ordered comparison with it is false, so a check written only as "below or above"
// would let it through.
INSTANTIATE_TEST_SUITE_P(Rates, CliRate,
                         ::testing::Values(RateCase{"0", false}, RateCase{"-11025", false},
                                           RateCase{"abc", false}, RateCase{"nan", false},
                                           RateCase{"inf", false}, RateCase{"-inf", false},
                                           RateCase{"1999", false}, RateCase{"100001", false},
                                           RateCase{"2000", true}, RateCase{"100000", true},
                                           RateCase{"11025", true}, RateCase{"44100.5", true}),
                         [](const auto& info) {
                             // Test names allow only letters, digits and underscores, so "44100.5"
                             // becomes 44100_5 and "-inf" becomes _inf, still distinct from inf.
                             // Two rates that differ only in punctuation would clash.
                             std::string n = info.param.rate;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(Cli, MissingPathIsStatFailure) {
    TempDir dir;
    const auto r = run_program({kRx, "does-not-exist.wav"}, dir.path());
    EXPECT_EQ(r.exit_code, 256 - 6);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(r.err, "stat failed\ndoes-not-exist.wav: No such file or directory\n");
}

// Root reads any file whatever its mode, so the child drops to an unprivileged user first.
TEST(Cli, UnreadableFileGivesTheOpenLineAndTheReason) {
    TempDir dir;
    const std::string path = dir.file("locked.wav");
    ASSERT_TRUE(tvtest::write_file(path, std::string(1000, '\0')));
    // Mode 0 blocks opening but not the status query, which needs no permission on the file
    // itself. The run therefore gets past status 6 and ends with 7.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    const auto r = run_program({kRx, path}, dir.path(), /*drop_to_nobody=*/true);
    // Stops here if the child could not change user, since the checks below would then say nothing
    // about the receiver.
    ASSERT_NE(r.exit_code, 126) << "could not switch to an unprivileged user";
    EXPECT_EQ(r.exit_code, 256 - 7);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(r.err, "Could not open file " + path + "\n" + path + ": Permission denied\n");
}

TEST(Cli, StartLinesNameTheFileAndProgram) {
    TempDir dir;
    ASSERT_TRUE(tvtest::write_file(dir.file("empty.wav"), std::string(44, '\0')));
    const auto r = run_program({kRx, "empty.wav"}, dir.path());
    const std::string start =
        kBanner + "For data file: empty.wav\n\tusing version 2003Jun02 of " + kRx + " program\n";
    // Only the beginning is compared, as more output may follow. If the output is shorter, substr
    // returns what there is and the comparison fails.
    EXPECT_EQ(r.out.substr(0, start.size()), start);
    EXPECT_NE(r.exit_code, 0);
}

} // namespace

namespace {

// A recording too long for 32-bit sample positions ends with status 18 before anything is read.
// The file is sparse, so it costs no disk space.
TEST(Cli, RecordingBeyondSampleIndexRangeIsRefused) {
    TempDir dir;
    const std::string path = dir.file("huge.wav");
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // off_t{1} keeps the shift out of 32-bit int, where it would overflow. The length is 44 +
    // 4294967296 bytes; at two bytes a sample after the first 44 that makes the 2147483648 samples
    // named in the message, 200001 more than the limit it states.
    ASSERT_EQ(::ftruncate(fileno(f), 44 + 2 * (off_t{1} << 31)), 0);
    std::fclose(f);
    const auto r = run_program({kRx, path}, dir.path());
    EXPECT_EQ(r.exit_code, 256 - 18);
    // Nothing but the banner: the refusal comes before the line that names the data file.
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(r.err, "the recording is longer than the receiver can hold\n" + path +
                         ": 2147483648 samples, and sample positions reach at most 2147283647 "
                         "(54.1 hours at 11025 Hz)\n");
}

} // namespace
