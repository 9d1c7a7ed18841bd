// The messages on their way to standard error: repeats in a row counted into one line (not with
// --strict), the count written when the run moves on, and the one-line summary placed before or
// after the last line; the lines kept for the summary file with their counts.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "driver/cli.h"
#include "driver/decoder.h"

namespace {

struct LogCase {
    const char* label;
    std::vector<std::string> chunks; // written in this order
    bool collapse;
    std::string summary;
    bool before_last;
    std::string shown; // what reaches the terminal
    std::vector<std::pair<std::string, int>> kept;
};

void PrintTo(const LogCase& c, std::ostream* os) {
    *os << c.label;
}

const std::vector<LogCase> kLogCases = {
    {"repeats_in_a_row",
     {"a\n", "b\n", "b\n", "b\n", "c\n"},
     true,
     "",
     false,
     "a\nb (3 times)\nc\n",
     {{"a", 1}, {"b", 3}, {"c", 1}}},
    // Only neighbours collapse: the same line after another one starts a new count.
    {"not_across_other_lines",
     {"x\nx\ny\nx\n"},
     true,
     "",
     false,
     "x (2 times)\ny\nx\n",
     {{"x", 2}, {"y", 1}, {"x", 1}}},
    {"count_at_the_end", {"z\n", "z\n"}, true, "", false, "z (2 times)\n", {{"z", 2}}},
    // Lines written in pieces, and an unfinished last line closed at the end.
    {"pieces_and_unfinished_line",
     {"illegal sym", "bol\nillegal symbol\n", "tail"},
     true,
     "",
     false,
     "illegal symbol (2 times)\ntail\n",
     {{"illegal symbol", 2}, {"tail", 1}}},
    {"strict_keeps_every_line",
     {"b\n", "b\n", "\n", "\n"},
     false,
     "",
     false,
     "b\nb\n\n\n",
     {{"b", 2}, {"", 2}}},
    {"summary_before_the_last_line",
     {"q\n", "file f is complete\n"},
     true,
     "level -16.0 dBFS RMS",
     true,
     "q\nlevel -16.0 dBFS RMS\nfile f is complete\n",
     {{"q", 1}, {"file f is complete", 1}}},
    {"summary_after_the_last_line",
     {"no leader\n", "no leader\n"},
     true,
     "S",
     false,
     "no leader (2 times)\nS\n",
     {{"no leader", 2}}},
    {"summary_alone", {}, true, "S", true, "S\n", {}},
};

class MessageLogCases : public ::testing::TestWithParam<LogCase> {};

TEST_P(MessageLogCases, CollapsesOnlyRepeatsInARow) {
    const LogCase& c = GetParam();
    tolvane::StringSink to;
    tolvane::MessageLog log(to, c.collapse);
    for (const std::string& s : c.chunks) log.write(s.data(), s.size());
    log.finish(c.summary, c.before_last);
    EXPECT_EQ(to.text(), c.shown);
    EXPECT_EQ(log.lines(), c.kept);
}

INSTANTIATE_TEST_SUITE_P(Table, MessageLogCases, ::testing::ValuesIn(kLogCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Without collapsing, a line reaches the terminal as soon as it is complete.
TEST(MessageLog, StrictPassesEachLineAtOnce) {
    tolvane::StringSink to;
    tolvane::MessageLog log(to, false);
    log.write("one\nhalf", 8);
    EXPECT_EQ(to.text(), "one\n");
}

// A process that must end at once takes what the log still holds (the line held for its count,
// an unfinished line), once: the log does not write it again.
TEST(MessageLog, UnwrittenLinesAreHandedOverOnce) {
    tolvane::StringSink to;
    tolvane::MessageLog log(to, true);
    log.write("one\nfile x is complete\nfile x is complete\nhal", 45);
    EXPECT_EQ(to.text(), "one\n");
    EXPECT_EQ(log.take_unwritten(), "file x is complete (2 times)\nhal\n");
    EXPECT_EQ(log.take_unwritten(), "");
    log.finish();
    EXPECT_EQ(to.text(), "one\n");
}

// The one-line summary: each part only when known, the values rounded as shown.
TEST(RunSummaryLine, PartsWhenKnown) {
    tolvane::DecodeOutcome o;
    EXPECT_EQ(tolvane::run_summary_line(o, 1.0), "");
    o.input_seconds = 17.4;
    EXPECT_EQ(tolvane::run_summary_line(o, 0.0), "17.4 s of audio");
    o.level.known = true;
    o.level.samples = 10;
    o.level.peak = 0;
    EXPECT_EQ(tolvane::run_summary_line(o, 0.1), "level silent, 17.4 s of audio at 174x real time");
    o.tuning = {true, -0.04, 1.0 - 2.0e-7};
    o.quality.known = true;
    o.quality.snr_db = 18.25;
    EXPECT_EQ(tolvane::run_summary_line(o, 0.1),
              "level silent, offset +0.0 Hz, clock +0 ppm, SNR 18.2 dB, 17.4 s of audio at "
              "174x real time");
    o.tuning = {true, 36.96, 0.998};
    EXPECT_EQ(tolvane::run_summary_line(o, 0.1),
              "level silent, offset +37.0 Hz, clock -2000 ppm, SNR 18.2 dB, 17.4 s of audio at "
              "174x real time");
    // Several transmissions: each has its own offset, clock and SNR (in the summary file).
    o.transmissions.resize(2);
    EXPECT_EQ(tolvane::run_summary_line(o, 0.1), "level silent, 17.4 s of audio at 174x real time");
}

} // namespace
