// The status message table, the two message printers and the exit value of a finished run.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "driver/run_state.h"
#include "driver/status.h"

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
        "",
        "",
        "Start of Header symbol not in proper place",
        "recovered file name length is too long",
        "recovered file name length is too short",
        "recovered file length is too long",
        "illegal symbol in file name",
        "Start of Data symbol not in proper place",
        "illegal symbol in body of file",
        "error while writing output file",
        "last codeblock(s) ignored:\n\tpossibly due to incorrectly recovered file length\n\tor "
        "extraneous trailer or header near end of file",
        "error trying to save decoded block in separate file",
        "",
        "",
        "Sample Frequency is out of range\n",
        "Digital filter could not allocate memory\n",
        "",
    };
    for (int c = 0; c < kNumStatus; ++c) {
        ASSERT_NE(erexmsg[c], nullptr) << c;
        EXPECT_EQ(std::string(erexmsg[c]), want[c]) << "code " << c;
    }
}

// ermsg marks the current block, ermsg2 does not; both write the message and one newline.
TEST(StatusTable, MessagePrinters) {
    struct Case {
        void (*print)(int);
        int code;
        char mark_after;
        const char* err;
    };
    const Case cases[] = {
        {ermsg, 19, '*', "Start of Header symbol not in proper place\n"},
        {ermsg2, 26, '+', "error while writing output file\n"},
        {ermsg2, 28, '+', "error trying to save decoded block in separate file\n"},
        {ermsg, 14, '*', "logic error in step 3 of symbol position refinement\n"},
    };
    for (const Case& c : cases) {
        ilc = '+';
        ::testing::internal::CaptureStderr();
        c.print(c.code);
        std::fflush(stderr);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err) << c.code;
        EXPECT_EQ(ilc, c.mark_after) << c.code;
    }
    ilc = '+';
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
