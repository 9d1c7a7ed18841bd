// Leftovers of a killed run: a later run removes the dead run's temporary and its reservation,
// and nothing else. The leftovers are made here as a run makes them (the temporary marked and
// locked, then its descriptor closed as a killed process's would be).
#include "output/stale_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "output/output_dir.h"
#include "output/run_files.h"
#include "tests/common/test_util.h"

namespace {

// A file of the directory with `bytes` in it.
void put(const std::string& dir, const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(tvtest::write_file(dir + "/" + name, bytes));
}

struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The temporary `tmp` with some data, marked as a run's with the reservation `reserved` ("": none).
// Returns its descriptor, which holds the lock: close it for a run that is gone.
int make_run_temporary(const std::string& dir, const std::string& tmp,
                       const std::string& reserved) {
    const int fd = ::open((dir + "/" + tmp).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "partial", 7), 7);
    struct stat st {};
    if (!reserved.empty()) st = stat_of(dir + "/" + reserved);
    EXPECT_TRUE(tolvane::mark_run_file(fd, reserved.empty() ? nullptr : &st));
    return fd;
}

// Whether the file system of `dir` keeps user attributes (the clean-up needs them).
bool keeps_user_attributes(const std::string& dir) {
    const std::string probe = dir + "/.probe";
    tvtest::write_file(probe, "");
    const bool ok = ::setxattr(probe.c_str(), "user.tolvane.probe", "1", 1, 0) == 0;
    ::unlink(probe.c_str());
    return ok;
}

TEST(StaleFiles, ReservedNameOfTemporary) {
    const struct {
        const char* tmp;
        const char* reserved;
    } cases[] = {
        {".f.bin.1.part", "f.bin.1"},
        {".f.bin.part12", "f.bin"},
        {".a.part", "a"},
        {".x.part3.part", "x.part3"},
        {".x.part.part5", "x.part"},
        {".part", ""},
        {"..part", ""},
        {"f.bin.part", ""},
        {".f.bin.part1x", ""},
        {".f.bin.parts", ""},
        {".f.bin", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tolvane::reserved_name_of(c.tmp), c.reserved) << c.tmp;
}

// Run in the test's temporary directory and, where there is one, in a tmpfs directory.
class StaleFilesIn : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        const std::string base = GetParam();
        if (base.empty()) {
            dir_ = tmp_.path();
        } else {
            struct stat st {};
            if (::stat(base.c_str(), &st) != 0 || ::access(base.c_str(), W_OK) != 0)
                GTEST_SKIP() << base << " is not there";
            std::string tmpl = base + "/tolvane-stale.XXXXXX";
            std::vector<char> buf(tmpl.begin(), tmpl.end());
            buf.push_back('\0');
            ASSERT_NE(::mkdtemp(buf.data()), nullptr);
            dir_ = buf.data();
            own_ = true;
        }
        if (!keeps_user_attributes(dir_)) GTEST_SKIP() << dir_ << " keeps no user attributes";
    }
    void TearDown() override {
        if (!own_) return;
        for (const std::string& n : tvtest::list_dir(dir_)) ::unlink((dir_ + "/" + n).c_str());
        ::rmdir(dir_.c_str());
    }
    tvtest::TempDir tmp_;
    std::string dir_;
    bool own_ = false;
};

// A block file as a run writes it: marked with the run's temporary.
void put_block_file(const std::string& dir, const std::string& name, const std::string& tmp) {
    put(dir, name, "block bytes");
    const int fd = ::open((dir + "/" + name).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    tolvane::mark_block_file(fd, stat_of(dir + "/" + tmp));
    ::close(fd);
}

// The block files a killed run marked go with its temporary; those of a live run, of a run whose
// temporary became its recovered file, and the user's files named like block files stay.
TEST_P(StaleFilesIn, DeadRunsBlockFilesGoWithIt) {
    put(dir_, "d.bin", "");
    const int dead = make_run_temporary(dir_, ".d.bin.part", "d.bin");
    put_block_file(dir_, "d.bin000", ".d.bin.part");
    put_block_file(dir_, "d.bin002", ".d.bin.part");
    ::close(dead);
    put(dir_, "l.bin", "");
    const int live = make_run_temporary(dir_, ".l.bin.part", "l.bin");
    put_block_file(dir_, "l.bin000", ".l.bin.part");
    // A finished run: its temporary was renamed into place, its kept block file marked with it.
    put(dir_, "done.bin", "the file");
    put_block_file(dir_, "done.bin001", "done.bin");
    put(dir_, "d.bin001", "user's");

    const tolvane::OutputDir dir(dir_);
    EXPECT_EQ(tolvane::remove_stale_files(dir), 4);
    EXPECT_EQ(tvtest::list_dir(dir_),
              (std::vector<std::string>{".l.bin.part", "d.bin001", "done.bin", "done.bin001",
                                        "l.bin", "l.bin000"}));
    EXPECT_EQ(tvtest::read_file(dir_ + "/d.bin001"), "user's");
    ::close(live);
}

TEST_P(StaleFilesIn, DeadRunsFilesGoEverythingElseStays) {
    // Dead runs: one with a reservation, one that replaced an existing file (no reservation).
    put(dir_, "f.bin.1", "");
    ::close(make_run_temporary(dir_, ".f.bin.1.part", "f.bin.1"));
    put(dir_, "g.bin", "user's g");
    ::close(make_run_temporary(dir_, ".g.bin.part", ""));
    // A live run: its temporary and reservation stay.
    put(dir_, "live.bin", "");
    const int live = make_run_temporary(dir_, ".live.bin.part", "live.bin");
    // A dead run whose reservation was replaced by a user's empty file (another inode), and one
    // whose reservation has bytes now: the temporaries go, the user's files stay.
    put(dir_, "moved.bin", "");
    ::close(make_run_temporary(dir_, ".moved.bin.part", "moved.bin"));
    // The old inode stays alive under another name, so the new empty file cannot reuse its number.
    ASSERT_EQ(::rename((dir_ + "/moved.bin").c_str(), (dir_ + "/keep").c_str()), 0);
    put(dir_, "moved.bin", "");
    ASSERT_NE(stat_of(dir_ + "/moved.bin").st_ino, stat_of(dir_ + "/keep").st_ino);
    put(dir_, "grown.bin", "");
    ::close(make_run_temporary(dir_, ".grown.bin.part", "grown.bin"));
    put(dir_, "grown.bin", "now the user's");
    // The user's own: an empty file named like a reservation with no temporary, and a hidden
    // ".part" file without the record, with an empty file beside it.
    put(dir_, "h.bin.1", "");
    put(dir_, ".notes.part", "user's notes");
    put(dir_, "notes", "");

    const tolvane::OutputDir dir(dir_);
    EXPECT_EQ(tolvane::remove_stale_files(dir), 5);
    EXPECT_EQ(tvtest::list_dir(dir_),
              (std::vector<std::string>{".live.bin.part", ".notes.part", "g.bin", "grown.bin",
                                        "h.bin.1", "keep", "live.bin", "moved.bin", "notes"}));
    EXPECT_EQ(tvtest::read_file(dir_ + "/g.bin"), "user's g");
    EXPECT_EQ(tvtest::read_file(dir_ + "/grown.bin"), "now the user's");
    EXPECT_EQ(tvtest::read_file(dir_ + "/.notes.part"), "user's notes");
    // Once the live run is gone too, a later run removes its files.
    ::close(live);
    EXPECT_EQ(tolvane::remove_stale_files(dir), 2);
    EXPECT_FALSE(tvtest::file_exists(dir_ + "/live.bin"));
    EXPECT_FALSE(tvtest::file_exists(dir_ + "/.live.bin.part"));
}

TEST_P(StaleFilesIn, TemporaryPutInPlaceIsNoLeftover) {
    // A run that finished: the record is taken off its temporary before it becomes the file,
    // so a later run leaves a temporary that lost its lock but kept its name alone.
    put(dir_, "done.bin", "");
    const int fd = make_run_temporary(dir_, ".done.bin.part", "done.bin");
    tolvane::unmark_run_file(fd);
    ::close(fd);
    EXPECT_EQ(tolvane::remove_stale_files(tolvane::OutputDir(dir_)), 0);
    EXPECT_EQ(tvtest::list_dir(dir_), (std::vector<std::string>{".done.bin.part", "done.bin"}));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, StaleFilesIn, ::testing::Values("", "/dev/shm"),
                         [](const auto& info) {
                             return std::string(info.param[0] ? "tmpfs" : "tempdir");
                         });

TEST(RunFiles, RemoveAllRemovesWhatIsListedAndNothingElse) {
    tvtest::TempDir tmp;
    for (const char* n : {"a", "b", "c", "user"}) put(tmp.path(), n, "x");
    const tolvane::OutputDir dir(tmp.path());
    tolvane::RunFiles files;
    files.add(dir.fd(), "a");
    files.add(dir.fd(), "b");
    files.add(dir.fd(), "c");
    files.forget(dir.fd(), "b");
    files.forget(dir.fd(), "never listed");
    EXPECT_EQ(files.names(), (std::vector<std::string>{"a", "c"}));
    // The file put in place is a result: neither name is listed after the rename.
    put(tmp.path(), ".d.part", "d");
    files.add(dir.fd(), ".d.part");
    files.add(dir.fd(), "d");
    EXPECT_EQ(files.rename_result(dir.fd(), ".d.part", "d"), 0);
    EXPECT_EQ(files.rename_result(dir.fd(), ".gone.part", "gone"), ENOENT);
    EXPECT_EQ(files.names(), (std::vector<std::string>{"a", "c"}));
    ASSERT_TRUE(files.remove_all(std::chrono::milliseconds(100)));
    EXPECT_EQ(tvtest::list_dir(tmp.path()), (std::vector<std::string>{"b", "d", "user"}));
    EXPECT_TRUE(files.names().empty());
    // A file made after the removal is removed as soon as it is listed.
    put(tmp.path(), "late", "x");
    files.add(dir.fd(), "late");
    EXPECT_EQ(tvtest::list_dir(tmp.path()), (std::vector<std::string>{"b", "d", "user"}));
}

} // namespace
