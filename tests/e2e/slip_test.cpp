// Sample slips in mid-data (samples inserted or lost inside a block, as a sound card's dropped or
// repeated buffer does): no run exits 0 with a wrong file, no block flagged good holds wrong
// bytes, and with 2 framing sequences after the slip the file comes back exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_util.h"

#if defined(TOLVANE_TX_BIN) && defined(TOLVANE_RX_BIN)

namespace {

constexpr size_t kHeaderBytes = 44;
constexpr size_t kFirstFrame = 5964 + 3731; // sample of framing sequence 0 (default prefix)
constexpr size_t kBlockSamples = 27900;

struct SlipCase {
    std::string label;
    int mode;
    size_t size; // bytes sent
    int block;   // the slip lies in the middle of this block
    int samples; // > 0 inserted (zeros), < 0 deleted
    bool strict; // the plain procedure (no aids): only "exit 0 means the file is right" holds
};

void PrintTo(const SlipCase& c, std::ostream* os) {
    *os << c.label;
}

// The recording with the slip: sizes in the header follow the data.
std::string slip(const std::string& wav, size_t at, int samples) {
    const size_t a = kHeaderBytes + 2 * at;
    std::string out = samples >= 0
                          ? wav.substr(0, a) + std::string(2 * samples, '\0') + wav.substr(a)
                          : wav.substr(0, a) + wav.substr(a + 2 * static_cast<size_t>(-samples));
    auto put32 = [&out](size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i) out[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put32(4, static_cast<uint32_t>(out.size() - 8));
    put32(40, static_cast<uint32_t>(out.size() - kHeaderBytes));
    return out;
}

// Blocks the report flags good ('+' at the end of a block line).
std::vector<int> good_blocks(const std::string& report) {
    std::vector<int> v;
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("||") == std::string::npos || line.size() < 2 || line.back() != '+') continue;
        v.push_back(std::stoi(line));
    }
    return v;
}

class Slip : public ::testing::TestWithParam<SlipCase> {};

TEST_P(Slip, NoFalseSuccessAndRecoveryWithTwoSequencesAfter) {
    const SlipCase& c = GetParam();
    tvtest::TempDir tmp;
    const std::string root = tmp.path();
    const std::string body = tvtest::random_bytes(c.size, 16);
    ASSERT_TRUE(tvtest::write_file(root + "/in.bin", body));
    const auto tx = tvtest::run_program({TOLVANE_TX_BIN, "--mode", std::to_string(c.mode), "--name",
                                         "msg.bin", root + "/in.bin", root + "/clean.wav"},
                                        root);
    ASSERT_EQ(tx.exit_code, 0) << tx.err;
    const size_t at =
        kFirstFrame + kBlockSamples * static_cast<size_t>(c.block) + kBlockSamples / 2;
    ASSERT_TRUE(tvtest::write_file(root + "/rec.wav",
                                   slip(tvtest::read_file(root + "/clean.wav"), at, c.samples)));
    std::vector<std::string> rx = {TOLVANE_RX_BIN};
    if (c.strict) rx.push_back("--strict");
    rx.push_back(root + "/rec.wav");
    const auto r = tvtest::run_program(rx, root);
    const std::string got = tvtest::read_file(root + "/msg.bin");
    if (r.exit_code == 0) {
        EXPECT_EQ(got, body) << "exit 0 with a wrong file\n" << r.err;
    }
    // A good block's file holds bytes of the sent file (blocks after block 0 carry data only).
    // (Without the timing check, the plain procedure reads every block after a slip at the old
    // time: a whole block read a slot off decodes as its code word shifted, and nothing in the
    // block alone tells. So with --strict only the file's verdict is checked.)
    for (int b : c.strict ? std::vector<int>{} : good_blocks(r.out)) {
        char name[32];
        std::snprintf(name, sizeof name, "msg.bin%03d", b);
        const std::string path = root + "/" + name;
        if (b == 0 || !tvtest::file_exists(path)) continue;
        const std::string blk = tvtest::read_file(path);
        EXPECT_NE(body.find(blk), std::string::npos)
            << "block " << b << " flagged good, wrong bytes";
    }
    if (!c.strict) {
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(got, body);
    }
}

std::vector<SlipCase> cases() {
    std::vector<SlipCase> v;
    for (bool strict : {false, true})
        for (int mode : {0, 3})
            for (int n : {91, 300, 2000, -91, -300}) {
                const size_t size = mode == 0 ? 2000 : 700;
                const int block = mode == 0 ? 3 : 4;
                v.push_back({"mode" + std::to_string(mode) + (n > 0 ? "_insert" : "_delete") +
                                 std::to_string(n > 0 ? n : -n) + (strict ? "_strict" : ""),
                             mode, size, block, n, strict});
            }
    return v;
}

INSTANTIATE_TEST_SUITE_P(E2E, Slip, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.label; });

// A slip inside the last framing sequence but one, in a recording clipped hard: that sequence is
// confirmed nowhere and the last one on one sub-carrier only, too few to re-time them, and the
// last block read a slot off decodes as its code word shifted (exit 0 with a wrong file before
// the doubtful sequence was checked). It must never pass as success, aids or not.
TEST(SlipAtAFramingSequence, ClippedRecordingNeverPassesWithAWrongFile) {
    tvtest::TempDir tmp;
    const std::string root = tmp.path();
    const std::string body = tvtest::random_bytes(700, 16);
    ASSERT_TRUE(tvtest::write_file(root + "/in.bin", body));
    const auto tx = tvtest::run_program(
        {TOLVANE_TX_BIN, "--mode", "3", "--name", "msg.bin", root + "/in.bin", root + "/clean.wav"},
        root);
    ASSERT_EQ(tx.exit_code, 0) << tx.err;
    // Framing sequence 7 on sub-carrier 0 starts at sample 5964 + 2149 + 3710 + 7 * 27900; the
    // slip falls 190 samples into it.
    const size_t at = 5964 + 2149 + 3710 + 7 * kBlockSamples + 190;
    std::string wav = slip(tvtest::read_file(root + "/clean.wav"), at, 91);
    for (size_t i = kHeaderBytes; i + 1 < wav.size(); i += 2) { // gain 4, clipped
        const int v = static_cast<int16_t>(static_cast<uint8_t>(wav[i]) |
                                           (static_cast<uint8_t>(wav[i + 1]) << 8));
        const int c = std::max(-32768, std::min(32767, 4 * v));
        wav[i] = static_cast<char>(c & 0xff);
        wav[i + 1] = static_cast<char>((c >> 8) & 0xff);
    }
    ASSERT_TRUE(tvtest::write_file(root + "/rec.wav", wav));
    for (bool strict : {false, true}) {
        std::vector<std::string> rx = {TOLVANE_RX_BIN, "--overwrite"};
        if (strict) rx.push_back("--strict");
        rx.push_back(root + "/rec.wav");
        const auto r = tvtest::run_program(rx, root);
        if (r.exit_code == 0) {
            EXPECT_EQ(tvtest::read_file(root + "/msg.bin"), body)
                << "exit 0 with a wrong file" << (strict ? " (--strict)\n" : "\n") << r.err;
        }
        for (int b : good_blocks(r.out)) {
            char name[32];
            std::snprintf(name, sizeof name, "msg.bin%03d", b);
            const std::string path = root + "/" + name;
            if (b == 0 || !tvtest::file_exists(path)) continue;
            EXPECT_NE(body.find(tvtest::read_file(path)), std::string::npos)
                << "block " << b << " flagged good, wrong bytes" << (strict ? " (--strict)" : "");
        }
    }
}

} // namespace

#endif
