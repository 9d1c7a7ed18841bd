// Error-correction mode determination over the tracks and framing positions.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "blocks/ec_mode.h"
#include "coding/inner_code.h"
#include "coding/inner_code_tables.h"
#include "demod/track.h"
#include "design/design.h"
#include "output/sink.h"

namespace tolvane {
namespace {

constexpr int32_t kFirst = 1000; // first framing position of sub-carrier 0
constexpr int32_t kPeriod = 27900;

// Tracks filled with a value far from every level (no reading there classifies), framing
// positions staggered per sub-carrier like the transmitter's.
struct ModeFixture {
    Track tracks[kNumSub];
    std::vector<int32_t> fpos[kNumSub];
    int32_t nframe = 3;

    explicit ModeFixture(int64_t len = 70000, int32_t first = kFirst, int32_t nf = 3) : nframe(nf) {
        for (int k = 0; k < kNumSub; ++k) {
            tracks[k].reset(len);
            for (int64_t i = 0; i < len; ++i) tracks[k].data()[i] = 50.0f;
            for (int f = 0; f < nf; ++f) fpos[k].push_back(first + soff[k] + kPeriod * f);
        }
    }
    // Writes word `w` (8 levels) at base + o on every sub-carrier; base 0 = first, 1 = last.
    void put(int base, int32_t o, const float* w, int spoil_pos = -1, float spoil = 0.0f) {
        for (int k = 0; k < kNumSub; ++k) {
            const int64_t i = fpos[k][base == 0 ? 0 : static_cast<size_t>(nframe - 1)] + int64_t{o};
            tracks[k].data()[i] = k == spoil_pos ? spoil : w[k];
        }
    }
    // All twelve readings: type 1 at o, type 2 at o + 90.
    void put_all(int m1, int m2) {
        for (int32_t o : {-540, -360, -180}) {
            put(0, o, modeid1_vectors[m1]);
            put(0, o + 90, modeid2_vectors[m2]);
        }
        for (int32_t o : {360, 540, 720}) {
            put(1, o, modeid1_vectors[m1]);
            put(1, o + 90, modeid2_vectors[m2]);
        }
    }
    // The determination on the fixture; `out` gets the report text, and nothing may go to the
    // messages.
    int run(float* w, std::string* out) {
        StringSink report, messages;
        Reporter rep(report, messages);
        const int m = determine_ec_mode_on(tracks, fpos, nframe, w, rep);
        *out = report.text();
        EXPECT_EQ(messages.text(), "");
        return m;
    }
};

std::string table_text(const char* w0, const char* w1, const char* w2, const char* w3) {
    return std::string("Error Correction Mode Determination Weights\n  Mode Index    Weights\n") +
           "      0       " + w0 + "\n      1       " + w1 + "\n      2       " + w2 +
           "\n      3       " + w3 + "\n";
}

TEST(ModeDetermination, AllReadingsOfEachModeGiveTheDecision) {
    const int32_t want_k1[4] = {32, 64, 128, 214};
    for (int mode = 0; mode < 4; ++mode) {
        ModeFixture fx;
        fx.put_all(mode, mode);
        StringSink report, messages;
        Reporter rep(report, messages);
        const ModeDecision d = determine_ec_mode(fx.tracks, fx.fpos, fx.nframe, rep);
        const std::string& out = report.text();
        EXPECT_EQ(messages.text(), "");
        EXPECT_EQ(d.mode, mode);
        EXPECT_EQ(d.k1, want_k1[mode]);
        EXPECT_EQ(d.t1, want_k1[mode] / 2);
        EXPECT_EQ(d.iidx_mn1, want_k1[mode]);
        for (int m = 0; m < 4; ++m) EXPECT_EQ(d.weights[m], m == mode ? 12000.0f : 0.0f);
        const char* z = "  0.0000";
        const char* big = "12000.0000";
        EXPECT_EQ(out, table_text(mode == 0 ? big : z, mode == 1 ? big : z, mode == 2 ? big : z,
                                  mode == 3 ? big : z));
    }
}

TEST(ModeDetermination, WeightsAndSelection) {
    struct Case {
        const char* name;
        void (*setup)(ModeFixture&);
        float w[4];
        int mode;
    };
    const Case cases[] = {
        {"nothing classified", [](ModeFixture&) {}, {0, 0, 0, 0}, 0},
        {"mode-1 word with position 0 at 31 votes 1000",
         [](ModeFixture& f) { f.put(0, -360, modeid1_vectors[1], 0, 31.0f); },
         {0, 1000, 0, 0},
         1},
        {"equal weights pick the first maximum",
         [](ModeFixture& f) {
             float a[8], b[8];
             for (int k = 0; k < 8; ++k) a[k] = modeid1_vectors[1][k], b[k] = modeid2_vectors[2][k];
             a[3] += 0.25f;
             b[5] -= 0.25f;
             f.put(0, -540, a);
             f.put(1, 450, b);
         },
         {0, 4, 4, 0},
         1},
        {"distance 0.002 adds 500, 0.0005 adds 1000",
         [](ModeFixture& f) {
             float a[8], b[8];
             for (int k = 0; k < 8; ++k) a[k] = modeid1_vectors[3][k], b[k] = modeid2_vectors[0][k];
             a[2] += 0.002f;
             b[2] += 0.0005f;
             f.put(1, 720, a);
             f.put(0, -90, b);
         },
         {1000, 0, 0, 500},
         0},
        {"type-2 word of mode 3 at every type-2 reading only",
         [](ModeFixture& f) {
             for (int32_t o : {-450, -270, -90}) f.put(0, o, modeid2_vectors[3]);
             for (int32_t o : {450, 630, 810}) f.put(1, o, modeid2_vectors[3]);
         },
         {0, 0, 0, 6000},
         3},
        {"type-1 word read at a type-2 slot is classified as a type-2 word",
         // Row 6 is the type-1 word of mode 1 and the type-2 word of mode 0.
         [](ModeFixture& f) { f.put(0, -450, modeid1_vectors[1]); },
         {1000, 0, 0, 0},
         0},
    };
    for (const Case& c : cases) {
        ModeFixture fx;
        c.setup(fx);
        float w[4] = {-1, -1, -1, -1};
        std::string out;
        EXPECT_EQ(fx.run(w, &out), c.mode) << c.name;
        for (int m = 0; m < 4; ++m)
            EXPECT_NEAR(w[m], c.w[m], 2e-3f * (1.0f + c.w[m])) << c.name << " m=" << m;
    }
}

TEST(ModeDetermination, PrintsTheTableWithNoVotes) {
    ModeFixture fx;
    float w[4];
    std::string out;
    EXPECT_EQ(fx.run(w, &out), 0);
    EXPECT_EQ(out, table_text("  0.0000", "  0.0000", "  0.0000", "  0.0000"));
}

// Readings outside the valid part of a track are skipped: they cast no vote even where the
// track's zero extension would classify as a word.
TEST(ModeDetermination, ReadingsOutsideTheTracksAreSkipped) {
    struct Case {
        const char* name;
        int64_t len;
        int32_t first;
        int32_t nframe;
        float w3; // expected weight of mode 3 (written at every reading that fits)
    };
    // First framing at 300: the readings at -540 and -450 (and -360) fall before the track.
    // Length ending inside the after-readings cuts the last ones.
    const int32_t last_end = 300 + kPeriod * 2;
    const Case cases[] = {
        {"all inside", 70000, 1000, 3, 12000},
        {"before-readings -540 .. -360 cut", 70000, 300, 3, 9000},
        {"after-readings from 630 on cut too", last_end + 630 + soff[7], 300, 3, 6000},
        {"no framing sequence", 70000, 1000, 0, 0},
        {"single framing sequence: first and last coincide", 70000, 1000, 1, 12000},
    };
    for (const Case& c : cases) {
        ModeFixture fx(c.len, c.first, c.nframe);
        // Outside the valid part a track reads as zeros, and a zero vector classifies (it lies
        // within 13 of some words), so any read there would show up as a vote.
        if (c.nframe > 0) {
            for (int32_t o : {-540, -450, -360, -270, -180, -90}) {
                const bool ok = c.first + o >= 0;
                if (ok) fx.put(0, o, (o / 90) % 2 == 0 ? modeid1_vectors[3] : modeid2_vectors[3]);
            }
            for (int32_t o : {360, 450, 540, 630, 720, 810}) {
                bool ok = true;
                for (int k = 0; k < kNumSub; ++k)
                    ok &= fx.fpos[k][static_cast<size_t>(c.nframe - 1)] + o < c.len;
                if (ok) fx.put(1, o, (o / 90) % 2 == 0 ? modeid1_vectors[3] : modeid2_vectors[3]);
            }
        }
        float w[4];
        std::string out;
        EXPECT_EQ(fx.run(w, &out), c.w3 > 0 ? 3 : 0) << c.name;
        EXPECT_NEAR(w[3], c.w3, 1e-3f) << c.name;
        for (int m = 0; m < 3; ++m) EXPECT_EQ(w[m], 0.0f) << c.name;
    }
    // The zero vector indeed classifies, so the skipping above is what keeps it from voting.
    const float zero[8] = {};
    float d = 0;
    EXPECT_GE(decode_mode_word_1(zero, &d, kMode1FirstThreshold), 0);
}

TEST(ModeDetermination, MissingFramingPositionsCastNoVote) {
    ModeFixture fx;
    fx.put_all(2, 2);
    fx.fpos[5].clear(); // sub-carrier 5 has no framing positions at all
    float w[4];
    std::string out;
    EXPECT_EQ(fx.run(w, &out), 0);
    for (int m = 0; m < 4; ++m) EXPECT_EQ(w[m], 0.0f);
    ModeFixture fy;
    fy.put_all(1, 1);
    fy.fpos[2].resize(1); // only the first framing position: the after-readings are skipped
    EXPECT_EQ(fy.run(w, &out), 1);
    EXPECT_EQ(w[1], 6000.0f);
}

} // namespace
} // namespace tolvane
