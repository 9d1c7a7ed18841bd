/*
 * Turns a status code into text on standard error and into the number the process exits with. The
 * texts sit in one table, erexmsg, indexed by the code itself, so the position of an entry is its
 * meaning. ermsg prints by calling ermsg2 and then also sets the shared ilc, so callers choose
 * between the two by whether that mark may change. exit_value works from the numbers alone and
 * prints nothing.
 */
#include "driver/status.h"

#include <cstdio>

#include "driver/run_state.h"

namespace tolvane {

namespace {
const char err00[] = "Successful termination";
const char ins[] = "Usage:\n  Tolvane-demod-decode datafile [sample_freq(Hz)]";
const char err02[] = "malloc could not allocate enough memory.";
const char err03[] = "Unknown error";
const char err04[] = "fseek failed";
const char err05[] = "WRONG number of bytes written to disk file";
const char err06[] = "stat failed";
const char err07[] = "Couldn't open file for input";
const char err08[] = "Couldn't open file for output";
// Never raised in the original table; used when the trailer lies within one block of the leader.
const char err09[] = "no complete code block between leader and trailer";
const char err10[] = "The leader was not found in the first half of the input file";
const char err11[] = "The trailer was not found in the last half of the input file";
const char err12[] = "leader too corrupted for fine tuning operations";
const char err13[] = "error trying to read from scratch file";
const char err14[] = "logic error in step 3 of symbol position refinement";
const char err15[] = "logic error in step 4 of symbol position refinement";
// Never raised in the original table; used when a trusted file length was not reached.
const char err16[] = "recovered file is shorter than its transmitted length";
const char err17[] = "";
const char err18[] = "";
const char err19[] = "Start of Header symbol not in proper place";
const char err20[] = "recovered file name length is too long";
const char err21[] = "recovered file name length is too short";
const char err22[] = "recovered file length is too long";
const char err23[] = "illegal symbol in file name";
const char err24[] = "Start of Data symbol not in proper place";
const char err25[] = "illegal symbol in body of file";
const char err26[] = "error while writing output file";
const char err27[] = "last codeblock(s) ignored:\n\tpossibly due to incorrectly recovered file "
                     "length\n\tor extraneous trailer or header near end of file";
const char err28[] = "error trying to save decoded block in separate file";
const char err29[] = "";
const char err30[] = "";
const char err31[] = "Sample Frequency is out of range\n";
const char err32[] = "Digital filter could not allocate memory\n";
const char err33[] = "";
} // namespace

// Entries must stay in code order: ins stands at index 1, where an err01 would be. The earlier
// extern declaration in the header gives this const array external linkage; without it the table
// would be private to this source file.
const char* const erexmsg[kNumStatus] = {
    err00, ins,   err02, err03, err04, err05, err06, err07, err08, err09, err10, err11,
    err12, err13, err14, err15, err16, err17, err18, err19, err20, err21, err22, err23,
    err24, err25, err26, err27, err28, err29, err30, err31, err32, err33};

int exit_value(int code, int bad) {
    constexpr int kMaxBadExit = 222;
    // A status outranks the bad block count. POSIX keeps the low eight bits of an exit value, so
    // -11 is seen as 245, and the highest table index, 33, gives 223, just above the cap of 222.
    if (code != 0) return -code;
    return bad > kMaxBadExit ? kMaxBadExit : bad;
}

void ermsg(int code) {
    ermsg2(code);
    ilc = '*';
}

void ermsg2(int code) {
    // Must come before the lookup: a code outside 0..33 would read past the table, so it prints
    // entry 3 instead.
    if (code < 0 || code >= kNumStatus) code = kStatusUnknown;
    std::fflush(stdout); // keep the report and the messages in order on a shared terminal
    std::fprintf(stderr, "%s\n", erexmsg[code]);
    std::fflush(stderr);
}

} // namespace tolvane
