// Recordings the mutation campaign (fuzz/campaign) found to end in a false success, rebuilt from
// the files it sent (tests/e2e/fixtures: what the transmitter's output depends on, name and
// bytes) and the damage it did. Whatever the receiver makes of them, no run exits 0 with a
// wrong file, with the decoding aids or without.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/e2e_util.h"

#if defined(TOLVANE_TX_BIN) && defined(TOLVANE_RX_BIN) && defined(TOLVANE_SOURCE_DIR)

namespace {

constexpr size_t kHeaderBytes = 44;

std::string fixture(const std::string& name) {
    return tvtest::read_file(std::string(TOLVANE_SOURCE_DIR) + "/tests/e2e/fixtures/" + name);
}

// The transmitter's recording of `body` sent as `name` in `mode`, made in `root`.
std::string transmit(const std::string& root, const std::string& name, const std::string& body,
                     int mode) {
    EXPECT_TRUE(tvtest::write_file(root + "/" + name, body));
    const auto tx = tvtest::run_program(
        {TOLVANE_TX_BIN, "--mode", std::to_string(mode), name, "clean.wav"}, root);
    EXPECT_EQ(tx.exit_code, 0) << tx.err;
    return tvtest::read_file(root + "/clean.wav");
}

// Decodes `wav` with and without --strict, each in a directory of its own: exit 0 only with the
// exact file. Returns whether the run with the aids recovered it exactly.
bool decode_both_ways(const std::string& root, const std::string& wav, const std::string& name,
                      const std::string& body) {
    EXPECT_TRUE(tvtest::write_file(root + "/rec.wav", wav));
    bool exact = false;
    for (bool strict : {false, true}) {
        const std::string out = root + (strict ? "/strict" : "/aids");
        EXPECT_EQ(::mkdir(out.c_str(), 0755), 0);
        std::vector<std::string> rx = {TOLVANE_RX_BIN};
        if (strict) rx.push_back("--strict");
        rx.push_back(root + "/rec.wav");
        const auto r = tvtest::run_program(rx, out);
        const bool same = tvtest::read_file(out + "/" + name) == body;
        if (r.exit_code == 0) {
            EXPECT_TRUE(same) << "exit 0 with a wrong file" << (strict ? " (--strict)\n" : "\n")
                              << r.err;
        }
        if (!strict) exact = r.exit_code == 0 && same;
    }
    return exact;
}

// Samples [a, a + la) and [b, b + lb) change places (la != lb moves the timing between them too).
std::string swap_sections(const std::string& wav, size_t a, size_t la, size_t b, size_t lb) {
    auto at = [](size_t s) { return kHeaderBytes + 2 * s; };
    return wav.substr(0, at(a)) + wav.substr(at(b), 2 * lb) +
           wav.substr(at(a + la), 2 * (b - a - la)) + wav.substr(at(a), 2 * la) +
           wav.substr(at(b + lb));
}

// The block loop decoded the last block again under dozens of timings and took one that its
// outer code had barely checked (30 erasures of 32 check symbols): exit 0, the file wrong from
// byte 286. A decoding picked from many tried timings must be one the outer code vouches for.
TEST(CampaignCases, MovedSectionsRetriedTimingsNeverPassAWrongFile) {
    tvtest::TempDir tmp;
    const std::string root = tmp.path();
    const std::string body = fixture("campaign_m0_300.bin");
    ASSERT_EQ(body.size(), 300u);
    // Seed 13, mutant 2155 (swap, byte flips, silence), the flips reduced to five.
    std::string wav =
        swap_sections(transmit(root, "small.bin", body, 0), 60900, 11357, 72726, 2217);
    const std::pair<size_t, int> flips[] = {
        {15434, 119}, {15524, 32}, {30609, 52}, {31569, 64}, {84611, 64}}; // file offset, xor
    for (const auto& [off, x] : flips) {
        ASSERT_LT(off, wav.size());
        wav[off] = static_cast<char>(static_cast<uint8_t>(wav[off]) ^ x);
    }
    for (size_t s = 43979; s < 43979 + 3054; ++s)
        wav[kHeaderBytes + 2 * s] = wav[kHeaderBytes + 2 * s + 1] = 0;
    decode_both_ways(root, wav, "small.bin", body);
}

struct SlipCase {
    const char* label;
    const char* fixture;
    const char* name;
    int mode;
    size_t at, deleted; // samples deleted from sample `at` on
    bool recovers;      // the aids recover the file exactly
};

void PrintTo(const SlipCase& c, std::ostream* os) {
    *os << c.label;
}

class CampaignSlip : public ::testing::TestWithParam<SlipCase> {};

// Two samples slips a little after a framing sequence (seed 15). Mode 2, 300 samples: the next
// sequence confirmed by chance on one sub-carrier at its old place, so it was not looked for
// where the slip had moved it, and the block across the slip decoded as a shifted code word.
// Mode 3, 180 samples (two whole slots): the block across the slip read from its start and from
// its end gave two code words, each with two changes; the one with fewer inner changes was the
// wrong one.
TEST_P(CampaignSlip, NeverAFalseSuccess) {
    const SlipCase c = GetParam();
    tvtest::TempDir tmp;
    const std::string root = tmp.path();
    const std::string body = fixture(c.fixture);
    const std::string clean = transmit(root, c.name, body, c.mode);
    const size_t a = kHeaderBytes + 2 * c.at;
    ASSERT_LT(a + 2 * c.deleted, clean.size());
    const std::string wav = clean.substr(0, a) + clean.substr(a + 2 * c.deleted);
    const bool exact = decode_both_ways(root, wav, c.name, body);
    if (c.recovers) {
        EXPECT_TRUE(exact) << "not recovered exactly";
    }
}

INSTANTIATE_TEST_SUITE_P(E2E, CampaignSlip,
                         ::testing::Values(SlipCase{"mode2_delete300", "campaign_m2_1000.bin",
                                                    "data.dat", 2, 96581, 300, true},
                                           SlipCase{"mode3_delete180", "campaign_m3_700.bin",
                                                    "slip.bin", 3, 95844, 180, false}),
                         [](const ::testing::TestParamInfo<SlipCase>& i) {
                             return std::string(i.param.label);
                         });

} // namespace

#endif
