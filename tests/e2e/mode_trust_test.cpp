// The error-correction mode checked against block 0: transmissions whose identification words
// are missing or announce the wrong mode are recovered exactly in the mode of their code words,
// and `strict` keeps the vote as it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/decoder.h"
#include "output/output_dir.h"
#include "tests/e2e/e2e_util.h"
#include "transmit/sound_file.h"
#include "transmit/tx.h"

namespace {

// Writes a recording of `body` in `mode` whose identification words announce `announced`
// (none when it is outside 0..3), with half a second of silence at both ends.
void write_recording(const std::string& path, int mode, int announced, const std::string& body,
                     const std::string& name) {
    namespace tx = tolvane::tx;
    std::string err;
    const std::vector<uint8_t> bytes(body.begin(), body.end());
    const auto blocks = tx::build_data_blocks(bytes, name, mode, 3, err);
    ASSERT_FALSE(blocks.empty()) << err;
    std::vector<std::array<uint32_t, tx::kCodeLen>> words;
    for (const auto& b : blocks) words.push_back(tx::encode_block(b, mode));
    const auto levels = tx::slot_levels_announcing(words, announced);
    const auto pc = tx::precompensate(levels, static_cast<int>(words.size()), 5, 4);
    ASSERT_GE(pc.max_err, 0.0);
    std::vector<float> all(5512, 0.0f);
    all.insert(all.end(), pc.x.begin(), pc.x.end());
    all.resize(all.size() + 5512, 0.0f);
    std::vector<int16_t> pcm;
    tx::to_int16(all, 1.0, pcm);
    ASSERT_TRUE(tolvane::write_sound_file(path, pcm, 11025, true, err)) << err;
}

struct WrongModeCase {
    const char* label;
    int mode;
    int announced; // -1: no identification words
};

class WrongMode : public ::testing::TestWithParam<WrongModeCase> {};

TEST_P(WrongMode, RecoveredExactlyInTheModeOfTheCodeWords) {
    const auto& c = GetParam();
    tvtest::TempDir root;
    const std::string body = tvtest::random_bytes(700, 90u + static_cast<uint32_t>(c.mode));
    write_recording(root.file("rec.wav"), c.mode, c.announced, body, "msg.bin");

    tolvane::OutputDir dir(root.path());
    const auto o = tolvane::decode_file(root.file("rec.wav"), {}, dir);
    EXPECT_EQ(o.exit_value, 0) << o.messages;
    EXPECT_EQ(o.mode_used, c.mode);
    EXPECT_TRUE(tvtest::read_file(root.file("msg.bin")) == body);
    if (c.announced < 0) {
        for (float w : o.mode_weights) EXPECT_LT(w, 5.0f) << "weights of missing words";
    } else {
        EXPECT_EQ(o.mode_voted, c.announced);
    }
    const std::string line = "block 0 decodes in mode " + std::to_string(c.mode) + ": using mode " +
                             std::to_string(c.mode) + "\n";
    // The message names the change only when there was one.
    EXPECT_EQ(o.messages.find(line) != std::string::npos, o.mode_voted != c.mode) << o.messages;

    // Strict: the vote is used as it is, and a wrong vote loses the file.
    tvtest::TempDir strict_root;
    tolvane::OutputDir strict_dir(strict_root.path());
    tolvane::DecodeOptions strict;
    strict.strict = true;
    const auto s = tolvane::decode_file(root.file("rec.wav"), strict, strict_dir);
    EXPECT_EQ(s.mode_used, s.mode_voted);
    if (s.mode_voted != c.mode) {
        EXPECT_NE(s.exit_value, 0);
        EXPECT_FALSE(tvtest::read_file(strict_root.file("msg.bin")) == body);
    }
}

INSTANTIATE_TEST_SUITE_P(E2E, WrongMode,
                         ::testing::Values(WrongModeCase{"mode0_no_mode_words", 0, -1},
                                           WrongModeCase{"mode1_no_mode_words", 1, -1},
                                           WrongModeCase{"mode2_no_mode_words", 2, -1},
                                           WrongModeCase{"mode3_no_mode_words", 3, -1},
                                           WrongModeCase{"mode3_announcing_mode0", 3, 0},
                                           WrongModeCase{"mode0_announcing_mode3", 0, 3},
                                           WrongModeCase{"mode1_announcing_mode2", 1, 2}),
                         [](const auto& info) { return std::string(info.param.label); });

} // namespace
