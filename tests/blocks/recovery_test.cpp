// File recovery from the blocks' data symbols: the in-band header, body blocks, the output and
// block files in the output directory, the summary and the run's status.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "blocks/blocks.h"
#include "blocks/blocks_internal.h"
#include "output/output_dir.h"
#include "tests/blocks/blocks_test_util.h"
#include "tests/common/test_util.h"

using namespace tolvane;
using blktest::FilePtr;

namespace {

constexpr int kData = 92; // data symbols per block in the most protected mode
const std::string kDef = "Tolvane-decode-default.out";

using Syms = std::vector<uint16_t>;

Syms text(const std::string& s) {
    Syms v;
    for (unsigned char c : s) v.push_back(c);
    return v;
}
Syms operator+(Syms a, const Syms& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Syms pad(Syms v, int n = kData) {
    v.resize(static_cast<size_t>(n), 0);
    return v;
}
// Header block: Start of Header, name length, file length, name symbols, Start of Data, body.
Syms header(const Syms& name, int nlen, int flen, const Syms& body) {
    Syms v = {256, static_cast<uint16_t>(nlen), static_cast<uint16_t>(flen & 255),
              static_cast<uint16_t>(flen >> 8)};
    return pad(v + name + Syms{257} + body);
}
std::string bytes_of(const Syms& s, size_t from, size_t to) {
    std::string r;
    for (size_t i = from; i < to && i < s.size(); ++i) r.push_back(static_cast<char>(s[i]));
    return r;
}
// A body of n bytes 'a'.. cycling, different per block.
Syms body_bytes(int n, int salt) {
    Syms v;
    for (int i = 0; i < n; ++i) v.push_back(static_cast<uint16_t>('A' + (i + 7 * salt) % 26));
    return v;
}

struct Blk {
    Syms data;
    char flag; // the decoder's verdict: '+' accepted, '-' not
};

struct RunOut {
    int stopped = -1; // block at which the loop stopped
    bool open_failed = false;
    int status_before = 0; // status before the summary
    int status = 0;        // after the summary
    int nbad = 0;
    std::string summary;
    std::string flags;    // block_flag of every block handled
    std::string messages; // everything said on the message sink
};

// The block loop's file handling over prepared blocks in `dir`, as the stage runs it.
RunOut run_blocks_in(const OutputDir& dir, Recovery& rc, const std::vector<Blk>& blocks, int nblk) {
    RunOut o;
    blktest::Captured cap;
    BlockRun run(cap.rep, dir);
    for (size_t b = 0; b < blocks.size(); ++b) {
        run.block_flag = blocks[b].flag;
        const int r =
            recover_block(run, rc, blocks[b].data.data(), static_cast<int>(blocks[b].data.size()),
                          static_cast<int32_t>(b), nblk);
        if (r < 0) {
            o.open_failed = true;
            o.status = run.status;
            o.nbad = run.nbad;
            return o;
        }
        o.flags.push_back(run.block_flag);
        o.stopped = static_cast<int>(b);
        if (r == 1) break;
    }
    o.status_before = run.status;
    const size_t before = cap.report.text().size();
    summarise_recovery(run, rc, nblk, o.stopped);
    o.summary = cap.report.text().substr(before);
    o.status = run.status;
    o.nbad = run.nbad;
    o.messages = cap.messages.text();
    return o;
}

std::string summary_text(const std::string& name, int bad, int total) {
    char buf[200];
    std::snprintf(
        buf, sizeof buf,
        "\nDecoded result is file: %s\n\n%3d bad blocks detected, out of %3d total blocks.\n",
        name.c_str(), bad, total);
    return buf;
}

struct RecoveryCase {
    const char* what;
    std::vector<Blk> blocks;
    int nblk;
    std::string out_name;
    std::string content;
    std::vector<std::string> files; // the output directory afterwards
    int status;
    int nbad;
    int stopped;
    std::string flags;
};

std::vector<RecoveryCase> recovery_cases() {
    std::vector<RecoveryCase> cs;
    const Syms abcde = text("abcde");
    {
        const Syms b0 = header(abcde, 5, 3, text("xyz"));
        cs.push_back({"abcde, length 3, complete in block 0",
                      {{b0, '+'}},
                      1,
                      "abcde",
                      "xyz",
                      {"abcde"},
                      0,
                      0,
                      0,
                      "+"});
        cs.push_back({"complete in block 0 of 3: no status 27",
                      {{b0, '+'}, {pad({}), '+'}, {pad({}), '+'}},
                      3,
                      "abcde",
                      "xyz",
                      {"abcde"},
                      0,
                      0,
                      0,
                      "+"});
    }
    {
        // Rejected header: default name, Start of Data found at 30, later blocks whole up to 258.
        Syms b0 = pad(Syms{256, 5, 0, 1} + abcde + Syms{300, 301});
        b0[30] = 257;
        for (int i = 31; i < kData; ++i)
            b0[static_cast<size_t>(i)] = static_cast<uint16_t>('a' + i % 26);
        const Syms b1 = pad(text("hello") + Syms{258} + text("zz"));
        cs.push_back({"rejected header block",
                      {{b0, '-'}, {b1, '+'}},
                      2,
                      kDef,
                      bytes_of(b0, 31, kData) + "hello",
                      {kDef, kDef + "001"},
                      0,
                      1,
                      1,
                      "-+"});
        // Start of Data searched in 4..83 only: a 257 at 85 is too late.
        Syms c0 = pad(Syms{256, 5, 0, 1} + abcde);
        c0[85] = 257;
        for (int i = 86; i < kData; ++i) c0[static_cast<size_t>(i)] = 'q';
        cs.push_back({"no Start of Data within 4..83",
                      {{c0, '-'}},
                      1,
                      kDef,
                      std::string(1, '\0') + "qqqqqq",
                      {kDef},
                      25,
                      1,
                      0,
                      "*"});
        // Without a trusted header the blocks running out leave the last recorded status.
        cs.push_back({"blocks run out without a trusted header",
                      {{b0, '-'}, {pad(text("abc")), '+'}},
                      2,
                      kDef,
                      bytes_of(b0, 31, kData) + bytes_of(pad(text("abc")), 0, kData),
                      {kDef, kDef + "001"},
                      0,
                      1,
                      1,
                      "-+"});
    }
    {
        Syms b0 = pad(Syms{256, 81, 3, 0} + abcde + Syms{257} + text("xyz"));
        cs.push_back({"name length 81", {{b0, '+'}}, 1, kDef, "xyz", {kDef}, 0, 1, 0, "*"});
        Syms z0 = pad(Syms{256, 0, 3, 0, 257} + text("xyz"));
        cs.push_back({"name length 0", {{z0, '+'}}, 1, kDef, "xyz", {kDef}, 0, 1, 0, "*"});
        Syms s0 = pad(Syms{255, 5, 3, 0} + abcde + Syms{257} + text("xyz"));
        cs.push_back({"no Start of Header", {{s0, '+'}}, 1, kDef, "xyz", {kDef}, 0, 1, 0, "*"});
        Syms l0 = pad(Syms{256, 5, 255, 256} + abcde + Syms{257} + text("xyz"));
        cs.push_back({"file length above 65535",
                      {{l0, '+'}},
                      1,
                      kDef,
                      bytes_of(l0, 10, kData),
                      {kDef},
                      22,
                      1,
                      0,
                      "*"});
    }
    const int first = kData - 10; // body bytes of a header block with a five-letter name
    {
        const Syms b0 = header(abcde, 5, first + 5, body_bytes(first, 0));
        const Syms b1 = pad(Syms{'a', 'b', 300, 'd', 'e'});
        cs.push_back({"body symbol above 255",
                      {{b0, '+'}, {b1, '+'}},
                      2,
                      "abcde",
                      bytes_of(b0, 10, kData) + std::string("ab\0de", 5),
                      {"abcde", "abcde000"},
                      0,
                      1,
                      1,
                      "+*"});
    }
    cs.push_back({"length 0",
                  {{header(abcde, 5, 0, text("xyz")), '+'}},
                  1,
                  "abcde",
                  "",
                  {"abcde"},
                  0,
                  0,
                  0,
                  "+"});
    {
        const int flen = first + kData + 10;
        const Syms b0 = header(abcde, 5, flen, body_bytes(first, 0));
        const Syms b1 = body_bytes(kData, 1);
        const Syms b2 = pad(body_bytes(10, 2) + Syms{300, 301});
        const std::string all =
            bytes_of(b0, 10, kData) + bytes_of(b1, 0, kData) + bytes_of(b2, 0, 10);
        cs.push_back({"all blocks good",
                      {{b0, '+'}, {b1, '+'}, {b2, '+'}},
                      3,
                      "abcde",
                      all,
                      {"abcde"},
                      0,
                      0,
                      2,
                      "+++"});
        cs.push_back({"one bad block keeps the good blocks' files",
                      {{b0, '+'}, {b1, '-'}, {b2, '+'}},
                      3,
                      "abcde",
                      all,
                      {"abcde", "abcde000", "abcde002"},
                      0,
                      1,
                      2,
                      "+-+"});
    }
    {
        const int flen = first + 2 * kData + 10;
        const Syms b0 = header(abcde, 5, flen, body_bytes(first, 0));
        std::vector<Blk> bl = {{b0, '+'},
                               {body_bytes(kData, 1), '+'},
                               {body_bytes(kData, 2), '+'},
                               {pad(body_bytes(10, 3)), '+'}};
        std::string all = bytes_of(b0, 10, kData) + bytes_of(bl[1].data, 0, kData) +
                          bytes_of(bl[2].data, 0, kData) + bytes_of(bl[3].data, 0, 10);
        for (int b = 4; b < 10; ++b) bl.push_back({body_bytes(kData, b), '+'});
        cs.push_back(
            {"complete in block 3 of 10", bl, 10, "abcde", all, {"abcde"}, 27, 0, 3, "++++"});
    }
    {
        const Syms b0 = header(abcde, 5, 1000, body_bytes(first, 0));
        const Syms b1 = body_bytes(kData, 1);
        cs.push_back({"blocks run out before a trusted length",
                      {{b0, '+'}, {b1, '+'}},
                      2,
                      "abcde",
                      bytes_of(b0, 10, kData) + bytes_of(b1, 0, kData),
                      {"abcde"},
                      16,
                      0,
                      1,
                      "++"});
    }
    return cs;
}

// An empty output directory "work" inside a temporary directory.
struct InTempDir : ::testing::Test {
    tvtest::TempDir outer;
    std::string work = outer.file("work");
    std::unique_ptr<OutputDir> dir;
    void SetUp() override { fresh_work(); }
    // Makes "work" anew, empty, and opens it as the output directory.
    void fresh_work() {
        dir.reset();
        std::filesystem::remove_all(work);
        ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
        dir = std::make_unique<OutputDir>(work);
        ASSERT_TRUE(dir->valid());
    }
    // Path of `name` in the output directory.
    std::string in(const std::string& name) const { return work + "/" + name; }
    RunOut run_blocks(Recovery& rc, const std::vector<Blk>& blocks, int nblk) const {
        return run_blocks_in(*dir, rc, blocks, nblk);
    }
};

using FileRecovery = InTempDir;

TEST_F(FileRecovery, CaseTable) {
    for (const RecoveryCase& c : recovery_cases()) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(fresh_work());
        Recovery rc;
        const RunOut o = run_blocks(rc, c.blocks, c.nblk);
        ASSERT_FALSE(o.open_failed);
        EXPECT_EQ(rc.out_name, c.out_name);
        EXPECT_EQ(tvtest::read_file(in(c.out_name)), c.content);
        EXPECT_EQ(tvtest::list_dir(work), c.files);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.nbad, c.nbad);
        EXPECT_EQ(o.stopped, c.stopped);
        EXPECT_EQ(o.flags, c.flags);
        EXPECT_EQ(o.summary, summary_text(c.out_name, c.nbad, c.nblk));
        EXPECT_EQ(tvtest::list_dir(outer.path()), std::vector<std::string>{"work"});
    }
}

TEST_F(FileRecovery, StatusesRecordedWhileTheBlocksAreHandled) {
    Recovery rc;
    RunOut o = run_blocks(rc, {{pad(Syms{256, 81, 3, 0, 257} + text("xyz")), '+'}}, 1);
    EXPECT_EQ(o.status_before, 20);
    EXPECT_EQ(o.status, 0); // cleared: the file became complete in the last block

    Recovery rc2;
    o = run_blocks(rc2, {{header(text("q"), 1, 3, Syms{'a', 600, 'c'}), '+'}}, 1);
    EXPECT_EQ(o.status_before, 25);
    EXPECT_EQ(tvtest::read_file(in("q")), std::string("a\0c", 3));
}

TEST_F(FileRecovery, BlockFileOfLengthZeroAndItsRemoval) {
    Recovery rc;
    blktest::Captured cap;
    BlockRun run(cap.rep, *dir);
    run.block_flag = '+';
    const Syms b0 = header(text("abcde"), 5, 0, {});
    ASSERT_EQ(recover_block(run, rc, b0.data(), kData, 0, 1), 1);
    // Until the summary the data sit in a hidden temporary file; the name is reserved empty.
    EXPECT_EQ(tvtest::list_dir(work),
              (std::vector<std::string>{".abcde.part", "abcde", "abcde000"}));
    EXPECT_EQ(tvtest::read_file(in("abcde")), "");
    EXPECT_EQ(tvtest::read_file(in("abcde000")), "");
    summarise_recovery(run, rc, 1, 0);
    EXPECT_EQ(tvtest::list_dir(work), std::vector<std::string>{"abcde"});
}

// Received names that reach outside the output directory, hide a file, or hold control bytes.
TEST_F(FileRecovery, HostileNamesStayInTheOutputDirectory) {
    const std::string probe = "/tmp/tolvane-blocks-probe-" + std::to_string(::getpid());
    struct Case {
        Syms name;
        std::string want;
        int nbad;
    };
    const Case cases[] = {
        {text("../x"), "_._x", 0},
        {text(probe), "_tmp_tolvane-blocks-probe-" + std::to_string(::getpid()), 0},
        {text(".bashrc"), "_bashrc", 0},
        {text("a/b"), "a_b", 0},
        {text("a\\b"), "a_b", 0},
        {Syms{'a', 0, 'b'}, "a_b", 0},
        {Syms{'a', 10, 27, 127, 'b'}, "a___b", 0},
        {text("."), "_", 0},
        {text(".."), "_.", 0},
        // A name with an illegal symbol comes from a bad block: not the sent one.
        {Syms{'a', 300, 'b'}, kDef, 1},
        // Bytes that are not UTF-8 are not kept as such (the summary names the file exactly).
        {Syms{0xe9, 'x'}, "_x", 0},
        {Syms{'c', 0xc3, 0xa9}, "c\xc3\xa9", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        ASSERT_NO_FATAL_FAILURE(fresh_work());
        Recovery rc;
        const int n = static_cast<int>(c.name.size());
        const RunOut o = run_blocks(rc, {{header(c.name, n, 2, text("ok")), '+'}}, 1);
        ASSERT_FALSE(o.open_failed);
        EXPECT_EQ(rc.out_name, c.want);
        EXPECT_EQ(tvtest::read_file(in(c.want)), "ok");
        EXPECT_EQ(o.nbad, c.nbad);
        EXPECT_EQ(tvtest::list_dir(work), std::vector<std::string>{c.want});
        EXPECT_EQ(tvtest::list_dir(outer.path()), std::vector<std::string>{"work"});
        EXPECT_FALSE(tvtest::file_exists(probe));
        EXPECT_EQ(o.summary, summary_text(c.want, c.nbad, 1));
    }
}

TEST(SafeFileName, Rules) {
    EXPECT_EQ(safe_file_name(""), "Tolvane-decode-default.out");
    EXPECT_EQ(safe_file_name("report.txt"), "report.txt");
    EXPECT_EQ(safe_file_name(".x.y"), "_x.y");
    EXPECT_EQ(safe_file_name(std::string("\0\x1f/\\\x7f~", 6)), "_____~");
    // UTF-8 stays; any byte that is not part of a well-formed sequence becomes "_" on its own.
    const std::pair<const char*, const char*> utf8[] = {
        {"\xe2\x82\xac"
         "1",
         "\xe2\x82\xac"
         "1"},                                    // a three-byte sequence
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}, // a four-byte sequence
        {"\xc0\x80"
         "a",
         "__a"},                      // overlong
        {"\xed\xa0\x80", "___"},      // a surrogate
        {"\xe2\x82", "__"},           // cut short
        {"a\xff\xfe", "a__"},         // never in UTF-8
        {"\xf4\x90\x80\x80", "____"}, // beyond U+10FFFF
    };
    for (const auto& [in, want] : utf8) EXPECT_EQ(safe_file_name(in), want) << in;
}

TEST_F(FileRecovery, NameEndedAtOnceUsesTheDefaultName) {
    Recovery rc;
    const RunOut o = run_blocks(rc, {{pad(Syms{256, 5, 2, 0, 257} + text("ok")), '+'}}, 1);
    EXPECT_EQ(rc.out_name, kDef);
    EXPECT_EQ(tvtest::read_file(in(kDef)), "ok");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.nbad, 0);
}

TEST_F(FileRecovery, SymbolicLinkInTheWayIsNotFollowed) {
    const std::string target = outer.file("target");
    ASSERT_TRUE(tvtest::write_file(target, "keep"));
    ASSERT_EQ(::symlink(target.c_str(), in("abcde").c_str()), 0);
    Recovery rc;
    const RunOut o = run_blocks(rc, {{header(text("abcde"), 5, 2, text("ok")), '+'}}, 1);
    EXPECT_TRUE(o.open_failed);
    EXPECT_EQ(o.status, 8);
    EXPECT_EQ(tvtest::read_file(target), "keep");

    // A link where a block file goes: that file is not written (status 28), the link survives.
    ASSERT_NO_FATAL_FAILURE(fresh_work());
    ASSERT_EQ(::symlink(target.c_str(), in("abcde000").c_str()), 0);
    Recovery rc2;
    const RunOut o2 = run_blocks(rc2, {{header(text("abcde"), 5, 2, text("ok")), '+'}}, 1);
    EXPECT_FALSE(o2.open_failed);
    EXPECT_EQ(o2.status_before, 28);
    // Said once at the end, with the blocks it cost, the file and the reason.
    EXPECT_EQ(o2.messages, "error trying to save decoded block in separate file (1 block)\n"
                           "abcde000: File exists\n");
    EXPECT_EQ(tvtest::read_file(in("abcde")), "ok");
    EXPECT_EQ(tvtest::read_file(target), "keep");
    EXPECT_EQ(tvtest::list_dir(work), (std::vector<std::string>{"abcde", "abcde000"}));
}

TEST_F(FileRecovery, ExistingRegularFileKeepsItsBytes) {
    ASSERT_TRUE(tvtest::write_file(in("abcde"), "a much longer old content"));
    for (const char* next : {"abcde.1", "abcde.2"}) {
        Recovery rc;
        const RunOut o = run_blocks(rc, {{header(text("abcde"), 5, 2, text("ok")), '+'}}, 1);
        EXPECT_EQ(rc.out_name, next);
        EXPECT_EQ(o.summary, summary_text(next, 0, 1));
        EXPECT_EQ(tvtest::read_file(in(next)), "ok");
    }
    EXPECT_EQ(tvtest::read_file(in("abcde")), "a much longer old content");
    EXPECT_EQ(tvtest::list_dir(work), (std::vector<std::string>{"abcde", "abcde.1", "abcde.2"}));

    // Overwrite: the existing file is replaced (no other file appears).
    Recovery rc;
    rc.overwrite = true;
    run_blocks(rc, {{header(text("abcde"), 5, 2, text("ok")), '+'}}, 1);
    EXPECT_EQ(rc.out_name, "abcde");
    EXPECT_EQ(tvtest::read_file(in("abcde")), "ok");
    EXPECT_EQ(tvtest::list_dir(work), (std::vector<std::string>{"abcde", "abcde.1", "abcde.2"}));
}

TEST_F(FileRecovery, DiscardRemovesEverythingTheRunMade) {
    ASSERT_TRUE(tvtest::write_file(in("abcde"), "old"));
    Recovery rc;
    blktest::Captured cap;
    BlockRun run(cap.rep, *dir);
    run.block_flag = '+';
    const int first = kData - 10;
    const Syms b0 = header(text("abcde"), 5, first + 3, body_bytes(first, 0));
    ASSERT_EQ(recover_block(run, rc, b0.data(), kData, 0, 3), 0);
    EXPECT_EQ(tvtest::list_dir(work),
              (std::vector<std::string>{".abcde.1.part", "abcde", "abcde.1", "abcde.1000"}));
    discard_recovery(*dir, rc);
    EXPECT_EQ(tvtest::list_dir(work), std::vector<std::string>{"abcde"});
    EXPECT_EQ(tvtest::read_file(in("abcde")), "old");
}

TEST_F(FileRecovery, ForeignBlockLikeFilesSurvive) {
    ASSERT_TRUE(tvtest::write_file(in("abcde005"), "foreign"));
    ASSERT_TRUE(tvtest::write_file(in("abcde001"), "old run"));
    const int first = kData - 10;
    const Syms b0 = header(text("abcde"), 5, first + 3, body_bytes(first, 0));
    Recovery rc;
    rc.nblock = 10;
    const RunOut o = run_blocks(rc, {{b0, '+'}, {pad(text("xyz")), '+'}, {pad({}), '+'}}, 10);
    EXPECT_EQ(o.status, 27);
    // The name whose block files would replace them is passed over.
    EXPECT_EQ(rc.out_name, "abcde.1");
    EXPECT_EQ(tvtest::list_dir(work),
              (std::vector<std::string>{"abcde.1", "abcde001", "abcde005"}));
    EXPECT_EQ(tvtest::read_file(in("abcde005")), "foreign");
    EXPECT_EQ(tvtest::read_file(in("abcde001")), "old run");
}

// A header block that decodes but is counted bad afterwards: its bytes still go to the file,
// but its name is not trusted, so the file takes the default name.
TEST_F(FileRecovery, HeaderCountedBadLateGivesTheDefaultName) {
    Recovery rc;
    blktest::Captured cap;
    BlockRun run(cap.rep, *dir);
    run.block_flag = '+';
    run.counted_bad_late = true;
    const Syms b0 = header(text("abcde"), 5, 2, text("ok"));
    ASSERT_EQ(recover_block(run, rc, b0.data(), kData, 0, 1), 1);
    summarise_recovery(run, rc, 1, 0);
    EXPECT_EQ(rc.out_name, kDef);
    EXPECT_EQ(run.nbad, 1);
    EXPECT_EQ(tvtest::list_dir(work), std::vector<std::string>{kDef});
    EXPECT_EQ(tvtest::read_file(in(kDef)), "ok");
}

// Names another file of the run will take (a summary, a picture) are passed over, with their
// block file names, with --overwrite too.
TEST_F(FileRecovery, NamesTakenByTheRunsOtherFilesArePassedOver) {
    struct Case {
        std::vector<std::string> taken;
        bool overwrite;
        std::string want;
    };
    const Case cases[] = {
        {{"abcde"}, false, "abcde.1"},
        {{"abcde"}, true, "abcde.1"},
        {{"abcde000"}, false, "abcde.1"},
        {{"abcde", "abcde.1"}, false, "abcde.2"},
        {{"abcde0001", "abcdex00", "xabcde"}, false, "abcde"}, // not its block files' names
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        ASSERT_NO_FATAL_FAILURE(fresh_work());
        Recovery rc;
        rc.taken_names = c.taken;
        rc.overwrite = c.overwrite;
        rc.nblock = 1;
        run_blocks(rc, {{header(text("abcde"), 5, 2, text("ok")), '+'}}, 1);
        EXPECT_EQ(rc.out_name, c.want);
        EXPECT_EQ(tvtest::list_dir(work), std::vector<std::string>{c.want});
    }
}

TEST_F(FileRecovery, RecordingIsNeverOverwritten) {
    ASSERT_TRUE(tvtest::write_file(in("rec.wav"), "RIFF recording"));
    ASSERT_EQ(::link(in("rec.wav").c_str(), in("alias").c_str()), 0);
    for (const char* name : {"rec.wav", "alias"}) {
        SCOPED_TRACE(name);
        FilePtr f(std::fopen(in("rec.wav").c_str(), "rb"));
        ASSERT_TRUE(f);
        Recovery rc;
        rc.input = file_id_of(f.get());
        const std::string n = name;
        const RunOut o =
            run_blocks(rc, {{header(text(n), static_cast<int>(n.size()), 2, text("ok")), '+'}}, 1);
        ASSERT_FALSE(o.open_failed);
        EXPECT_EQ(rc.out_name, kDef);
        EXPECT_EQ(tvtest::read_file(in(kDef)), "ok");
        EXPECT_EQ(tvtest::read_file(in("rec.wav")), "RIFF recording");
        EXPECT_EQ(o.status, 0);
        ASSERT_EQ(::unlink(in(kDef).c_str()), 0);
    }
    // The recording named like a block file: that block file is not written (status 28).
    {
        FilePtr f(std::fopen(in("rec.wav").c_str(), "rb"));
        ASSERT_TRUE(f);
        ASSERT_EQ(::link(in("rec.wav").c_str(), in("rec000").c_str()), 0);
        Recovery rc;
        rc.input = file_id_of(f.get());
        const RunOut o = run_blocks(rc, {{header(text("rec"), 3, 2, text("ok")), '+'}}, 1);
        EXPECT_EQ(o.status_before, 28);
        EXPECT_EQ(tvtest::read_file(in("rec")), "ok");
        EXPECT_EQ(tvtest::read_file(in("rec000")), "RIFF recording");
    }
    // The recording itself carries the default name: nothing can be written.
    ASSERT_EQ(::rename(in("rec.wav").c_str(), in(kDef).c_str()), 0);
    FilePtr f(std::fopen(in(kDef).c_str(), "rb"));
    ASSERT_TRUE(f);
    Recovery rc;
    rc.input = file_id_of(f.get());
    const RunOut o = run_blocks(rc, {{header(text(kDef), 26, 2, text("ok")), '+'}}, 1);
    EXPECT_TRUE(o.open_failed);
    EXPECT_EQ(o.status, 8);
    EXPECT_EQ(tvtest::read_file(in(kDef)), "RIFF recording");
}

// A recording the user may only read is recognised under its own name too: the recovered file
// goes under the default name instead of the run ending on an open failure.
TEST_F(FileRecovery, ReadOnlyRecordingUnderItsOwnNameUsesTheDefaultName) {
    ASSERT_TRUE(tvtest::write_file(in("rec.wav"), "RIFF recording"));
    ASSERT_EQ(::chmod(in("rec.wav").c_str(), 0444), 0);
    ASSERT_EQ(::chmod(work.c_str(), 0777), 0);
    const std::string rec_path = in("rec.wav");
    const OutputDir& out_dir = *dir;
    const int exit_code = blktest::run_in_child([&] {
        FilePtr f(std::fopen(rec_path.c_str(), "rb"));
        if (!f) return 98;
        // Root may write any file: act as an ordinary user, for whom the recording is read-only.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 99;
        Recovery rc;
        rc.input = file_id_of(f.get());
        blktest::Captured cap;
        BlockRun run(cap.rep, out_dir);
        run.block_flag = '+';
        const Syms b0 = header(text("rec.wav"), 7, 2, text("ok"));
        const int res = recover_block(run, rc, b0.data(), kData, 0, 1);
        if (res < 0) return 100 + run.status;
        if (rc.out_name != kDef) return 97;
        if (res != 1) return 96;
        summarise_recovery(run, rc, 1, 0);
        return run.status;
    });
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(tvtest::read_file(in(kDef)), "ok");
    EXPECT_EQ(tvtest::read_file(in("rec.wav")), "RIFF recording");
}

// A file-size limit makes the write short: status 26 stays the outcome although every block
// decoded and the file "completed" in the last block.
TEST_F(FileRecovery, ShortWriteEndsWithStatus26) {
    const OutputDir& out_dir = *dir;
    const int exit_code = blktest::run_in_child([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {};
        lim.rlim_cur = lim.rlim_max = 20;
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 99;
        Recovery rc;
        blktest::Captured cap;
        BlockRun run(cap.rep, out_dir);
        run.block_flag = '+';
        const Syms b0 = header(text("big"), 3, 50, body_bytes(50, 0));
        if (recover_block(run, rc, b0.data(), kData, 0, 1) != 1) return 98;
        summarise_recovery(run, rc, 1, 0);
        return run.status;
    });
    EXPECT_EQ(exit_code, 26);
    EXPECT_EQ(tvtest::read_file(in("big")).size(), 20u);
}

TEST_F(FileRecovery, BlockFileNames) {
    struct Case {
        unsigned b;
        std::string name;
    };
    for (const Case& c : {Case{0, "abc.txt000"}, Case{3, "abc.txt003"}, Case{45, "abc.txt045"},
                          Case{999, "abc.txt999"}, Case{1234, "abc.txt1234"},
                          Case{4000000000u, "abc.txt4000000000"}}) {
        const uint8_t data[3] = {1, 2, 3};
        EXPECT_EQ(write_code_block(*dir, data, 3, "abc.txt", c.b, FileId{}, false), 0);
        EXPECT_EQ(tvtest::read_file(in(c.name)), std::string("\1\2\3", 3)) << c.name;
    }
    ASSERT_EQ(::mkdir(in("dir007").c_str(), 0755), 0);
    const uint8_t one = 1;
    EXPECT_EQ(write_code_block(*dir, &one, 1, "dir", 7, FileId{}, false), -1);
}

TEST_F(FileRecovery, NoBlocksPrintsHeaderAndDefaultSummary) {
    const Tracks tracks;
    const std::array<std::vector<int32_t>, kNumSub> frame_pos;
    blktest::Captured cap;
    BlocksResult res;
    EXPECT_EQ(decode_blocks(tracks, frame_pos, 0, mode_decision(0), FileId{}, *dir, cap.rep, res),
              0);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(cap.report.text(), std::string(block_report_header) + summary_text(kDef, 0, 0));
    EXPECT_EQ(tvtest::list_dir(work), std::vector<std::string>{});
}

} // namespace
