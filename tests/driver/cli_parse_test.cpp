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

struct ParseCase {
    const char* label;
    std::vector<std::string> args;
    Action action;
    std::string datafile = "";
    std::optional<std::string> rate = std::nullopt;
    std::string output_dir = "";
    bool quiet = false;
    int threads = 0;
    int channel = 0;
    std::optional<bool> progress = std::nullopt;
    std::string error = "";
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.label;
}

class CliParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CliParse, ArgumentsMeanWhatTheySay) {
    const ParseCase& c = GetParam();
    const CliArgs a = parse_cli(c.args);
    EXPECT_EQ(a.action, c.action);
    EXPECT_EQ(a.error, c.error);
    if (c.action != Action::kRun) return;
    EXPECT_EQ(a.datafile, c.datafile);
    EXPECT_EQ(a.rate, c.rate);
    EXPECT_EQ(a.output_dir, c.output_dir);
    EXPECT_EQ(a.quiet, c.quiet);
    EXPECT_EQ(a.threads, c.threads);
    EXPECT_EQ(a.channel, c.channel);
    EXPECT_EQ(a.progress, c.progress);
}

const ParseCase kCases[] = {
    {"none", {}, Action::kUsage},
    {"positional", {"rec.wav"}, Action::kRun, "rec.wav"},
    {"positional_rate", {"rec.wav", "11000"}, Action::kRun, "rec.wav", "11000"},
    {"extra_positional_ignored", {"rec.wav", "11000", "x"}, Action::kRun, "rec.wav", "11000"},
    {"stdin", {"-"}, Action::kRun, "-"},
    {"help", {"--help", "rec.wav"}, Action::kHelp},
    {"help_short", {"-h"}, Action::kHelp},
    {"version", {"--version"}, Action::kVersion},
    {"options_only", {"-q"}, Action::kUsage},
    {"all_options",
     {"-q", "-o", "out", "--threads", "4", "--channel", "2", "--no-progress", "r.flac", "8000"},
     Action::kRun,
     "r.flac",
     "8000",
     "out",
     true,
     4,
     2,
     false},
    {"long_forms",
     {"--quiet", "--output-dir", "d", "--progress", "r.wav"},
     Action::kRun,
     "r.wav",
     std::nullopt,
     "d",
     true,
     0,
     0,
     true},
    {"double_dash", {"--", "--help"}, Action::kRun, "--help"},
    {"double_dash_then_dash", {"-q", "--", "-", "11025"}, Action::kRun, "-", "11025", "", true},
    // Options may follow the data file and the rate; a word after the data file that is no
    // option stands for the rate, as it always did.
    {"option_after_file", {"rec.wav", "-q"}, Action::kRun, "rec.wav", std::nullopt, "", true},
    {"options_after_rate",
     {"rec.wav", "11000", "-o", "out", "--threads", "2"},
     Action::kRun,
     "rec.wav",
     "11000",
     "out",
     false,
     2},
    {"not_an_option_as_rate", {"rec.wav", "-inf"}, Action::kRun, "rec.wav", "-inf"},
    {"negative_rate", {"rec.wav", "-5"}, Action::kRun, "rec.wav", "-5"},
    {"name_equals_value",
     {"--output-dir=d", "--threads=3", "--channel=2", "r.wav"},
     Action::kRun,
     "r.wav",
     std::nullopt,
     "d",
     false,
     3,
     2},
    {"value_taken_whole", {"-o", "--x", "r.wav"}, Action::kRun, "r.wav", std::nullopt, "--x"},
    {"double_dash_ends_options_after_file", {"r.wav", "--", "-q"}, Action::kRun, "r.wav", "-q"},
    {"flag_with_a_value",
     {"--quiet=1", "rec.wav"},
     Action::kBadOption,
     "",
     std::nullopt,
     "",
     false,
     0,
     0,
     std::nullopt,
     "--quiet takes no value"},
    {"unknown_with_a_value",
     {"--bogus=3", "rec.wav"},
     Action::kBadOption,
     "",
     std::nullopt,
     "",
     false,
     0,
     0,
     std::nullopt,
     "unknown option --bogus"},
    {"unknown",
     {"--bogus", "rec.wav"},
     Action::kBadOption,
     "",
     std::nullopt,
     "",
     false,
     0,
     0,
     std::nullopt,
     "unknown option --bogus"},
    {"unknown_short",
     {"-x"},
     Action::kBadOption,
     "",
     std::nullopt,
     "",
     false,
     0,
     0,
     std::nullopt,
     "unknown option -x"},
    {"output_dir_missing",
     {"-o"},
     Action::kBadOption,
     "",
     std::nullopt,
     "",
     false,
     0,
     0,
     std::nullopt,
     "-o needs a directory"},
    {"channel_zero",
     {"--channel", "0", "r.wav"},
     Action::kBadOption,
     "",
     std::nullopt,
     "",
     false,
     0,
     0,
     std::nullopt,
     "--channel needs a channel number from 1"},
    {"channel_text",
     {"--channel", "2x", "r.wav"},
     Action::kBadOption,
     "",
     std::nullopt,
     "",
     false,
     0,
     0,
     std::nullopt,
     "--channel needs a channel number from 1"},
    {"threads_negative",
     {"--threads", "-1", "r.wav"},
     Action::kBadOption,
     "",
     std::nullopt,
     "",
     false,
     0,
     0,
     std::nullopt,
     "--threads needs a number of threads from 0 to 1024"},
};

INSTANTIATE_TEST_SUITE_P(Table, CliParse, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(CliRateText, OnlyPlainDecimalNumbers) {
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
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
        double v = -1.0;
        EXPECT_EQ(parse_plain_decimal(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(SummaryOnly, PassesOnTheSummaryLinesWhateverTheChunks) {
    StringSink to;
    SummaryOnlySink s(to);
    const std::string report = "banner\n  5  399 +\n\nDecoded result is file: msg.bin\n\n"
                               "  1 bad blocks detected, out of   6 total blocks.\n";
    for (char ch : report) s.write(&ch, 1);
    EXPECT_EQ(to.text(), "Decoded result is file: msg.bin\n"
                         "  1 bad blocks detected, out of   6 total blocks.\n");
}

TEST(CliParseScan, ScanIsAFlagBeforeTheDataFile) {
    EXPECT_TRUE(parse_cli({"--scan", "r.wav"}).scan);
    EXPECT_EQ(parse_cli({"--scan", "r.wav"}).datafile, "r.wav");
    EXPECT_FALSE(parse_cli({"r.wav"}).scan);
    EXPECT_FALSE(parse_cli({"--", "--scan"}).scan); // a data file named --scan
}

} // namespace
} // namespace tolvane
