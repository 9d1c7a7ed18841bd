// The whole block stage on synthetic tracks: slots found on the amplitude pattern, channel
// symbols read from the phase-difference tracks, outer decoding, the report and the recovered
// file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "blocks/blocks.h"
#include "blocks/ec_mode.h"
#include "coding/inner_code.h"
#include "coding/outer_code.h"
#include "output/output_dir.h"
#include "report/status.h"
#include "tests/blocks/blocks_test_util.h"
#include "tests/common/test_util.h"

using namespace tolvane;

namespace {

// The first block starts at this sample. With kShift and the four slots ahead of the symbols,
// symbol 0 of block 0 is centred on 3000 + 4 * 90 + 3 = 3363.
constexpr int32_t kP0 = 3000;
constexpr int kShift = 3; // the symbols sit this far behind the linear slot positions

using Word = std::array<uint32_t, kCodeLen>;

// Code words of mode 0 carrying `file` under `name`.
std::vector<Word> code_words(const std::string& name, const std::string& file, int nblk) {
    // The stream opens with a marker, the name length and the file size as two bytes, low byte
    // first: 300 becomes 44 and 1. Two bytes limit the size to 65535.
    std::vector<uint32_t> syms = {256, static_cast<uint32_t>(name.size()),
                                  static_cast<uint32_t>(file.size() & 255),
                                  static_cast<uint32_t>(file.size() >> 8)};
    // Going through unsigned char keeps bytes of 128 and above from being sign-extended into huge
    // symbol values; the loop over the file content needs this too.
    for (unsigned char c : name) syms.push_back(c);
    syms.push_back(257);
    for (unsigned char c : file) syms.push_back(c);
    const int ndata = kCodeLen - 32;
    // Unused room is filled with zeros. The 9-letter name adds 14 symbols, so a 300-byte file
    // takes 314 and spills into a second block of 274, while a 100-byte file ends inside block 0.
    syms.resize(static_cast<size_t>(ndata * nblk), 0);
    std::vector<Word> words(static_cast<size_t>(nblk));
    for (int b = 0; b < nblk; ++b) {
        Word& w = words[static_cast<size_t>(b)];
        w.fill(0);
        // Data fills positions 305 down to 32, and encode1 then computes the 32 check symbols
        // below them, so it must run after this loop.
        for (int i = 0; i < ndata; ++i)
            w[static_cast<size_t>(305 - i)] = syms[static_cast<size_t>(b * ndata + i)];
        encode1(w.data(), 32);
    }
    return words;
}

// The block stage's inputs: the tracks, the framing positions and the number of blocks.
struct Scene {
    Tracks tracks;
    std::array<std::vector<int32_t>, kNumSub> frame_pos;
    int32_t nblock = 0;
};

// Tracks of 8 sub-carriers carrying the code words: amplitude highs at every symbol position,
// each symbol's level held over its whole symbol period.
void build_tracks(const std::vector<Word>& words, Scene& s) {
    const int nblk = static_cast<int>(words.size());
    s.nblock = nblk;
    const int64_t len = kP0 + static_cast<int64_t>(nblk) * kSlots * 90 + 4000;
    s.tracks.ntrack = len;
    auto& frame_pos = s.frame_pos;
    auto& dmamp = s.tracks.dmamp;
    auto& dif7n = s.tracks.dif7n;
    for (int k = 0; k < kNumSub; ++k) {
        frame_pos[k].clear();
        // One more position than there are blocks: the last entry marks the end of the final
        // block.
        for (int f = 0; f <= nblk; ++f) frame_pos[k].push_back(kP0 + f * kSlots * 90);
        dmamp[k].reset(len);
        dif7n[k].reset(len);
        for (int64_t i = 0; i < len; ++i) {
            // The cosine peaks at sample 3003 and every 90 samples from there, which is exactly
            // where the symbol centres fall, with amplitudes between 2300 and 4700.
            const double ph = 2.0 * M_PI * static_cast<double>(i - kP0 - kShift) / 90.0;
            dmamp[k].data()[i] = static_cast<float>(3500.0 + 1200.0 * std::cos(ph));
        }
        for (int b = 0; b < nblk; ++b) {
            for (int j = 0; j < kCodeLen; ++j) {
                const float* row =
                    channel_word(words[static_cast<size_t>(b)][static_cast<size_t>(305 - j)]);
                // Each block begins with four slots that carry no code symbol, hence j + 4. The
                // formula must stay the same as in erase_symbol, or the erasure would hit the
                // neighbouring symbol.
                const int64_t centre =
                    kP0 + (static_cast<int64_t>(b) * kSlots + j + 4) * 90 + kShift;
                // The half-open range covers 90 samples, so consecutive symbols meet without a gap
                // or an overlap.
                for (int64_t i = centre - 45; i < centre + 45; ++i) dif7n[k].data()[i] = row[k];
            }
        }
    }
}

// Pushes 5 sub-carriers of symbol j of block b beyond the level range.
void erase_symbol(int b, int j, Scene& s) {
    const int64_t centre = kP0 + (static_cast<int64_t>(b) * kSlots + j + 4) * 90 + kShift;
    for (int k = 0; k < 5; ++k)
        for (int64_t i = centre - 45; i < centre + 45; ++i) s.tracks.dif7n[k].data()[i] = 7.0f;
}

// As 37 is odd, the values repeat only after 256 bytes. A 300-byte file therefore contains each
// byte value, including zero and those above 127.
std::string file_of(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 37 + 11) & 255));
    return s;
}

struct LoopCase {
    const char* what;
    int nblk;
    int file_len;
    std::vector<std::pair<int, int>> erased; // (block, symbol)
    // There may be fewer lines than blocks, because decoding ends once the file is complete.
    std::vector<std::string> lines;          // expected block lines
    int status;
    int nbad;
};

TEST(BlockLoop, RecoversTheFileFromSyntheticTracks) {
    const std::string clean = "  0  ||  306   0   0   0   0   +\n";
    // In the second case symbol 20 is 233 in block 0 and 131 in block 1, so a value left over from
    // block 0 is wrong and costs one outer change. The position shows up as 1h and is absent from
    // the histogram, leaving 305.
    const LoopCase cases[] = {
        {"two clean blocks",
         2,
         300,
         {},
         {"  0       0     0h    0s    0t    0f    " + clean,
          "  1       0     0h    0s    0t    0f    " + clean},
         0,
         0},
        {"one untrusted symbol corrected by the outer code",
         2,
         300,
         {{1, 20}},
         {"  0       0     0h    0s    0t    0f    " + clean,
          "  1       0     1h    0s    0t    0f      1  ||  305   0   0   0   0   +\n"},
         0,
         0},
        {"file complete in block 0 of 3",
         3,
         100,
         {},
         {"  0       0     0h    0s    0t    0f    " + clean},
         0,
         0},
        {"file complete in block 1 of 3",
         3,
         300,
         {},
         {"  0       0     0h    0s    0t    0f    " + clean,
          "  1       0     0h    0s    0t    0f    " + clean},
         27,
         0},
    };
    // Each case twice: the loop sampling the slots itself, and given them sampled beforehand.
    for (bool given : {false, true})
        for (const LoopCase& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (given ? ", grids given" : ""));
            tvtest::TempDir dir;
            const std::string file = file_of(c.file_len);
            Scene s;
            build_tracks(code_words("hello.txt", file, c.nblk), s);
            // Has to follow build_tracks, which writes the level of each symbol and would undo the
            // erasure.
            for (auto [b, j] : c.erased) erase_symbol(b, j, s);
            const OutputDir out_dir(dir.path());
            ASSERT_TRUE(out_dir.valid());
            blktest::Captured cap;
            BlocksResult res;
            // The slots are found on the amplitude tracks, which erasing a symbol leaves alone, so
            // both rounds must lead to the same report. The options hold only a pointer, so the
            // grids have to outlive the call.
            const BlockGrids grids = sample_blocks(s.frame_pos, s.tracks.dmamp, s.nblock, 3);
            BlockOptions opt;
            if (given) opt.grids = &grids;
            // The return value is 0 in each case, also where res.status is 27; the two are
            // separate results.
            EXPECT_EQ(decode_blocks(s.tracks, s.frame_pos, s.nblock, mode_decision(0), FileId{},
                                    out_dir, cap.rep, res, opt),
                      0);
            std::string want = block_report_header;
            for (const std::string& l : c.lines) want += l;
            char sum[200];
            std::snprintf(
                sum, sizeof sum,
                "\nDecoded result is file: hello.txt\n\n%3d bad blocks detected, out of %3d "
                "total blocks.\n",
                c.nbad, c.nblk);
            // The total is the number of blocks on the tracks, not of those decoded: the third
            // case prints one block line but still reports 3.
            want += sum;
            EXPECT_EQ(cap.report.text(), want);
            EXPECT_EQ(res.status, c.status);
            EXPECT_EQ(res.nbad, c.nbad);
            EXPECT_EQ(tvtest::read_file(dir.file("hello.txt")), file);
            // The directory is new for each round, so a single entry shows that no other file was
            // left behind.
            EXPECT_EQ(tvtest::list_dir(dir.path()), std::vector<std::string>{"hello.txt"});
        }
}

// Block 0's file length needs three blocks, but only two lie between the leader and the trailer
// (a slip took a block away, and which one is not known): block 1 decodes perfectly, yet its
// number cannot be trusted, so it counts bad and leaves no block file; its bytes still go into
// the file, and the file is short.
TEST(BlockLoop, FewerBlocksThanTheFileNeedsCountNoneGoodAfterBlockZero) {
    tvtest::TempDir dir;
    const std::string file = file_of(600); // 260 bytes in block 0, 274 in each later one
    Scene s;
    std::vector<Word> words = code_words("hello.txt", file, 3);
    words.pop_back();
    build_tracks(words, s);
    const OutputDir out_dir(dir.path());
    ASSERT_TRUE(out_dir.valid());
    blktest::Captured cap;
    BlocksResult res;
    EXPECT_EQ(decode_blocks(s.tracks, s.frame_pos, s.nblock, mode_decision(0), FileId{}, out_dir,
                            cap.rep, res, BlockOptions{}),
              0);
    EXPECT_EQ(res.nbad, 1);
    EXPECT_EQ(res.status, kStatusFileShort);
    ASSERT_EQ(res.spans.size(), 2u);
    EXPECT_TRUE(res.spans[0].good);
    EXPECT_FALSE(res.spans[1].good);
    EXPECT_EQ(tvtest::read_file(dir.file("hello.txt")), file.substr(0, 260 + 274));
    EXPECT_EQ(tvtest::list_dir(dir.path()),
              (std::vector<std::string>{"hello.txt", "hello.txt000"}));
    EXPECT_NE(cap.messages.text().find("block 0 gives a file of 3 blocks, but 2 lie between the "
                                       "leader and the trailer"),
              std::string::npos)
        << cap.messages.text();
}

} // namespace
