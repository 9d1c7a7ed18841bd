// Status codes of the run, their messages, and the two message printers.
#pragma once

namespace tolvane {

inline constexpr int kNumStatus = 34;

// Message table indexed by StatusCode (0..33).
extern const char* const erexmsg[kNumStatus];

// Writes the message of `code` and a newline to standard error and marks the current block '*'.
void ermsg(int code);
// Writes the message of `code` and a newline to standard error; the block mark is left alone.
void ermsg2(int code);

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
