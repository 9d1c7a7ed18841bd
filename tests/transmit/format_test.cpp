// In-band format, outer encoding and slot layout of the transmitter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "coding/inner_code.h"
#include "coding/modes.h"
#include "transmit/tx.h"

namespace tx = tolvane::tx;

namespace {

// Checks the transmitter's stages in the order data takes through them: bytes and a name become
// blocks of symbols, each block becomes a 306-symbol code word, and the words are laid out as
// slots of eight levels. Expected values are mostly written out by hand or recomputed here, so an
// error in the library isn't repeated in the test. The generators have fixed seeds, which makes a
// failure reproducible.
std::vector<uint8_t> random_body(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<uint8_t> b(n);
    for (auto& v : b) v = static_cast<uint8_t>(g() & 0xFF);
    return b;
}

TEST(TxFormat, HeaderBlockLayout) {
    const std::vector<uint8_t> body = {'x', 'y', 0, 255};
    std::string err;
    const auto blocks = tx::build_data_blocks(body, "abcde", 3, 1, err);
    ASSERT_EQ(blocks.size(), 1u) << err;
    const auto& d = blocks[0];
    ASSERT_EQ(d.size(), 92u);
    // The order is start mark 256, name length, body length low byte first, name, end mark 257,
    // body. The marks and the filler 258 lie above the byte range, so body values 0 and 255 can't
    // be mistaken for them. Mode 3 carries 92 symbols per block, of which 14 are used here.
    const std::vector<uint16_t> head = {256, 5,   4,   0,   'a', 'b', 'c',
                                        'd', 'e', 257, 'x', 'y', 0,   255};
    for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(d[i], head[i]) << "index " << i;
    for (size_t i = head.size(); i < d.size(); ++i) EXPECT_EQ(d[i], 258) << "index " << i;
}

TEST(TxFormat, LengthBytesAndBodyAcrossBlocks) {
    const auto body = random_body(3000, 7);
    std::string err;
    const auto blocks = tx::build_data_blocks(body, "f", 1, 3, err);
    ASSERT_FALSE(blocks.empty()) << err;
    // 3000 is 11 * 256 + 184, so the low symbol is 184 and the high one 11.
    EXPECT_EQ(blocks[0][2], 3000 % 256);
    EXPECT_EQ(blocks[0][3], 3000 / 256);
    std::vector<uint16_t> all;
    // Joining the blocks shows that the body runs on over block boundaries with nothing in
    // between. Mode 1 holds 242 symbols, so 3006 need 13 blocks and leave 140 fillers.
    for (const auto& b : blocks) all.insert(all.end(), b.begin(), b.end());
    // header is 5 + 1 symbols, then the body, then filler
    for (size_t i = 0; i < body.size(); ++i) ASSERT_EQ(all[6 + i], body[i]) << "byte " << i;
    for (size_t i = 6 + body.size(); i < all.size(); ++i) ASSERT_EQ(all[i], 258);
}

// nblock = ceil((5 + N + length) / M), M = 306 - check symbols; only a 1-block file is padded.
TEST(TxFormat, BlockCountTable) {
    struct Case {
        int mode;
        size_t name_len, body_len;
        int min_blocks;
        size_t want;
    };
    // The rows sit in pairs on either side of a full block. In mode 0, with room for 274 symbols,
    // 5 + 1 + 268 just fits one block and is raised to the minimum of 3, while one more byte needs
    // 2 blocks and stays at 2.
    const Case cases[] = {
        {0, 1, 0, 1, 1},   {0, 1, 0, 3, 3},       {0, 1, 268, 3, 3},     {0, 1, 268, 1, 1},
        {0, 1, 269, 3, 2}, {0, 80, 189, 1, 1},    {0, 80, 190, 1, 2},    {1, 7, 230, 1, 1},
        {1, 7, 231, 5, 2}, {2, 3, 170, 4, 4},     {2, 3, 171, 4, 2},     {3, 1, 86, 1, 1},
        {3, 1, 87, 1, 2},  {3, 1, 65535, 3, 713}, {0, 1, 65535, 3, 240}, {1, 80, 65535, 1, 272},
    };
    for (const Case& c : cases) {
        std::string err;
        const auto blocks =
            tx::build_data_blocks(std::vector<uint8_t>(c.body_len, 'q'),
                                  std::string(c.name_len, 'n'), c.mode, c.min_blocks, err);
        EXPECT_EQ(blocks.size(), c.want) << "mode " << c.mode << " N " << c.name_len << " len "
                                         << c.body_len << " min " << c.min_blocks << " " << err;
        for (const auto& b : blocks) EXPECT_EQ(int(b.size()), tx::data_per_block(c.mode));
    }
}

TEST(TxFormat, RefusesWhatTheFormatCannotCarry) {
    struct Case {
        int mode;
        size_t name_len, body_len;
    };
    // Each row steps just outside one limit: a name of 1 to 80 characters, a body of at most 65535
    // bytes, a mode from 0 to 3. An empty result together with a filled err is how the function
    // reports refusal.
    const Case cases[] = {{0, 0, 10}, {0, 81, 10}, {0, 1, 65536}, {4, 1, 10}, {-1, 1, 10}};
    for (const Case& c : cases) {
        std::string err;
        const auto blocks = tx::build_data_blocks(std::vector<uint8_t>(c.body_len, 1),
                                                  std::string(c.name_len, 'n'), c.mode, 3, err);
        EXPECT_TRUE(blocks.empty());
        EXPECT_FALSE(err.empty());
    }
}

// c(x) = sum cw[i] x^i with the a-th symbol sent at index 305 - a; checked independently of the
// coding library: c(5^i) = 0 mod 307 for i = 1 .. check symbols.
TEST(TxFormat, OuterCodeWordIsSystematicAndValid) {
    for (int mode = 0; mode < 4; ++mode) {
        std::mt19937 g(100 + mode);
        std::vector<uint16_t> data(size_t(tx::data_per_block(mode)));
        // Data symbols run from 0 to 258, the bytes plus the three marks, though the code works
        // modulo 307.
        for (auto& v : data) v = static_cast<uint16_t>(g() % 259);
        const auto sent = tx::encode_block(data, mode);
        for (size_t a = 0; a < data.size(); ++a) ASSERT_EQ(sent[a], data[a]);
        const int nchk = tolvane::kx[mode];
        for (int i = 1; i <= nchk + 1; ++i) {
            // Builds 5^i mod 307, the point at which the word is evaluated.
            int64_t base = 1;
            for (int e = 0; e < i; ++e) base = base * 5 % 307;
            int64_t sum = 0, x = 1;
            // Walks the word backwards, because the last symbol sent is the constant term: idx 0
            // reads index 305. Reducing at each step keeps the values small.
            for (int idx = 0; idx < tx::kCodeLen; ++idx) {
                sum = (sum + int64_t(sent[size_t(tx::kCodeLen - 1 - idx)]) * x) % 307;
                x = x * base % 307;
            }
            if (i <= nchk) {
                EXPECT_EQ(sum, 0) << "mode " << mode << " root " << i;
            }
        }
        // Check symbols may take any residue up to 306, beyond the 258 that limits data.
        for (uint32_t v : sent) EXPECT_LE(v, 306u);
    }
}

TEST(TxFormat, SlotLayout) {
    const int mode = 2, nb = 2;
    std::vector<std::array<uint32_t, tx::kCodeLen>> words(nb);
    // Since 7 and 307 share no factor, the values within a word are all different, and the offset
    // of 131 separates the two words, so a shifted or swapped symbol shows up.
    for (int b = 0; b < nb; ++b)
        for (int j = 0; j < tx::kCodeLen; ++j) words[b][j] = uint32_t((b * 131 + j * 7) % 307);
    const auto lv = tx::slot_levels(words, mode);
    const int64_t nslot = tx::slot_count(nb);
    ASSERT_EQ(int64_t(lv.size()), nslot * 8);
    auto expect_word = [&](int64_t slot, uint32_t v, const char* what) {
        const float* w = tolvane::channel_word(v);
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ(lv[size_t(slot * 8 + k)], int(w[k])) << what << " slot " << slot;
    };
    auto expect_levels = [&](int64_t slot, int level, const char* what) {
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ(lv[size_t(slot * 8 + k)], level) << what << " slot " << slot;
    };
    for (int i = 0; i < 8; ++i) {
        expect_levels(i, 0, "idle");
        expect_levels(nslot - 1 - i, 0, "idle");
    }
    // 14 is 8 idle slots plus 6 mode words, and 310 is 4 framing slots plus 306 data slots. With
    // two blocks the closing framing starts at slot 634.
    const int64_t last = 14 + 310 * nb;
    for (int j = 0; j < 6; ++j) {
        const uint32_t v =
            j % 2 ? tolvane::ec_mode_id2xxsym[mode] : tolvane::ec_mode_id1xxsym[mode];
        expect_word(8 + j, v, "leading mode word");
        expect_word(last + 4 + j, v, "trailing mode word");
    }
    // Runs one past the last block because a final framing group closes the transmission with no
    // data after it.
    for (int b = 0; b <= nb; ++b) {
        const int64_t f = 14 + 310 * b;
        // framing position: centre of its first slot at 6331 + 27900 b
        EXPECT_EQ(tx::slot_centre(f), 6331 + 27900 * b);
        const int fl[4] = {0, 3, 3, 0};
        for (int j = 0; j < 4; ++j) expect_levels(f + j, fl[j], "framing");
        // A step of 61 samples six positions and hits both ends of the word, 0 and 305.
        if (b < nb)
            for (int j = 0; j < tx::kCodeLen; j += 61) expect_word(f + 4 + j, words[b][j], "data");
    }
    // Slots are 27900 / 310 = 90 samples apart, and 1530 is 17 of them: 3 remaining framing slots,
    // 6 mode words and 8 idle slots.
    EXPECT_EQ(tx::slot_centre(nslot - 1), tx::last_framing(nb) + 1530);
    EXPECT_EQ(tx::transmission_length(nb), 10934 + 27900 * nb);
}

} // namespace
