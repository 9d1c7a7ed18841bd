// The parameters of each error-correction mode.
#include <gtest/gtest.h>

#include <cstdint>

#include "coding/modes.h"

namespace tolvane {
namespace {

// Looks up modes 0 to 3 and compares the returned fields with a fixed table in which t1 is half of
// k1 and iidx_mn1 equals k1, as in 214, 107, 214 for mode 3; weights must be exactly zero, so no
// tolerance is used.
TEST(ModeDecisionTable, EachModeGivesItsBlockParameters) {
    struct Case {
        int32_t mode, k1, t1, iidx_mn1;
    };
    const Case cases[] = {{0, 32, 16, 32}, {1, 64, 32, 64}, {2, 128, 64, 128}, {3, 214, 107, 214}};
    for (const Case& c : cases) {
        const ModeDecision d = mode_decision(c.mode);
        EXPECT_EQ(d.mode, c.mode);
        EXPECT_EQ(d.k1, c.k1) << c.mode;
        EXPECT_EQ(d.t1, c.t1) << c.mode;
        EXPECT_EQ(d.iidx_mn1, c.iidx_mn1) << c.mode;
        for (float w : d.weights) EXPECT_EQ(w, 0.0f);
    }
    // A default decision is that of mode 0.
    const ModeDecision d0;
    EXPECT_EQ(d0.mode, 0);
    EXPECT_EQ(d0.k1, 32);
    EXPECT_EQ(d0.t1, 16);
    EXPECT_EQ(d0.iidx_mn1, 32);
}

} // namespace
} // namespace tolvane
