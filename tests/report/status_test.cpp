// The status message table, the message printers and the exit value of a finished run.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "blocks/blocks.h"
#include "output/output_dir.h"
#include "output/sink.h"
#include "report/status.h"

namespace tolvane {
namespace {

// Every code the receiver raises.
constexpr StatusCode kRaised[] = {
    kStatusOk,          kStatusUsage,       kStatusNoMemory,
    kStatusUnknown,     kStatusSeek,        kStatusShortScratchWrite,
    kStatusStat,        kStatusOpenInput,   kStatusOpenOutput,
    kStatusNoBlock,     kStatusNoLeader,    kStatusNoTrailer,
    kStatusScratchRead, kStatusRefineStep3, kStatusRefineStep4,
    kStatusFileShort,   kStatusTooFarApart, kStatusTooLong,
    kStatusSoh,         kStatusNameLong,    kStatusNameShort,
    kStatusFileLong,    kStatusNameSymbol,  kStatusSod,
    kStatusBodySymbol,  kStatusWriteOutput, kStatusBlocksIgnored,
    kStatusBlockFile,   kStatusSampleRate,  kStatusFilterMemory,
};

// Each raised code lies in the table and has a message of its own: no two raised codes share a
// text, so a message always tells which failure it was.
TEST(StatusTable, EveryRaisedCodeHasItsOwnMessage) {
    std::set<std::string> seen;
    for (const StatusCode c : kRaised) {
        ASSERT_GE(c, 0);
        ASSERT_LT(c, kNumStatus);
        const std::string text = erexmsg[c];
        EXPECT_FALSE(text.empty()) << "code " << c;
        EXPECT_LT(text.size(), static_cast<size_t>(kMaxMessage)) << "code " << c;
        EXPECT_TRUE(seen.insert(text).second) << "code " << c << " repeats \"" << text << "\"";
    }
}

// report_message writes exactly the table's text and one newline for every code, and status 3's
// for a code outside the table.
TEST(StatusTable, ReportMessageWritesTheTableText) {
    for (int c = -2; c <= kNumStatus + 1; ++c) {
        StringSink report, messages;
        Reporter rep(report, messages);
        report_message(rep, c);
        const int shown = (c < 0 || c >= kNumStatus) ? kStatusUnknown : c;
        EXPECT_EQ(messages.text(), std::string(erexmsg[shown]) + "\n") << "code " << c;
        EXPECT_EQ(report.text(), "") << "code " << c;
    }
}

// A failed run's exit value, as the shell sees it (modulo 256), tells the code and never looks
// like a count of bad blocks: every code maps to its own value in 223..255, every successful run
// to 0..222.
TEST(ExitValue, CodesAndBadBlockCountsNeverMeet) {
    std::set<int> failed;
    for (int c = 1; c < kNumStatus; ++c) {
        for (const int bad : {0, 1, 222, 300}) {
            const int v = exit_value(c, bad);
            EXPECT_EQ(v, -c) << "code " << c << " bad " << bad;
            const int shell = v & 0xff;
            EXPECT_GE(shell, 223) << "code " << c;
            EXPECT_LE(shell, 255) << "code " << c;
        }
        EXPECT_TRUE(failed.insert(exit_value(c, 0) & 0xff).second) << "code " << c;
    }
    for (int bad = 0; bad <= 1000; ++bad) {
        const int v = exit_value(kStatusOk, bad);
        EXPECT_EQ(v, bad < 222 ? bad : 222) << bad;
        EXPECT_EQ(failed.count(v & 0xff), 0u) << bad;
    }
}

// BlockRun::raise marks the current block, raise_unflagged and report_message do not; all write the
// message and one newline to the messages and nothing to the report; the run's raisers record the
// status.
TEST(StatusTable, MessagePrinters) {
    enum Printer { kRaise, kRaiseUnflagged, kReportMessage };
    struct Case {
        Printer print;
        int code;
        char mark_after;
        int status_after;
        const char* err;
    };
    const Case cases[] = {
        {kRaise, 19, '*', 19, "Start of Header symbol not in proper place\n"},
        {kReportMessage, 26, '+', 0, "error while writing output file\n"},
        {kRaiseUnflagged, 28, '+', 28, "error trying to save decoded block in separate file\n"},
        {kRaise, 14, '*', 14, "logic error in step 3 of symbol position refinement\n"},
        {kReportMessage, -1, '+', 0, "Unknown error\n"},
        {kReportMessage, kNumStatus, '+', 0, "Unknown error\n"},
    };
    for (const Case& c : cases) {
        StringSink report, messages;
        Reporter rep(report, messages);
        const OutputDir here;
        BlockRun run(rep, here);
        switch (c.print) {
        case kRaise:
            run.raise(c.code);
            break;
        case kRaiseUnflagged:
            run.raise_unflagged(c.code);
            break;
        case kReportMessage:
            report_message(rep, c.code);
            break;
        }
        EXPECT_EQ(messages.text(), c.err) << c.code;
        EXPECT_EQ(report.text(), "") << c.code;
        EXPECT_EQ(run.block_flag, c.mark_after) << c.code;
        EXPECT_EQ(run.status, c.status_after) << c.code;
    }
}

// A failed run exits with the negated status; a successful one with the number of bad blocks,
// held at 222 so that 256 bad blocks can never look like success to the shell.
TEST(ExitValue, StatusOrBadBlocks) {
    struct Case {
        int status, nbad, want;
    };
    const Case cases[] = {{0, 0, 0},     {0, 1, 1},      {0, 221, 221},    {0, 222, 222},
                          {0, 223, 222}, {0, 256, 222},  {0, 100000, 222}, {27, 0, -27},
                          {27, 5, -27},  {16, 300, -16}, {26, 3, -26},     {10, 0, -10}};
    for (const Case& c : cases) {
        EXPECT_EQ(exit_value(c.status, c.nbad), c.want) << c.status << " " << c.nbad;
    }
}

} // namespace
} // namespace tolvane
