/*
 * Runs transmitter, optional channel and receiver as separate programs that hand WAV files on
 * under one root directory. run_chain goes on to the next stage whatever the exit codes, so
 * callers must check them in the result. The other functions supply repeatable bodies and the
 * figures tests expect.
 */
#include "tests/e2e/e2e_util.h"

#include <sys/stat.h>

#include <cstdio>
#include <random>

namespace tvtest {

std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    // Takes raw mt19937 output, which the standard fixes, so a seed gives the same bytes with any
    // library.
    for (auto& ch : s) ch = static_cast<char>(rng() & 0xFF);
    return s;
}

int data_per_block(int mode) {
    static const int checks[4] = {32, 64, 128, 214};
    return 306 - checks[mode & 3];
}

std::string summary_line(int nbad, int nblock) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%3d bad blocks detected, out of %3d total blocks.\n", nbad,
                  nblock);
    return buf;
}

ChainResult run_chain(const ChainCase& c, const std::string& root) {
#if defined(TOLVANE_TX_BIN) && defined(TOLVANE_CH_BIN)
    ChainResult r;
    r.dir = root;
    r.rx_dir = root + "/rx";
    ::mkdir(r.rx_dir.c_str(), 0755);
    const std::string input = root + "/input.bin";
    write_file(input, c.body);
    const std::string clean = root + "/clean.wav";
    const std::string rec = root + "/rec.wav";

    std::vector<std::string> tx = {TOLVANE_TX_BIN, "--mode", std::to_string(c.mode), "--name",
                                   c.name};
    tx.insert(tx.end(), c.tx_args.begin(), c.tx_args.end());
    tx.push_back(input);
    // Without a channel stage the transmitter writes rec itself, so the receiver's input path
    // never changes.
    tx.push_back(c.ch_args.empty() ? rec : clean);
    r.tx = run_program(tx, root);
    if (!c.ch_args.empty()) {
        std::vector<std::string> ch = {TOLVANE_CH_BIN};
        ch.insert(ch.end(), c.ch_args.begin(), c.ch_args.end());
        ch.push_back(clean);
        ch.push_back(rec);
        r.ch = run_program(ch, root);
    }
    r.rx = run_program({TOLVANE_RX_BIN, rec}, r.rx_dir);
    return r;
#else
    (void)c;
    (void)root;
    return {};
#endif
}

} // namespace tvtest
