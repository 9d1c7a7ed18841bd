// The vote checked against block 0: the block 0 rule, and the strongest mode under which the
// received vectors of a block 0 decode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blocks/mode_check.h"
#include "coding/inner_code.h"
#include "transmit/tx.h"

using namespace tolvane;

namespace {

using Vecs = std::vector<std::array<float, kNumSub>>;

// Received vectors of block 0 of a transmission of `body` under `name` in `mode`.
Vecs block0_vectors(int mode, const std::string& name, size_t body_len) {
    std::vector<uint8_t> body(body_len);
    for (size_t i = 0; i < body_len; ++i) body[i] = static_cast<uint8_t>(i * 29 + 3);
    std::string err;
    const auto blocks = tx::build_data_blocks(body, name, mode, 1, err);
    EXPECT_FALSE(blocks.empty()) << err;
    const auto sent = tx::encode_block(blocks.at(0), mode);
    Vecs v(kCodeLen);
    for (int j = 0; j < kCodeLen; ++j) {
        const float* w = channel_word(sent[static_cast<size_t>(j)]);
        for (int k = 0; k < kNumSub; ++k) v[static_cast<size_t>(j)][static_cast<size_t>(k)] = w[k];
    }
    return v;
}

// Moves symbol j to another valid channel word (a symbol error the inner code cannot see).
void replace_symbol(Vecs& v, int j, uint32_t value) {
    const float* w = channel_word(value);
    for (int k = 0; k < kNumSub; ++k) v[static_cast<size_t>(j)][static_cast<size_t>(k)] = w[k];
}

TEST(WellFormedBlock0, Rules) {
    struct Case {
        const char* what;
        std::vector<uint16_t> d;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"name of one byte", {256, 1, 10, 0, 'a', 257, 0}, true},
        {"empty body, start of data last", {256, 2, 0, 0, 'a', 'b', 257}, true},
        {"no start of header", {255, 1, 10, 0, 'a', 257, 0}, false},
        {"name length 0", {256, 0, 10, 0, 257, 0, 0}, false},
        {"name length 81", {256, 81, 10, 0, 'a', 257, 0}, false},
        {"length byte above 255", {256, 1, 256, 0, 'a', 257, 0}, false},
        {"high length byte above 255", {256, 1, 0, 300, 'a', 257, 0}, false},
        {"name symbol above 255", {256, 2, 1, 0, 'a', 258, 257, 0}, false},
        {"start of data missing", {256, 1, 1, 0, 'a', 'b', 0}, false},
        {"name past the block", {256, 9, 1, 0, 'a', 'b', 257}, false},
        {"body symbol above 255", {256, 1, 3, 0, 'a', 257, 7, 300, 9}, false},
        {"last body symbol above 255", {256, 1, 3, 0, 'a', 257, 7, 8, 258}, false},
        {"filler after the file's end", {256, 1, 2, 0, 'a', 257, 7, 8, 258, 258}, true},
        {"file longer than the block", {256, 1, 0, 1, 'a', 257, 7, 8, 9}, true},
        {"above 255 in a longer file", {256, 1, 0, 1, 'a', 257, 7, 8, 999}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(well_formed_block0(c.d.data(), static_cast<int>(c.d.size())), c.ok) << c.what;
}

TEST(Block0Mode, StrongestDecodingModeIsTheTransmittedOne) {
    for (int mode = 0; mode < 4; ++mode) {
        Vecs v = block0_vectors(mode, "notes.txt", 2000);
        EXPECT_EQ(block0_mode(v.data()), mode) << "clean, mode " << mode;
        // Symbol errors within the mode's capacity (t = 16 for mode 0), spread over the word.
        for (int e = 0; e < 12; ++e) replace_symbol(v, 7 + 23 * e, 100u + static_cast<uint32_t>(e));
        EXPECT_EQ(block0_mode(v.data()), mode) << "12 symbol errors, mode " << mode;
    }
}

TEST(Block0Mode, NoModeWhenBlock0IsNotAHeader) {
    // A body block (no header) decodes in its mode but carries no header.
    std::vector<uint16_t> data(static_cast<size_t>(tx::data_per_block(1)), 65);
    const auto sent = tx::encode_block(data, 1);
    Vecs v(kCodeLen);
    for (int j = 0; j < kCodeLen; ++j) replace_symbol(v, j, sent[static_cast<size_t>(j)]);
    EXPECT_EQ(block0_mode(v.data()), -1);
    // Far too many errors for any mode.
    Vecs w = block0_vectors(3, "msg.bin", 10);
    for (int j = 0; j < kCodeLen; j += 2) replace_symbol(w, j, static_cast<uint32_t>(j % 300));
    EXPECT_EQ(block0_mode(w.data()), -1);
}

TEST(ModeChangeMessage, SaysTheWeightsAndTheModeUsed) {
    ModeCheck c;
    c.voted = 1;
    c.block0_mode = 2;
    c.used = mode_decision(2);
    c.used.weights = {0.17f, 0.96f, 0.0f, 0.0f};
    c.changed = true;
    EXPECT_EQ(mode_change_message(c),
              "mode weights 0.17 0.96 0 0 are weak; block 0 decodes in mode 2: using mode 2");
    c.voted = 0;
    c.block0_mode = 3;
    c.used = mode_decision(3);
    c.used.weights = {223.5f, 0.0f, 1.25f, 0.0f};
    EXPECT_EQ(mode_change_message(c), "mode weights 223.5 0 1.25 0 vote for mode 0; block 0 "
                                      "decodes in mode 3: using mode 3");
}

} // namespace
