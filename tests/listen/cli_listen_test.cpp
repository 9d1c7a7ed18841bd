// The listening options on the command line: what they set, and what they refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/cli.h"

namespace tolvane {
namespace {

// Runs parse_cli over a table of argument lists and compares the result with what each row
// expects. A row carries its arguments, the expected action and the expected option values, and
// the parameterised test receives one row at a time. The action and error text are checked for all
// rows, the option values just for rows that should run.
struct ListenParseCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* label;
    std::vector<std::string> args;
    CliArgs::Action action;
    std::string error = "";
    std::string datafile = "";
    // Stays -1.0 in rows without --duration, so the test also pins the parser's value for an
    // option not given.
    double duration = -1.0;
    std::string keep_partial = "";
    std::string device = "";
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the struct's
// raw bytes.
void PrintTo(const ListenParseCase& c, std::ostream* os) {
    *os << c.label;
}

class ListenParse : public ::testing::TestWithParam<ListenParseCase> {};

TEST_P(ListenParse, OptionsMeanWhatTheySay) {
    const ListenParseCase& c = GetParam();
    const CliArgs a = parse_cli(c.args);
    EXPECT_EQ(a.action, c.action);
    EXPECT_EQ(a.error, c.error);
    // A refused command line promises nothing about the remaining fields.
    if (c.action != CliArgs::Action::kRun) return;
    // Holds for the "device" row too, which passes --device without --listen.
    EXPECT_TRUE(a.listen);
    EXPECT_EQ(a.datafile, c.datafile);
    // Exact comparison works because 90.5, 60 and -1 have exact binary forms.
    EXPECT_EQ(a.duration, c.duration);
    EXPECT_EQ(a.keep_partial, c.keep_partial);
    EXPECT_EQ(a.device, c.device);
}

using A = CliArgs::Action;
// Rows are filled by position and may stop early: "duration" ends at 90.5, leaving keep_partial
// and device empty. Reordering the struct's fields would shift these values.
const ListenParseCase kCases[] = {
    {"stdin", {"--listen", "-"}, A::kRun, "", "-"},
    {"fifo", {"--listen", "/tmp/fifo"}, A::kRun, "", "/tmp/fifo"},
    {"duration", {"--listen", "--duration", "90.5", "-"}, A::kRun, "", "-", 90.5},
    {"keep_partial", {"--listen", "--keep-partial", "p.wav", "-"}, A::kRun, "", "-", -1.0, "p.wav"},
    {"duration_zero",
     {"--listen", "--duration", "0", "-"},
     A::kBadOption,
     "--duration needs a number of seconds greater than 0"},
    {"duration_sign",
     {"--listen", "--duration", "-5", "-"},
     A::kBadOption,
     "--duration needs a number of seconds greater than 0"},
    {"duration_text",
     {"--listen", "--duration", "1h", "-"},
     A::kBadOption,
     "--duration needs a number of seconds greater than 0"},
    {"duration_missing",
     {"--listen", "--duration"},
     A::kBadOption,
     "--duration needs a number of seconds greater than 0"},
    {"duration_alone", {"--duration", "5", "rec.wav"}, A::kBadOption, "--duration needs --listen"},
    {"keep_alone",
     {"--keep-partial", "p.wav", "rec.wav"},
     A::kBadOption,
     "--keep-partial needs --listen"},
    {"keep_missing",
     {"--listen", "--keep-partial"},
     A::kBadOption,
     "--keep-partial needs a file name"},
    {"plot",
     {"--listen", "--plot", "a.png", "-"},
     A::kBadOption,
     "--plot cannot be used with --listen"},
    {"no_input", {"--listen"}, A::kUsage},
    {"device", {"--device", "default", "--duration", "60"}, A::kRun, "", "", 60.0, "", "default"},
    {"device_missing", {"--device"}, A::kBadOption, "--device needs a device name"},
    {"device_and_file",
     {"--device", "default", "rec.wav"},
     A::kBadOption,
     "--device takes no datafile"},
};

INSTANTIATE_TEST_SUITE_P(Table, ListenParse, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ListenParseCase>& i) {
                             return std::string(i.param.label);
                         });

} // namespace
} // namespace tolvane
