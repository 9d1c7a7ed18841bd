// Sections of a recording moved (an edit, a tape spliced out of order) together with a few damaged
// samples: the framing positions are re-timed and the blocks decoded again under many timings.
// Whatever that gives, no run exits 0 with a wrong file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/e2e_util.h"

#if defined(TOLVANE_TX_BIN) && defined(TOLVANE_RX_BIN)

namespace {

constexpr size_t kHeaderBytes = 44;

std::string from_hex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The 300 bytes the damaged recording below was made from (a 2-block mode-0 transmission).
const char* const kBody =
    "b890c80602bcce32bb459ede9e5cb2bd01b3bae16a15e29f61beaa203c72a1450623b2df7510b8f205720b41fd8266"
    "53e0f52db781daee24a69ec22cb1f34e1fc070ae708f8479ad6e3edda3c8d0dd1f8f67b39bd3721c6d68d9c14e731c"
    "115569f9f61181129946597cd60db541b85ebde8776e19fbc7f513eab06a05d77ce578903ee7553d56cd7f08ddac05"
    "d8f8b0bb31f2db91b2c8a5a64183921aab492522353a3a3e46aa5a34a6fe991585f8f0002ad4f552b2bc64671f31a9"
    "e098befbce846ef7f551716773ef4b7257df434145968d0343cc87c899ad051ce8f74886f64dda99724f1689460bbc"
    "cb9d1ec6eeaa6fc1ddd792e0da347f662b91af36650c96928512a788fce13c226b653375b66b4194227c308f0f90eb"
    "e86155ddce36cd76d8d7b8a6334786a91f01";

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
TEST(MovedSections, RetriedTimingsNeverPassAWrongFile) {
    tvtest::TempDir tmp;
    const std::string root = tmp.path();
    const std::string body = from_hex(kBody);
    ASSERT_EQ(body.size(), 300u);
    ASSERT_TRUE(tvtest::write_file(root + "/small.bin", body));
    const auto tx =
        tvtest::run_program({TOLVANE_TX_BIN, "--mode", "0", "small.bin", "clean.wav"}, root);
    ASSERT_EQ(tx.exit_code, 0) << tx.err;
    // Found by the mutation campaign (swap, byte flips, silence), the flips reduced to five.
    std::string wav =
        swap_sections(tvtest::read_file(root + "/clean.wav"), 60900, 11357, 72726, 2217);
    const std::pair<size_t, int> flips[] = {
        {15434, 119}, {15524, 32}, {30609, 52}, {31569, 64}, {84611, 64}}; // file offset, xor
    for (const auto& [off, x] : flips) {
        ASSERT_LT(off, wav.size());
        wav[off] = static_cast<char>(static_cast<uint8_t>(wav[off]) ^ x);
    }
    for (size_t s = 43979; s < 43979 + 3054; ++s)
        wav[kHeaderBytes + 2 * s] = wav[kHeaderBytes + 2 * s + 1] = 0;
    ASSERT_TRUE(tvtest::write_file(root + "/rec.wav", wav));
    for (bool strict : {false, true}) {
        const std::string out = root + (strict ? "/strict" : "/aids");
        ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
        std::vector<std::string> rx = {TOLVANE_RX_BIN};
        if (strict) rx.push_back("--strict");
        rx.push_back(root + "/rec.wav");
        const auto r = tvtest::run_program(rx, out);
        if (r.exit_code == 0) {
            EXPECT_EQ(tvtest::read_file(out + "/small.bin"), body)
                << "exit 0 with a wrong file" << (strict ? " (--strict)\n" : "\n") << r.err;
        }
    }
}

} // namespace

#endif
