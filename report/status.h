// Status codes of the run, their messages, and the two message printers.
#pragma once

#include "output/sink.h"

namespace tolvane {

inline constexpr int kNumStatus = 34;
inline constexpr int kMaxMessage = 160;

// Message table indexed by StatusCode (0..33).
inline constexpr char erexmsg[kNumStatus][kMaxMessage] = {
    "Successful termination",
    "Usage:\n  Tolvane-demod-decode datafile [sample_freq(Hz)]",
    "malloc could not allocate enough memory.",
    "Unknown error",
    "fseek failed",
    "WRONG number of bytes written to disk file",
    "stat failed",
    "Couldn't open file for input",
    "Couldn't open file for output",
    // Raised when the trailer lies within one block of the leader.
    "no complete code block between leader and trailer",
    "The leader was not found in the first half of the input file",
    "The trailer was not found in the last half of the input file",
    "leader too corrupted for fine tuning operations",
    "error trying to read from scratch file",
    "logic error in step 3 of symbol position refinement",
    "logic error in step 4 of symbol position refinement",
    // Raised when the file's trusted length was not reached.
    "recovered file is shorter than its transmitted length",
    // A leader and a trailer too far apart to belong together.
    "leader and trailer are farther apart than the longest possible transmission",
    // Raised before a recording longer than the receiver holds is read or decoded.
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

// Writes the message of `code` (an unknown code: status 3's) and a newline to the messages.
void report_message(Reporter& rep, int code);

// Process exit value at the end of a run: minus the status when it is not 0, otherwise the number
// of bad blocks, at most 222 (223..255 stay reserved for the negated status codes).
int exit_value(int code, int bad);

// Status codes raised by the receiver.
enum StatusCode : int {
    kStatusOk = 0,
    kStatusUsage = 1,
    kStatusNoMemory = 2,
    kStatusUnknown = 3,
    kStatusSeek = 4,
    kStatusShortScratchWrite = 5,
    kStatusStat = 6,
    kStatusOpenInput = 7,
    kStatusOpenOutput = 8,
    kStatusNoBlock = 9,
    kStatusNoLeader = 10,
    kStatusNoTrailer = 11,
    kStatusScratchRead = 13,
    kStatusRefineStep3 = 14,
    kStatusRefineStep4 = 15,
    kStatusFileShort = 16,
    kStatusTooFarApart = 17,
    kStatusTooLong = 18,
    kStatusSoh = 19,
    kStatusNameLong = 20,
    kStatusNameShort = 21,
    kStatusFileLong = 22,
    kStatusNameSymbol = 23,
    kStatusSod = 24,
    kStatusBodySymbol = 25,
    kStatusWriteOutput = 26,
    kStatusBlocksIgnored = 27,
    kStatusBlockFile = 28,
    kStatusSampleRate = 31,
    kStatusFilterMemory = 32,
};

} // namespace tolvane
