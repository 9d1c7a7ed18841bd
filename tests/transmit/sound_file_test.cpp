// Sound files of the transmitter and the channel simulator: what the reader takes and refuses, the
// format an output name asks for, the canonical WAV bytes, lossless round trips and the rules of
// replacing a file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/test_util.h"
#include "transmit/sound_file.h"

namespace {

// Shifts the low byte out first whatever the host's byte order: 22050 (0x5622) becomes 22 56 00
// 00.
std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[size_t(i)] = char(v >> (8 * i));
    return s;
}
// The braces give a string of two bytes; with parentheses the first value would be taken as a
// repeat count.
std::string le16(uint16_t v) {
    return std::string{char(v & 0xFF), char(v >> 8)};
}
// The length field counts the body without the 8 bytes of tag and length. No pad byte is added
// after an odd body, so the bodies passed in must have even lengths.
std::string chunk(const std::string& tag, const std::string& body) {
    return tag + le32(uint32_t(body.size())) + body;
}
// The 16 bytes of a plain fmt chunk. Byte rate and block size are derived from the other fields:
// 8000 Hz mono at 16 bits gives 16000 and 2, stereo gives 32000 and 4.
std::string fmt_body(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits) {
    return le16(format) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
           le16(uint16_t(channels * bits / 8)) + le16(bits);
}
// The size field leaves out its own 8 bytes of tag and length but counts "WAVE". Four samples make
// a 24-byte fmt chunk and a 16-byte data chunk, so the field says 44 and the file has 52 bytes.
std::string riff(const std::string& chunks) {
    return "RIFF" + le32(uint32_t(4 + chunks.size())) + "WAVE" + chunks;
}
std::string pcm(const std::vector<int16_t>& v) {
    std::string s;
    for (int16_t x : v) s += le16(uint16_t(x));
    return s;
}

// Runs the same bytes through the path reader and the in-memory reader, so the two must agree on
// what they accept and on the samples they return.
TEST(SoundFile, ReaderTakesWavShapesAndRefusesWhatIsNotMonoAudio) {
    // Both ends of the 16-bit range are included, so scaling or clipping on the way in would show.
    const std::vector<int16_t> four = {1, -2, 32767, -32768};
    const std::string fmt = chunk("fmt ", fmt_body(1, 1, 8000, 16));
    struct Case {
        const char* label;
        std::string bytes;
        bool ok;
        std::vector<int16_t> samples;
    };
    const Case cases[] = {
        {.label = "canonical",
         .bytes = riff(fmt + chunk("data", pcm(four))),
         .ok = true,
         .samples = four},
        {.label = "chunk before data",
         .bytes = riff(fmt + chunk("LIST", "abcd") + chunk("data", pcm(four))),
         .ok = true,
         .samples = four},
        {.label = "fmt with extension",
         .bytes =
             riff(chunk("fmt ", fmt_body(1, 1, 8000, 16) + le16(0)) + chunk("data", pcm(four))),
         .ok = true,
         .samples = four},
        {.label = "data length beyond the file",
         .bytes = riff(fmt + "data" + le32(1000) + pcm(four)),
         .ok = true,
         .samples = four},
        {.label = "stereo",
         .bytes = riff(chunk("fmt ", fmt_body(1, 2, 8000, 16)) + chunk("data", pcm(four))),
         .ok = false,
         .samples = {}},
        {.label = "not RIFF", .bytes = "RIFX" + le32(4) + "WAVE", .ok = false, .samples = {}},
        {.label = "truncated header", .bytes = "RIFF", .ok = false, .samples = {}},
        {.label = "text", .bytes = "the notes that must survive\n", .ok = false, .samples = {}},
        {.label = "empty file", .bytes = "", .ok = false, .samples = {}},
    };
    tvtest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(tvtest::write_file(dir.file("x.wav"), c.bytes));
        for (const bool from_memory : {false, true}) {
            // Starts with a stray value: a reader that appended to the vector instead of replacing
            // its contents would fail the comparison below.
            std::vector<int16_t> got = {99};
            uint32_t rate = 0;
            std::string err;
            const bool ok = from_memory
                                ? tolvane::read_sound_bytes(
                                      std::vector<unsigned char>(c.bytes.begin(), c.bytes.end()),
                                      "x.wav", got, rate, err)
                                : tolvane::read_sound_file(dir.file("x.wav"), got, rate, err);
            ASSERT_EQ(ok, c.ok) << err;
            if (ok) {
                EXPECT_EQ(got, c.samples);
                EXPECT_EQ(rate, 8000u);
            } else {
                // One line that names the input.
                EXPECT_EQ(err.find(from_memory ? "x.wav: " : dir.file("x.wav") + ": "), 0u) << err;
                EXPECT_EQ(err.find('\n'), std::string::npos) << err;
            }
        }
    }
}

// The last extension of the last path component decides, in either case. A dot in a directory name
// or at the start of the name does not count, while "a." has the extension "." and matches no
// format.
TEST(SoundFile, FormatFromTheOutputName) {
    using tolvane::SoundFormat;
    struct Case {
        const char* name;
        std::optional<SoundFormat> format;
    };
    const Case cases[] = {
        {"a.wav", SoundFormat::kWav},    {"A.WAV", SoundFormat::kWav},
        {"noext", SoundFormat::kWav},    {"dir.d/noext", SoundFormat::kWav},
        {".hidden", SoundFormat::kWav},  {"a.flac", SoundFormat::kFlac},
        {"a.ogg", SoundFormat::kVorbis}, {"a.Oga", SoundFormat::kVorbis},
        {"a.opus", SoundFormat::kOpus},  {"a.wav.xyz", std::nullopt},
        {"a.aiff", std::nullopt},        {"a.", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(tolvane::format_for_name(c.name), c.format) << c.name;
    // The message lists what can be written, in a fixed order.
    const std::string ext = tolvane::writable_extensions();
    // Tests a prefix, because .mp3 comes last in the table and is listed only where libsndfile can
    // write it.
    EXPECT_EQ(ext.find(".wav, .flac, .ogg, .oga, .opus"), 0u) << ext;
    // 11025 Hz is not a rate Opus takes, so it becomes 48000; 16000 Hz is one and stays, and FLAC
    // keeps whatever it is given.
    EXPECT_EQ(tolvane::written_rate(SoundFormat::kOpus, 11025), 48000u);
    EXPECT_EQ(tolvane::written_rate(SoundFormat::kOpus, 16000), 16000u);
    EXPECT_EQ(tolvane::written_rate(SoundFormat::kFlac, 11025), 11025u);
}

TEST(SoundFile, WavIsCanonicalAndFlacIsLossless) {
    tvtest::TempDir dir;
    const std::vector<int16_t> x = {0, 1, -1, 12345, -32768, 32767, 7};
    std::string err;
    ASSERT_TRUE(tolvane::write_sound_file(dir.file("a.wav"), x, 22050, false, err)) << err;
    // Compares the whole file, 44 header bytes and 14 of samples, so an additional chunk or a
    // different header field fails as well.
    EXPECT_EQ(tvtest::read_file(dir.file("a.wav")),
              riff(chunk("fmt ", fmt_body(1, 1, 22050, 16)) + chunk("data", pcm(x))));
    // write_wav opens its path directly while write_sound_file goes through a temporary, yet both
    // must produce the same bytes.
    ASSERT_TRUE(tolvane::write_wav(dir.file("b.wav"), x, 22050));
    EXPECT_EQ(tvtest::read_file(dir.file("b.wav")), tvtest::read_file(dir.file("a.wav")));
    ASSERT_TRUE(tolvane::write_sound_file(dir.file("a.flac"), x, 22050, false, err)) << err;
    // The stream marker shows that the name chose the encoder; a WAV stored under a .flac name
    // would still pass the round trip below.
    EXPECT_EQ(tvtest::read_file(dir.file("a.flac")).substr(0, 4), "fLaC");
    for (const char* name : {"a.wav", "a.flac"}) {
        std::vector<int16_t> y;
        uint32_t rate = 0;
        ASSERT_TRUE(tolvane::read_sound_file(dir.file(name), y, rate, err)) << err;
        EXPECT_EQ(y, x) << name;
        EXPECT_EQ(rate, 22050u) << name;
    }
    EXPECT_EQ(tvtest::list_dir(dir.path()), (std::vector<std::string>{"a.flac", "a.wav", "b.wav"}));
}

TEST(SoundFile, ExistingFileReplacedOnlyWhenAsked) {
    tvtest::TempDir dir;
    const std::vector<int16_t> x = {5, 6, 7};
    ASSERT_TRUE(tvtest::write_file(dir.file("o.wav"), "keep me"));
    std::string err;
    // check_output returns the bare reason, empty when the output can be written; write_sound_file
    // puts the path in front of the same words.
    EXPECT_EQ(tolvane::check_output(dir.file("o.wav"), false), "exists (--overwrite replaces it)");
    EXPECT_EQ(tolvane::check_output(dir.file("o.wav"), true), "");
    EXPECT_FALSE(tolvane::write_sound_file(dir.file("o.wav"), x, 11025, false, err));
    EXPECT_EQ(err, dir.file("o.wav") + " exists (--overwrite replaces it)");
    // The refused write must leave the old contents as they were.
    EXPECT_EQ(tvtest::read_file(dir.file("o.wav")), "keep me");
    tolvane::TempSlot slot;
    // Passing a slot takes the branch that names the temporary after the process instead of
    // calling mkstemp.
    ASSERT_TRUE(tolvane::write_sound_file(dir.file("o.wav"), x, 11025, true, err, &slot)) << err;
    // The flag has to be down once the temporary has become the output. The path stays in the
    // slot, which lets the next line inspect it.
    EXPECT_EQ(slot.live, 0);
    EXPECT_EQ(std::string(slot.path).find(dir.path() + "/.Tolvane-out-"), 0u) << slot.path;
    // A 44-byte header and three samples of two bytes have replaced the old text.
    EXPECT_EQ(tvtest::read_file(dir.file("o.wav")).size(), 44u + 6);
    // A directory is never replaced, nor is a missing directory made.
    ASSERT_EQ(::mkdir(dir.file("d.wav").c_str(), 0755), 0);
    // Permission to overwrite does not extend to a directory, neither in the check nor in the
    // write that follows.
    EXPECT_EQ(tolvane::check_output(dir.file("d.wav"), true), "is a directory");
    EXPECT_FALSE(tolvane::write_sound_file(dir.file("d.wav"), x, 11025, true, err));
    EXPECT_EQ(tolvane::check_output(dir.file("none/o.wav"), false),
              "cannot write in " + dir.file("none") + ": No such file or directory");
    EXPECT_FALSE(tolvane::write_sound_file(dir.file("none/o.wav"), x, 11025, false, err));
    EXPECT_EQ(tvtest::list_dir(dir.path()), (std::vector<std::string>{"d.wav", "o.wav"}));
}

} // namespace
