// WAV files of odd shapes: what the reader takes, and what it refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/common/test_util.h"
#include "transmit/wav.h"

namespace {

// Builds WAV files byte by byte and checks them against the program's reader and writer. The
// helpers nest: le16 and le32 give little-endian fields, fmt_body and pcm make chunk contents,
// chunk adds tag and length, and riff wraps the result. The first test writes such bytes to disk
// and calls read_wav; the second has write_wav_replace make a file, compares it with the same
// builders' output and reads it back.
std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[size_t(i)] = char(v >> (8 * i));
    return s;
}
// Braces make a string of these two characters; parentheses would mean a count and a fill
// character.
std::string le16(uint16_t v) {
    return std::string{char(v & 0xFF), char(v >> 8)};
}
// The length covers the body alone, and no pad byte follows an odd one; a case that wants the pad
// adds it itself.
std::string chunk(const std::string& tag, const std::string& body) {
    return tag + le32(uint32_t(body.size())) + body;
}
// For 8000 Hz, one channel and 16 bits the derived fields are 16000 bytes per second and 2 bytes
// per frame.
std::string fmt_body(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits) {
    return le16(format) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
           le16(uint16_t(channels * bits / 8)) + le16(bits);
}
// The size counts the four bytes of WAVE and the chunks, not the 8 bytes before them.
std::string riff(const std::string& chunks) {
    return "RIFF" + le32(uint32_t(4 + chunks.size())) + "WAVE" + chunks;
}
std::string pcm(const std::vector<int16_t>& v) {
    std::string s;
    // The cast keeps the bit pattern: -2 becomes hex FFFE, stored as FE FF.
    for (int16_t x : v) s += le16(uint16_t(x));
    return s;
}

TEST(Wav, OddShapes) {
    const std::vector<int16_t> four = {1, -2, 32767, -32768};
    const std::string fmt = chunk("fmt ", fmt_body(1, 1, 8000, 16));
    struct Case {
        const char* label;
        std::string bytes;
        bool ok;
        std::vector<int16_t> samples;
    };
    // Damage at the end of the data is tolerated: 9 declared bytes give four samples and drop the
    // odd one, and a claim of 1000 bytes yields the 8 present. An empty data chunk is accepted
    // with no samples, but a file without one is refused.
    const Case cases[] = {
        {"canonical", riff(fmt + chunk("data", pcm(four))), true, four},
        {"chunk before data", riff(fmt + chunk("LIST", "abcd") + chunk("data", pcm(four))), true,
         four},
        {"odd chunk with pad byte",
         riff(fmt + chunk("junk", "abc") + "\x7f" + chunk("data", pcm(four))), true, four},
        {"fmt with extension",
         riff(chunk("fmt ", fmt_body(1, 1, 8000, 16) + le16(0)) + chunk("data", pcm(four))), true,
         four},
        {"odd data length", riff(fmt + chunk("data", pcm(four) + "\x05")), true, four},
        {"data length beyond the file", riff(fmt + "data" + le32(1000) + pcm(four)), true, four},
        {"empty data", riff(fmt + chunk("data", "")), true, {}},
        {"stereo",
         riff(chunk("fmt ", fmt_body(1, 2, 8000, 16)) + chunk("data", pcm(four))),
         false,
         {}},
        {"8-bit",
         riff(chunk("fmt ", fmt_body(1, 1, 8000, 8)) + chunk("data", pcm(four))),
         false,
         {}},
        {"float",
         riff(chunk("fmt ", fmt_body(3, 1, 8000, 16)) + chunk("data", pcm(four))),
         false,
         {}},
        {"short fmt", riff(chunk("fmt ", "\x01")) + chunk("data", pcm(four)), false, {}},
        {"data before fmt", riff(chunk("data", pcm(four)) + fmt), false, {}},
        {"no data", riff(fmt), false, {}},
        {"not RIFF", "RIFX" + le32(4) + "WAVE", false, {}},
        {"truncated header", "RIFF", false, {}},
        {"empty file", "", false, {}},
        // A chunk that claims 4 GB ends the file: what follows its header is its own content, not
        // a data chunk.
        {"chunk of 2^32-1 bytes",
         riff(fmt + "junk" + le32(0xFFFFFFFFu) + chunk("data", pcm(four))),
         false,
         {}},
    };
    tvtest::TempDir dir;
    for (const Case& c : cases) {
        ASSERT_TRUE(tvtest::write_file(dir.file("x.wav"), c.bytes));
        // The stale 99 exposes a reader that appends to the vector instead of replacing it, even
        // when the data is empty.
        std::vector<int16_t> got = {99};
        uint32_t rate = 0;
        std::string err;
        const bool ok = tolvane::read_wav(dir.file("x.wav"), got, rate, err);
        EXPECT_EQ(ok, c.ok) << c.label << ": " << err;
        if (ok && c.ok) {
            EXPECT_EQ(got, c.samples) << c.label;
            EXPECT_EQ(rate, 8000u) << c.label;
        }
        if (!ok) {
            EXPECT_FALSE(err.empty()) << c.label;
        }
    }
}

TEST(Wav, WriteThenReadBack) {
    tvtest::TempDir dir;
    const std::vector<int16_t> x = {0, 1, -1, 12345, -32768, 32767, 7};
    std::string err;
    ASSERT_TRUE(tolvane::write_wav_replace(dir.file("a.wav"), x, 22050, err)) << err;
    const std::string bytes = tvtest::read_file(dir.file("a.wav"));
    // Comparing whole files pins down the header too: 44 bytes, then 14 for the seven samples,
    // with no extra chunks.
    EXPECT_EQ(bytes, riff(chunk("fmt ", fmt_body(1, 1, 22050, 16)) + chunk("data", pcm(x))));
    std::vector<int16_t> y;
    uint32_t rate = 0;
    ASSERT_TRUE(tolvane::read_wav(dir.file("a.wav"), y, rate, err)) << err;
    EXPECT_EQ(y, x);
    EXPECT_EQ(rate, 22050u);
    // The listing also shows that writing left no temporary file beside the result.
    EXPECT_EQ(tvtest::list_dir(dir.path()), std::vector<std::string>{"a.wav"});
}

} // namespace
