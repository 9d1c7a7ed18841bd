// The receiver's command-line parser as a function: a table of argument lists and what they mean.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "driver/cli.h"
#include "output/sink.h"

namespace tolvane {
namespace {

using Action = CliArgs::Action;

// Feeds rows of arguments to parse_cli and compares the CliArgs it returns with the outcome each
// row expects; separate tests cover the plain-decimal reader, the sink that keeps only summary
// lines, and the scan flag. A ParseCase holds the argument list next to the expected fields, and
// its default member values are what a run without options must yield, so a row names only what
// differs. The label travels with the row as test name and as printed form. No test depends on
// state left by another.
struct ParseCase {
    const char* label;
    std::vector<std::string> args;
    Action action;
    std::string datafile = "";
    // The rate is expected as the text that was typed, so "-inf" and "-5" come through unchanged
    // and judging the number is left to a later step. nullopt means that no rate was given.
    std::optional<std::string> rate = std::nullopt;
    std::string output_dir = "";
    bool quiet = false;
    // 0 is both the default and, going by the error text of threads_negative, the lowest value
    // that may be given.
    int threads = 0;
    // 0 can only mean that no channel was given, since channel_zero expects an explicit 0 to be
    // refused.
    int channel = 0;
    // Three states: unset when neither option is given, true for --progress and false for
    // --no-progress.
    std::optional<bool> progress = std::nullopt;
    std::string error = "";
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ParseCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.label;
}

class CliParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CliParse, ArgumentsMeanWhatTheySay) {
    const ParseCase& c = GetParam();
    const CliArgs a = parse_cli(c.args);
    EXPECT_EQ(a.action, c.action);
    EXPECT_EQ(a.error, c.error);
    // Only rows that run fill in the remaining fields. The help row, for example, has rec.wav
    // among its arguments but leaves datafile at its default, so comparing further would test
    // something the table does not state.
    if (c.action != Action::kRun) return;
    EXPECT_EQ(a.datafile, c.datafile);
    EXPECT_EQ(a.rate, c.rate);
    EXPECT_EQ(a.output_dir, c.output_dir);
    EXPECT_EQ(a.quiet, c.quiet);
    EXPECT_EQ(a.threads, c.threads);
    EXPECT_EQ(a.channel, c.channel);
    EXPECT_EQ(a.progress, c.progress);
}

// Designated initializers must keep the order in which ParseCase declares its members, and members
// left out take their defaults. A new option therefore needs a member with a default, or the
// existing rows stop meaning what they did.
const ParseCase kCases[] = {
    {.label = "none", .args = {}, .action = Action::kUsage},
    {.label = "positional", .args = {"rec.wav"}, .action = Action::kRun, .datafile = "rec.wav"},
    {.label = "positional_rate",
     .args = {"rec.wav", "11000"},
     .action = Action::kRun,
     .datafile = "rec.wav",
     .rate = "11000"},
    {.label = "extra_positional_ignored",
     .args = {"rec.wav", "11000", "x"},
     .action = Action::kRun,
     .datafile = "rec.wav",
     .rate = "11000"},
    {.label = "stdin", .args = {"-"}, .action = Action::kRun, .datafile = "-"},
    {.label = "help", .args = {"--help", "rec.wav"}, .action = Action::kHelp},
    {.label = "help_short", .args = {"-h"}, .action = Action::kHelp},
    {.label = "version", .args = {"--version"}, .action = Action::kVersion},
    {.label = "options_only", .args = {"-q"}, .action = Action::kUsage},
    {.label = "all_options",
     .args = {"-q", "-o", "out", "--threads", "4", "--channel", "2", "--no-progress", "r.flac",
              "8000"},
     .action = Action::kRun,
     .datafile = "r.flac",
     .rate = "8000",
     .output_dir = "out",
     .quiet = true,
     .threads = 4,
     .channel = 2,
     .progress = false},
    {.label = "long_forms",
     .args = {"--quiet", "--output-dir", "d", "--progress", "r.wav"},
     .action = Action::kRun,
     .datafile = "r.wav",
     .output_dir = "d",
     .quiet = true,
     .progress = true},
    {.label = "double_dash",
     .args = {"--", "--help"},
     .action = Action::kRun,
     .datafile = "--help"},
    {.label = "double_dash_then_dash",
     .args = {"-q", "--", "-", "11025"},
     .action = Action::kRun,
     .datafile = "-",
     .rate = "11025",
     .quiet = true},
    // Options may follow the data file and the rate; a word after the data file that is no
    // option stands for the rate, as it always did.
    {.label = "option_after_file",
     .args = {"rec.wav", "-q"},
     .action = Action::kRun,
     .datafile = "rec.wav",
     .quiet = true},
    {.label = "options_after_rate",
     .args = {"rec.wav", "11000", "-o", "out", "--threads", "2"},
     .action = Action::kRun,
     .datafile = "rec.wav",
     .rate = "11000",
     .output_dir = "out",
     .threads = 2},
    {.label = "not_an_option_as_rate",
     .args = {"rec.wav", "-inf"},
     .action = Action::kRun,
     .datafile = "rec.wav",
     .rate = "-inf"},
    {.label = "negative_rate",
     .args = {"rec.wav", "-5"},
     .action = Action::kRun,
     .datafile = "rec.wav",
     .rate = "-5"},
    {.label = "name_equals_value",
     .args = {"--output-dir=d", "--threads=3", "--channel=2", "r.wav"},
     .action = Action::kRun,
     .datafile = "r.wav",
     .output_dir = "d",
     .threads = 3,
     .channel = 2},
    {.label = "value_taken_whole",
     .args = {"-o", "--x", "r.wav"},
     .action = Action::kRun,
     .datafile = "r.wav",
     .output_dir = "--x"},
    {.label = "double_dash_ends_options_after_file",
     .args = {"r.wav", "--", "-q"},
     .action = Action::kRun,
     .datafile = "r.wav",
     .rate = "-q"},
    {.label = "flag_with_a_value",
     .args = {"--quiet=1", "rec.wav"},
     .action = Action::kBadOption,
     .error = "--quiet takes no value"},
    {.label = "unknown_with_a_value",
     .args = {"--bogus=3", "rec.wav"},
     .action = Action::kBadOption,
     .error = "unknown option --bogus"},
    {.label = "unknown",
     .args = {"--bogus", "rec.wav"},
     .action = Action::kBadOption,
     .error = "unknown option --bogus"},
    {.label = "unknown_short",
     .args = {"-x"},
     .action = Action::kBadOption,
     .error = "unknown option -x"},
    {.label = "output_dir_missing",
     .args = {"-o"},
     .action = Action::kBadOption,
     .error = "-o needs a directory"},
    {.label = "channel_zero",
     .args = {"--channel", "0", "r.wav"},
     .action = Action::kBadOption,
     .error = "--channel needs a channel number from 1"},
    {.label = "channel_text",
     .args = {"--channel", "2x", "r.wav"},
     .action = Action::kBadOption,
     .error = "--channel needs a channel number from 1"},
    {.label = "threads_negative",
     .args = {"--threads", "-1", "r.wav"},
     .action = Action::kBadOption,
     .error = "--threads needs a number of threads from 0 to 1024"},
};

// The label becomes part of the test name, so each one must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Table, CliParse, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Accepted text is digits with at most one point and at least one digit on either side of it.
// Signs, exponents, hexadecimal, surrounding blanks, nan and inf are refused, although strtod
// would read a number from such text.
TEST(CliRateText, OnlyPlainDecimalNumbers) {
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    // "8000." and ".5" pass because digits on one side of the point are enough, while "." has
    // none. "0x2b11" is 11025 in hexadecimal and is refused for its form, not its size. The
    // accepted values are exactly representable as doubles, so the comparison below can be exact.
    const Case cases[] = {
        {"11025", true, 11025.0}, {"44100.5", true, 44100.5},
        {"8000.", true, 8000.0},  {".5", true, 0.5},
        {"0", true, 0.0},         {"11025abc", false, 0},
        {"0x2b11", false, 0},     {"1e4", false, 0},
        {"+11025", false, 0},     {"-11025", false, 0},
        {" 11025", false, 0},     {"11025 ", false, 0},
        {"", false, 0},           {".", false, 0},
        {"nan", false, 0},        {"inf", false, 0},
        {"1.2.3", false, 0},
    };
    for (const Case& c : cases) {
        // No row expects -1, so a call that reports success without storing a value fails the
        // comparison. For refused text the content of v is left unchecked.
        double v = -1.0;
        EXPECT_EQ(parse_plain_decimal(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// The banner, the block row and the empty lines are dropped, and the two summary lines arrive with
// their newlines. The block row starts with two blanks just as the bad-blocks line does, so
// leading blanks cannot be what decides.
TEST(SummaryOnly, PassesOnTheSummaryLinesWhateverTheChunks) {
    StringSink to;
    SummaryOnlySink s(to);
    const std::string report = "banner\n  5  399 +\n\nDecoded result is file: msg.bin\n\n"
                               "  1 bad blocks detected, out of   6 total blocks.\n";
    // One character per call is the finest split possible: no call carries enough to recognise a
    // line, so the sink has to remember what came before.
    for (char ch : report) s.write(&ch, 1);
    EXPECT_EQ(to.text(), "Decoded result is file: msg.bin\n"
                         "  1 bad blocks detected, out of   6 total blocks.\n");
}

TEST(CliParseScan, ScanIsAFlagBeforeTheDataFile) {
    // The second check shows that --scan takes no value: the word after it is still the data file.
    EXPECT_TRUE(parse_cli({"--scan", "r.wav"}).scan);
    EXPECT_EQ(parse_cli({"--scan", "r.wav"}).datafile, "r.wav");
    EXPECT_FALSE(parse_cli({"r.wav"}).scan);
    EXPECT_FALSE(parse_cli({"--", "--scan"}).scan); // a data file named --scan
}

} // namespace
} // namespace tolvane
