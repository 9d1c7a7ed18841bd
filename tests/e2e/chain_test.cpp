// End-to-end: files sent through the transmitter, impaired by the channel simulator and recovered
// by the receiver, across modes, sizes, names and impairments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_util.h"

#if defined(TOLVANE_TX_BIN) && defined(TOLVANE_CH_BIN)

namespace {

using tvtest::ChainCase;
using tvtest::data_per_block;
using tvtest::random_bytes;

// Blocks the transmitter sends for a body: the in-band header takes 5 + N symbols; a file that
// fits in block 0 is padded with filler blocks up to three blocks.
int expected_blocks(const ChainCase& c) {
    // The division rounds up: in mode 0 (m = 274), a 1500-byte body named msg.bin takes 5 + 7 +
    // 1500 = 1512 symbols, so 6 blocks. The header keeps the sum above zero, so need is at least
    // 1.
    const int m = data_per_block(c.mode);
    const int need = static_cast<int>((5 + c.name.size() + c.body.size() + m - 1) / m);
    // Only a need of 1 grows to 3; a need of 2 stays 2.
    return need == 1 ? 3 : need;
}

// Stays void because the ASSERT macros return from it. Exit codes are checked in chain order, so a
// broken transmitter or channel is reported before the receiver's results are compared.
void expect_recovered(const ChainCase& c) {
    tvtest::TempDir root;
    const auto r = tvtest::run_chain(c, root.path());
    ASSERT_EQ(r.tx.exit_code, 0) << r.tx.err;
    if (!c.ch_args.empty()) {
        ASSERT_EQ(r.ch.exit_code, 0) << r.ch.err;
    }
    EXPECT_EQ(r.rx.exit_code, 0) << r.rx.err << "\n" << r.rx.out;
    // The one message: the file is intact.
    const int nblk = expected_blocks(c);
    // Three blocks sent can mean one real block plus two fillers, or three real ones. In mode 0,
    // 612 symbols need three blocks and exceed 274, so used stays 3; 12 symbols fit in block 0, so
    // used is 1.
    const int used =
        nblk == 3 && data_per_block(c.mode) >= static_cast<int>(5 + c.name.size() + c.body.size())
            ? 1
            : nblk;
    // Compares the whole of standard error, apart from the quality line, so an extra message also
    // fails the case.
    EXPECT_EQ(tvtest::without_quality_line(r.rx.err),
              "file " + c.name + " is complete: " +
                  (used == 1
                       ? std::string("the 1 block it was built from decoded (2 "
                                     "later blocks ignored)")
                       : "all " + std::to_string(used) + " blocks it was built from decoded") +
                  "\n");
    // The summary counts the fillers too: a one-block file is expected as 0 bad out of 3.
    const std::string summary = "\nDecoded result is file: " + c.name + "\n\n" +
                                tvtest::summary_line(0, expected_blocks(c));
    EXPECT_NE(r.rx.out.find(summary), std::string::npos) << r.rx.out;
    // Equality with a one-name list also fails if the receiver leaves a second file behind.
    EXPECT_EQ(tvtest::list_dir(r.rx_dir), std::vector<std::string>{c.name});
    // EXPECT_TRUE keeps a mismatch from printing the raw bytes of both strings.
    EXPECT_TRUE(tvtest::read_file(r.rx_dir + "/" + c.name) == c.body)
        << "recovered bytes differ from the " << c.body.size() << " sent";
}

class Sizes : public ::testing::TestWithParam<ChainCase> {};
TEST_P(Sizes, FileComesBackExactly) {
    expect_recovered(GetParam());
}

std::vector<ChainCase> size_cases() {
    std::vector<ChainCase> cases;
    for (int mode = 0; mode < 4; ++mode) {
        const int m = data_per_block(mode);
        const std::string name = "msg.bin";
        // The largest body that still fits in block 0: 262 bytes in mode 0, 80 in mode 3. One byte
        // more needs a second block, so the count sent drops from 3 to 2.
        const int full = m - 5 - static_cast<int>(name.size());
        const std::vector<std::pair<std::string, size_t>> sizes = {
            {"empty", 0},
            {"one", 1},
            {"block0full", size_t(full)},
            {"block0plus1", size_t(full + 1)},
            {"r3000", 3000}};
        for (const auto& [label, n] : sizes) {
            ChainCase c;
            c.label = "mode" + std::to_string(mode) + "_" + label;
            c.mode = mode;
            c.body = random_bytes(n, 1000u + static_cast<uint32_t>(mode * 10 + n));
            c.name = name;
            cases.push_back(c);
        }
    }
    // With the default name this takes 20012 symbols, or 83 blocks of 242.
    ChainCase big;
    big.label = "mode1_20k";
    big.mode = 1;
    big.body = random_bytes(20000, 77);
    cases.push_back(big);
    ChainCase short_name;
    short_name.label = "name1";
    short_name.name = "x";
    short_name.body = random_bytes(500, 5);
    cases.push_back(short_name);
    // An 80-character name makes the header 85 of the 178 symbols in block 0.
    ChainCase long_name;
    long_name.label = "name80";
    long_name.name = std::string(76, 'n') + ".dat";
    long_name.body = random_bytes(500, 6);
    long_name.mode = 2;
    cases.push_back(long_name);
    return cases;
}

// Labels become test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Chain, Sizes, ::testing::ValuesIn(size_cases()),
                         [](const auto& info) { return info.param.label; });

class Impairments : public ::testing::TestWithParam<ChainCase> {};
TEST_P(Impairments, FileComesBackExactly) {
    expect_recovered(GetParam());
}

std::vector<ChainCase> impairment_cases() {
    struct Imp {
        const char* label;
        int mode;
        std::vector<std::string> ch;
        std::vector<std::string> tx;
    };
    // Labels spell signs as m and p and drop decimal points to stay valid test names.
    const std::vector<Imp> imps = {
        {"offset_m150", 0, {"--offset", "-150"}, {}},
        {"offset_m40", 1, {"--offset", "-40"}, {}},
        {"offset_p60", 2, {"--offset", "60"}, {}},
        {"offset_p150", 3, {"--offset", "150"}, {}},
        {"clock_0995", 0, {"--clock", "0.995"}, {}},
        {"clock_1005", 2, {"--clock", "1.005"}, {}},
        {"drift_p3", 1, {"--drift", "3"}, {}},
        {"snr20_mode0", 0, {"--snr", "20"}, {}},
        {"snr20_mode1", 1, {"--snr", "20"}, {}},
        {"snr20_mode2", 2, {"--snr", "20"}, {}},
        {"snr20_mode3", 3, {"--snr", "20"}, {}},
        {"snr14_mode0", 0, {"--snr", "14"}, {}},
        {"snr14_mode1", 1, {"--snr", "14"}, {}},
        {"snr14_mode2", 2, {"--snr", "14"}, {}},
        {"snr14_mode3", 3, {"--snr", "14"}, {}},
        {"prefix0", 1, {"--gain", "0"}, {"--prefix", "0"}},
        {"prefix10", 1, {"--gain", "0"}, {"--prefix", "10"}},
        {"suffix0", 2, {"--gain", "0"}, {"--suffix", "0"}},
        {"gain_m30", 0, {"--gain", "-30"}, {}},
        {"combined", 1, {"--offset", "-40", "--clock", "1.002", "--drift", "1", "--snr", "16"}, {}},
    };
    std::vector<ChainCase> cases;
    uint32_t seed = 100;
    for (const auto& imp : imps) {
        ChainCase c;
        c.label = imp.label;
        c.mode = imp.mode;
        // The increment comes before the channel's seed is read: the first case uses 100 for its
        // body and 101 for the channel. Inserting a row shifts the seeds of all rows after it.
        c.body = random_bytes(1500, seed++);
        c.ch_args = imp.ch;
        // Makes ch_args non-empty, so each of these cases goes through the channel.
        c.ch_args.push_back("--seed");
        c.ch_args.push_back(std::to_string(seed));
        c.tx_args = imp.tx;
        cases.push_back(c);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Chain, Impairments, ::testing::ValuesIn(impairment_cases()),
                         [](const auto& info) { return info.param.label; });

} // namespace

#endif
