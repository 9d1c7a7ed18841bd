// The status message table, the two message printers and the exit value of a finished run.
#include <gtest/gtest.h>

#include <string>

#include "blocks/blocks.h"
#include "output/output_dir.h"
#include "output/sink.h"
#include "report/status.h"

namespace tolvane {
namespace {

// Every message, byte for byte, indexed by status code.
TEST(StatusTable, EveryMessage) {
    const char* const want[kNumStatus] = {
        "Successful termination",
        "Usage:\n  Tolvane-demod-decode datafile [sample_freq(Hz)]",
        "malloc could not allocate enough memory.",
        "Unknown error",
        "fseek failed",
        "WRONG number of bytes written to disk file",
        "stat failed",
        "Couldn't open file for input",
        "Couldn't open file for output",
        "no complete code block between leader and trailer",
        "The leader was not found in the first half of the input file",
        "The trailer was not found in the last half of the input file",
        "leader too corrupted for fine tuning operations",
        "error trying to read from scratch file",
        "logic error in step 3 of symbol position refinement",
        "logic error in step 4 of symbol position refinement",
        "recovered file is shorter than its transmitted length",
        "leader and trailer are farther apart than the longest possible transmission",
        "the recording is longer than the receiver can hold",
        "Start of Header symbol not in proper place",
        "recovered file name length is too long",
        "recovered file name length is too short",
        "recovered file length is too long",
        "illegal symbol in file name",
        "Start of Data symbol not in proper place",
        "illegal symbol in body of file",
        "error while writing output file",
        ("last codeblock(s) ignored:\n\tpossibly due to incorrectly recovered file length\n\tor "
         "extraneous trailer or header near end of file"),
        "error trying to save decoded block in separate file",
        "",
        "",
        "Sample Frequency is out of range\n",
        "Digital filter could not allocate memory\n",
        "",
    };
    for (int c = 0; c < kNumStatus; ++c) {
        EXPECT_EQ(std::string(erexmsg[c]), want[c]) << "code " << c;
    }
}

// BlockRun::raise marks the current block, raise_unflagged and report_message do not; all write the
// message and one newline to the messages and nothing to the report; the run's raisers record the
// status.
TEST(StatusTable, MessagePrinters) {
    enum Printer { kRaise, kRaise2, kErmsg2 };
    struct Case {
        Printer print;
        int code;
        char mark_after;
        int status_after;
        const char* err;
    };
    const Case cases[] = {
        {kRaise, 19, '*', 19, "Start of Header symbol not in proper place\n"},
        {kErmsg2, 26, '+', 0, "error while writing output file\n"},
        {kRaise2, 28, '+', 28, "error trying to save decoded block in separate file\n"},
        {kRaise, 14, '*', 14, "logic error in step 3 of symbol position refinement\n"},
        {kErmsg2, -1, '+', 0, "Unknown error\n"},
        {kErmsg2, kNumStatus, '+', 0, "Unknown error\n"},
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
        case kRaise2:
            run.raise_unflagged(c.code);
            break;
        case kErmsg2:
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
