// Blocks the timing cannot vouch for: the spacing of the framing sequences stepping both ways.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "sync/sync.h"

using namespace tolvane;

namespace {

struct MovedCase {
    std::string label;
    std::vector<int32_t> shift; // per framing sequence, samples away from a steady clock
    std::vector<uint8_t> moved; // expected, per block
    int jitter_sub = -1;        // one sub-carrier off on its own by 400 samples (-1: none)
    // The trailer, samples away from its place on the steady clock (none: not given).
    std::optional<int32_t> trailer_shift = std::nullopt;
};

void PrintTo(const MovedCase& c, std::ostream* os) {
    *os << c.label;
}

class MovedBlocks : public ::testing::TestWithParam<MovedCase> {};

TEST_P(MovedBlocks, FlagsTheBlocksBetweenStepsOfBothSigns) {
    const MovedCase& c = GetParam();
    const int32_t nframe = static_cast<int32_t>(c.shift.size());
    std::array<std::vector<int32_t>, kNumSub> pos;
    for (int k = 0; k < kNumSub; ++k)
        for (int32_t f = 0; f < nframe; ++f) {
            int32_t p = 3731 + 27899 * f + c.shift[static_cast<size_t>(f)] + soff[k];
            if (k == c.jitter_sub) p += 400;
            pos[static_cast<size_t>(k)].push_back(p);
        }
    constexpr int64_t kPeriod = 27899;
    std::optional<int64_t> trailer;
    if (c.trailer_shift)
        trailer = 3731 + kPeriod * (nframe - 1) + trailer_distance(kPeriod) + *c.trailer_shift;
    EXPECT_EQ(moved_blocks(pos, nframe, trailer), c.moved);
}

INSTANTIATE_TEST_SUITE_P(
    Sync, MovedBlocks,
    ::testing::Values(
        MovedCase{"steady", {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
        MovedCase{"one_slip", {0, 0, 91, 91, 91, 91}, {0, 0, 0, 0, 0}},
        MovedCase{"slips_one_way", {0, -91, -91, -391, -391, -391}, {0, 0, 0, 0, 0}},
        MovedCase{"small_wobble", {0, 20, -15, 30, 0, -20}, {0, 0, 0, 0, 0}},
        // Out and back: a section moved (or an insertion and a deletion).
        MovedCase{"out_and_back", {0, 0, 1053, 1053, 0, 0}, {0, 1, 1, 1, 0}},
        MovedCase{"back_then_out", {0, -500, -500, 300, 300, 300}, {1, 1, 1, 0, 0}},
        // One sub-carrier wrong on its own does not move the median time.
        MovedCase{"one_subcarrier_off", {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 3},
        MovedCase{"too_few", {0, 900}, {0}},
        // The trailer closes the train: a section moved near the end comes back
        // only at the trailer; a slip before the trailer steps one way only.
        MovedCase{"back_at_the_trailer", {0, 0, 0, -3832, -3832}, {0, 0, 1, 1}, -1, 0},
        MovedCase{"trailer_after_a_slip", {0, 0, 91, 91, 91}, {0, 0, 0, 0}, -1, 91},
        MovedCase{"slip_before_the_trailer", {0, 0, 0, 0, 0}, {0, 0, 0, 0}, -1, 600},
        MovedCase{"out_and_back_then_a_slip", {0, 900, 0, 0, 0}, {1, 1, 1, 1}, -1, -400},
        MovedCase{"trailer_within_its_spread", {0, 0, 91, 91, 91}, {0, 0, 0, 0}, -1, 91 + 150}),
    [](const auto& info) { return info.param.label; });

TEST(MovedBlocks, PositionsShorterThanTheSequencesGiveNone) {
    std::array<std::vector<int32_t>, kNumSub> pos;
    EXPECT_EQ(moved_blocks(pos, 5), std::vector<uint8_t>(4, 0));
}

} // namespace
