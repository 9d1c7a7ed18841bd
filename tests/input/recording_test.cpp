// The recording held in memory: samples from memory or from a file, and reads at any position,
// header included.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "design/design.h"
#include "input/recording.h"
#include "tests/common/test_util.h"

namespace tolvane {
namespace {

constexpr int16_t kSentinel = 0x5A5A;
const std::vector<int16_t> kSamples = {1, -1, 0x7FFF, -32768, 0x1234, -2};

// Header bytes 1..44, so that every header word is distinct and shows its byte order.
std::string header_bytes() {
    std::string h(hdr_lenb, '\0');
    for (int i = 0; i < hdr_lenb; ++i) h[static_cast<size_t>(i)] = static_cast<char>(i + 1);
    return h;
}

std::string little_endian(const std::vector<int16_t>& x) {
    std::string s;
    for (int16_t v : x) {
        const auto u = static_cast<uint16_t>(v);
        s.push_back(static_cast<char>(u & 0xFF));
        s.push_back(static_cast<char>(u >> 8));
    }
    return s;
}

// Reads `path` through from_fd with the given stated size (none: the file's own size).
Recording read_file_recording(const std::string& path, std::optional<int64_t> stated = {},
                              double t_period = kDefaultTPeriod, FileId* seen = nullptr) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0) return {};
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    if (seen) {
        seen->valid = true;
        seen->dev = st.st_dev;
        seen->ino = st.st_ino;
    }
    Recording r =
        Recording::from_fd(fd, stated ? *stated : static_cast<int64_t>(st.st_size), t_period);
    ::close(fd);
    return r;
}

// A file of the 44 header bytes and the samples, plus `extra` bytes after them.
struct FileFixture {
    tvtest::TempDir dir;
    std::string path = dir.file("rec.wav");
    explicit FileFixture(const std::string& extra = "") {
        EXPECT_TRUE(tvtest::write_file(path, header_bytes() + little_endian(kSamples) + extra));
    }
};

// Header word w (0..21) of header_bytes(): bytes 2w+1 (low) and 2w+2 (high).
int16_t header_word(int w) {
    return static_cast<int16_t>((2 * w + 1) | ((2 * w + 2) << 8));
}

struct ReadCase {
    const char* label;
    int64_t first; // sample index after the header
    int64_t n;
    int64_t want; // return value
    std::vector<int16_t> values;
};

// read_samples(first, n): the count returned, the values copied and nothing written beyond them.
void check_reads(const Recording& r, const std::vector<ReadCase>& cases) {
    for (const ReadCase& c : cases) {
        std::vector<int16_t> out(static_cast<size_t>(c.n > 0 ? c.n : 0) + 2, kSentinel);
        EXPECT_EQ(r.read_samples(c.first, c.n, out.data()), c.want) << c.label;
        const size_t got = c.want > 0 ? static_cast<size_t>(c.want) : 0;
        ASSERT_EQ(c.values.size(), got) << c.label;
        for (size_t i = 0; i < out.size(); ++i) {
            const int16_t want = i < got ? c.values[i] : kSentinel;
            EXPECT_EQ(out[i], want) << c.label << " value " << i;
        }
    }
}

TEST(Recording, FromFdReadsSamplesAndHeader) {
    FileFixture f;
    FileId id;
    const Recording r = read_file_recording(f.path, {}, 1.0 / 8000.0, &id);
    EXPECT_EQ(r.nsamp(), 6);
    EXPECT_EQ(r.t_period(), 1.0 / 8000.0);
    EXPECT_EQ(r.t_step(), static_cast<float>(1.0 / 8000.0));
    EXPECT_TRUE(r.id().valid);
    EXPECT_EQ(r.id().dev, id.dev);
    EXPECT_EQ(r.id().ino, id.ino);

    std::vector<int16_t> header_then_two;
    for (int w = 0; w < 22; ++w) header_then_two.push_back(header_word(w));
    header_then_two.push_back(1);
    header_then_two.push_back(-1);
    check_reads(r, {
                       {"all samples", 0, 6, 6, kSamples},
                       {"first header word", -22, 1, 1, {0x0201}},
                       {"whole header into the samples", -22, 24, 24, header_then_two},
                       {"last header word", -1, 2, 2, {0x2C2B, 1}},
                       {"middle", 2, 2, 2, {0x7FFF, -32768}},
                       {"short read at the end", 4, 5, 2, {0x1234, -2}},
                       {"at the end", 6, 1, 0, {}},
                       {"far past the end", 1000, 3, 0, {}},
                       {"nothing asked", 0, 0, 0, {}},
                       {"negative count", 0, -3, 0, {}},
                       {"before the file", -23, 1, -1, {}},
                   });
}

// Byte offsets need not be aligned: a word is formed from the two bytes at the offset.
TEST(Recording, ReadAtAnyByteOffset) {
    FileFixture f;
    const Recording r = read_file_recording(f.path);
    struct Case {
        int64_t offset, n, want;
        std::vector<int16_t> values;
    };
    const Case cases[] = {
        {0, 1, 1, {0x0201}},
        {1, 1, 1, {0x0302}},
        {43, 1, 1, {static_cast<int16_t>(0x012C)}}, // last header byte, low byte of sample 0
        {45, 2, 2, {static_cast<int16_t>(0xFF00), static_cast<int16_t>(0xFFFF)}},
        {55, 1, 0, {}}, // one byte left
        {56, 1, 0, {}},
        {-1, 1, -1, {}},
        {-100, 4, -1, {}},
    };
    for (const Case& c : cases) {
        std::vector<int16_t> out(static_cast<size_t>(c.n) + 1, kSentinel);
        EXPECT_EQ(r.read_at(c.offset, c.n, out.data()), c.want) << c.offset;
        const size_t got = c.want > 0 ? static_cast<size_t>(c.want) : 0;
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(out[i], i < got ? c.values[i] : kSentinel) << c.offset << " value " << i;
    }
}

// An odd byte after the last sample is no sample: it neither counts nor reads.
TEST(Recording, OddTrailingByteIgnored) {
    FileFixture f("\x77");
    const Recording r = read_file_recording(f.path);
    EXPECT_EQ(r.nsamp(), 6);
    check_reads(r, {
                       {"all and more", 0, 7, 6, kSamples},
                       {"last sample", 5, 2, 1, {-2}},
                       {"the odd byte", 6, 1, 0, {}},
                   });
}

// The stated size sets the number of samples; the file's actual contents decide what reads.
TEST(Recording, StatedSizeAgainstActualFile) {
    FileFixture f;
    {
        // The file is shorter than stated (it shrank after its stat): missing samples are absent.
        const Recording r = read_file_recording(f.path, hdr_lenb + 2 * 10);
        EXPECT_EQ(r.nsamp(), 10);
        check_reads(r, {
                           {"short: all there is", 0, 10, 6, kSamples},
                           {"short: past the contents", 6, 4, 0, {}},
                           {"short: header still reads", -22, 1, 1, {0x0201}},
                       });
    }
    {
        // Stated shorter than the file: only the stated bytes are held.
        const Recording r = read_file_recording(f.path, hdr_lenb + 2 * 3 + 1);
        EXPECT_EQ(r.nsamp(), 3);
        check_reads(r, {
                           {"cut: up to the stated size", 0, 6, 3, {1, -1, 0x7FFF}},
                       });
    }
    struct SizeCase {
        int64_t stated, nsamp;
    };
    for (const SizeCase& c :
         {SizeCase{0, 0}, SizeCase{-5, 0}, SizeCase{hdr_lenb - 1, 0}, SizeCase{hdr_lenb, 0},
          SizeCase{hdr_lenb + 1, 0}, SizeCase{hdr_lenb + 2, 1}}) {
        const Recording r = read_file_recording(f.path, c.stated);
        EXPECT_EQ(r.nsamp(), c.nsamp) << c.stated;
    }
    {
        // Stated longer than a file that ends on an odd byte: the complete words read, and the
        // odd byte leaves the word after them untouched.
        FileFixture odd("\x77");
        const Recording r = read_file_recording(odd.path, hdr_lenb + 2 * 10);
        check_reads(r, {
                           {"odd end: all there is", 0, 10, 6, kSamples},
                           {"odd end: last word", 5, 3, 1, {-2}},
                           {"odd end: the odd byte", 6, 2, 0, {}},
                       });
    }
    // Nothing held: no read finds a sample.
    const Recording empty = read_file_recording(f.path, 0);
    int16_t out = kSentinel;
    EXPECT_EQ(empty.read_samples(-22, 1, &out), 0);
    EXPECT_EQ(empty.read_samples(0, 1, &out), 0);
    EXPECT_EQ(out, kSentinel);
}

TEST(Recording, FromSamplesHasZeroHeader) {
    const Recording r = Recording::from_samples(kSamples.data(), 6, kDefaultTPeriod);
    EXPECT_EQ(r.nsamp(), 6);
    EXPECT_EQ(r.t_period(), kDefaultTPeriod);
    EXPECT_EQ(r.t_step(), static_cast<float>(kDefaultTPeriod));
    EXPECT_FALSE(r.id().valid);
    check_reads(r, {
                       {"all samples", 0, 6, 6, kSamples},
                       {"header is zero", -22, 23, 23,
                        [] {
                            std::vector<int16_t> v(22, 0);
                            v.push_back(1);
                            return v;
                        }()},
                       {"short read", 3, 10, 3, {-32768, 0x1234, -2}},
                       {"past the end", 6, 1, 0, {}},
                       {"before the header", -23, 1, -1, {}},
                   });

    const Recording none = Recording::from_samples(kSamples.data(), -4, kDefaultTPeriod);
    EXPECT_EQ(none.nsamp(), 0);
    int16_t out = kSentinel;
    EXPECT_EQ(none.read_samples(0, 1, &out), 0);
    EXPECT_EQ(out, kSentinel);
}

// A file with a zero header reads exactly as the same samples given from memory, in short reads
// and in reads longer than the file reader's buffer.
TEST(Recording, FileAndMemoryAgree) {
    std::vector<int16_t> x(30001);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<int16_t>(static_cast<uint16_t>(i * 40503u + 17u));
    tvtest::TempDir dir;
    const std::string path = dir.file("zero.wav");
    ASSERT_TRUE(tvtest::write_file(path, std::string(hdr_lenb, '\0') + little_endian(x)));
    const Recording a = read_file_recording(path);
    const Recording b =
        Recording::from_samples(x.data(), static_cast<int64_t>(x.size()), kDefaultTPeriod);
    ASSERT_EQ(a.nsamp(), b.nsamp());
    for (int64_t first : {-22, -7, 0, 1, 1000, 2990, 3001, 29990, 30001}) {
        std::vector<int16_t> oa(40, kSentinel), ob(40, kSentinel);
        EXPECT_EQ(a.read_samples(first, 40, oa.data()), b.read_samples(first, 40, ob.data()))
            << first;
        EXPECT_EQ(oa, ob) << first;
    }
    for (int64_t first : {-22, 0, 4097, 25000}) {
        std::vector<int16_t> oa(30100, kSentinel);
        const int64_t want = 30001 - first < 30100 ? 30001 - first : 30100;
        EXPECT_EQ(a.read_samples(first, 30100, oa.data()), want) << first;
        for (int64_t i = 0; i < 30100; ++i) {
            const int64_t k = first + i;
            const int16_t v = i >= want ? kSentinel : k < 0 ? 0 : x[static_cast<size_t>(k)];
            ASSERT_EQ(oa[static_cast<size_t>(i)], v) << first << " value " << i;
        }
    }
}

// A recording read from its file keeps its own descriptor: it reads after the caller closed
// theirs, and sees the file as it is now. A section of it is a copy in memory, which still reads
// after the file lost its contents.
TEST(Recording, FileRecordingReadsTheFileAndItsSectionIsACopy) {
    FileFixture f;
    const Recording r = read_file_recording(f.path); // (its descriptor closed there)
    const Recording s = r.section(2, 3);
    const Recording copy = r; // shares the file
    check_reads(copy, {{"copy reads the file", 1, 2, 2, {-1, 0x7FFF}}});
    ASSERT_EQ(::truncate(f.path.c_str(), 0), 0);
    const std::vector<ReadCase> after = {
        {"section samples", 0, 4, 3, {0x7FFF, -32768, 0x1234}},
        {"section header", -22, 1, 1, {0x0201}},
    };
    check_reads(s, after);
    check_reads(r, {{"the emptied file", 0, 6, 0, {}}, {"its header", -22, 1, 0, {}}});
    EXPECT_EQ(r.nsamp(), 6);
    EXPECT_EQ(s.nsamp(), 3);
}

// A released recording keeps what describes it, and every read finds no samples.
TEST(Recording, ReleasedSamplesReadAsAbsent) {
    Recording r = Recording::from_samples(kSamples.data(), 6, kDefaultTPeriod);
    r.set_id(FileId{true, 7, 9});
    r.release_samples();
    EXPECT_EQ(r.nsamp(), 6);
    EXPECT_EQ(r.t_period(), kDefaultTPeriod);
    EXPECT_TRUE(r.id().valid && r.id().dev == 7 && r.id().ino == 9);
    for (int64_t first : {-22, 0, 5}) {
        int16_t out = kSentinel;
        EXPECT_EQ(r.read_samples(first, 1, &out), 0) << first;
        EXPECT_EQ(out, kSentinel) << first;
    }
}

// A section reads as a recording of just those samples, clipped to the recording; its header
// and identity are the whole recording's.
TEST(Recording, SectionIsARecordingOfItsOwn) {
    Recording r = Recording::from_samples(kSamples.data(), 6, kDefaultTPeriod);
    r.set_id(FileId{true, 7, 9});
    struct Case {
        int64_t first, n;
        std::vector<int16_t> want;
    };
    const Case cases[] = {
        {2, 3, {kSamples[2], kSamples[3], kSamples[4]}},
        {4, 10, {kSamples[4], kSamples[5]}},
        {-2, 3, {kSamples[0]}},
        {6, 2, {}},
        {9, 2, {}},
        {1, -1, {}},
    };
    for (const Case& c : cases) {
        const Recording s = r.section(c.first, c.n);
        EXPECT_EQ(s.nsamp(), static_cast<int64_t>(c.want.size())) << c.first << " " << c.n;
        EXPECT_EQ(s.t_period(), kDefaultTPeriod);
        EXPECT_TRUE(s.id().valid && s.id().dev == 7 && s.id().ino == 9);
        std::vector<int16_t> got(c.want.size() + 1, kSentinel);
        EXPECT_EQ(s.read_samples(0, static_cast<int64_t>(got.size()), got.data()),
                  static_cast<int64_t>(c.want.size()));
        got.pop_back();
        EXPECT_EQ(got, c.want) << c.first << " " << c.n;
        int16_t h = kSentinel;
        EXPECT_EQ(s.read_samples(-22, 1, &h), 1);
        EXPECT_EQ(h, 0); // the header, not a sample before the section
    }
}

// A file cut short after it was opened: the reads past the cut find nothing, and the watch
// says where they first fell short (the smallest such place, whatever the order of the reads).
TEST(Recording, ReadsOfAFileCutShortAreWatched) {
    FileFixture f;
    const Recording r = read_file_recording(f.path);
    const Recording::ReadWatch watch = r.read_watch();
    std::vector<int16_t> out(8, kSentinel);
    ASSERT_EQ(r.read_samples(0, 6, out.data()), 6);
    EXPECT_FALSE(watch.shortfall());
    // Cut inside sample 3: samples 0-2 stay whole, and the byte of sample 3 left is no sample.
    ASSERT_EQ(::truncate(f.path.c_str(), hdr_lenb + 7), 0);
    const struct {
        const char* label;
        int64_t first, n, want, short_at;
    } cases[] = {
        {"before the cut", 0, 3, 3, -1},
        {"across the cut", 4, 2, 0, hdr_lenb + 8},
        {"into the cut", 1, 5, 2, hdr_lenb + 7},
        {"past it again, later", 5, 1, 0, hdr_lenb + 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(r.read_samples(c.first, c.n, out.data()), c.want) << c.label;
        const auto s = watch.shortfall();
        ASSERT_EQ(s.has_value(), c.short_at >= 0) << c.label;
        if (s) {
            EXPECT_EQ(s->offset, c.short_at) << c.label;
            EXPECT_EQ(s->err, 0) << c.label;
        }
    }
    // A copy of the recording is watched alike; the watch outlives both.
    const Recording copy = r;
    EXPECT_EQ(copy.read_watch().shortfall()->offset, hdr_lenb + 7);
}

TEST(Recording, RecordingInMemoryIsNeverShort) {
    const Recording r = Recording::from_samples(kSamples.data(), 6, kDefaultTPeriod);
    std::vector<int16_t> out(10, kSentinel);
    EXPECT_EQ(r.read_samples(2, 10, out.data()), 4);
    EXPECT_FALSE(r.read_watch().shortfall());
}

} // namespace
} // namespace tolvane
