// Whole-chain runs for the end-to-end tests: transmitter -> channel -> receiver, each in its own
// temporary directory.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/common/test_util.h"

namespace tvtest {

struct ChainCase {
    std::string label;
    int mode = 0;
    std::string body;                 // bytes to send
    std::string name = "msg.bin";     // name sent in-band
    std::vector<std::string> tx_args; // extra transmitter options
    std::vector<std::string> ch_args; // channel options; empty = no channel stage
};

// Test names and failure messages show the case's label instead of its bytes.
inline void PrintTo(const ChainCase& c, std::ostream* os) {
    *os << c.label;
}

struct ChainResult {
    RunResult tx, ch, rx;
    std::string dir;    // the case's directory (recording lives here)
    std::string rx_dir; // the receiver's working directory
};

// Deterministic pseudo-random bytes.
std::string random_bytes(size_t n, uint32_t seed);

// Data symbols per block for a mode (306 - check symbols).
int data_per_block(int mode);

// Runs the chain for one case inside `root` (a TempDir path). The receiver runs in root/rx.
ChainResult run_chain(const ChainCase& c, const std::string& root);

// The summary line the receiver prints for a run with `nbad` bad blocks out of `nblock`.
std::string summary_line(int nbad, int nblock);

} // namespace tvtest
