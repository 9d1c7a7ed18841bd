// The output directory: names resolve inside the directory it was opened on, never in the working
// directory; the default follows the working directory of each call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "output/output_dir.h"
#include "tests/common/test_util.h"

namespace tolvane {
namespace {

using Names = std::vector<std::string>;

// Makes `dir` the working directory for the scope and restores the previous one after.
class WorkingDir {
  public:
    explicit WorkingDir(const std::string& dir) {
        char buf[PATH_MAX];
        if (::getcwd(buf, sizeof buf)) old_ = buf;
        EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
    }
    ~WorkingDir() {
        if (!old_.empty()) {
            EXPECT_EQ(::chdir(old_.c_str()), 0);
        }
    }
    WorkingDir(const WorkingDir&) = delete;
    WorkingDir& operator=(const WorkingDir&) = delete;

  private:
    std::string old_;
};

// Creates `name` in `dir` with `bytes`; true when every byte was written and the file closed.
bool create_in(const OutputDir& dir, const std::string& name, const std::string& bytes) {
    const int fd = dir.open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && ok;
}

TEST(OutputDir, FilesLandInTheDirectoryNotTheWorkingDirectory) {
    tvtest::TempDir cwd, out;
    WorkingDir here(cwd.path());
    const OutputDir dir(out.path());
    ASSERT_TRUE(dir.valid());
    EXPECT_GE(dir.fd(), 0);
    EXPECT_NE(dir.fd(), AT_FDCWD);

    ASSERT_TRUE(create_in(dir, "msg.bin", "hello"));
    ASSERT_TRUE(create_in(dir, "msg.bin000", std::string(300, 'x')));
    EXPECT_EQ(tvtest::list_dir(out.path()), (Names{"msg.bin", "msg.bin000"}));
    EXPECT_EQ(tvtest::read_file(out.file("msg.bin")), "hello");
    EXPECT_TRUE(tvtest::list_dir(cwd.path()).empty());

    struct stat st {};
    ASSERT_TRUE(dir.lstat("msg.bin000", st));
    EXPECT_EQ(st.st_size, 300);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_FALSE(dir.lstat("absent", st));
    // An existing name is not replaced by an exclusive create.
    EXPECT_FALSE(create_in(dir, "msg.bin", "again"));
    EXPECT_EQ(tvtest::read_file(out.file("msg.bin")), "hello");

    EXPECT_TRUE(dir.unlink("msg.bin000"));
    EXPECT_FALSE(dir.unlink("msg.bin000"));
    EXPECT_EQ(tvtest::list_dir(out.path()), (Names{"msg.bin"}));
    EXPECT_TRUE(tvtest::list_dir(cwd.path()).empty());
}

// lstat does not follow a link: a link in the way shows as a link.
TEST(OutputDir, LstatSeesLinks) {
    tvtest::TempDir out;
    ASSERT_EQ(::symlink("/etc/passwd", out.file("link").c_str()), 0);
    const OutputDir dir(out.path());
    struct stat st {};
    ASSERT_TRUE(dir.lstat("link", st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A relative path is resolved once, when the directory is opened; a later change of the working
// directory does not move it.
TEST(OutputDir, RelativePathFixedAtOpening) {
    tvtest::TempDir a, b;
    ASSERT_EQ(::mkdir(a.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(b.file("sub").c_str(), 0755), 0);
    WorkingDir in_a(a.path());
    const OutputDir dir("sub");
    ASSERT_TRUE(dir.valid());
    WorkingDir in_b(b.path());
    ASSERT_TRUE(create_in(dir, "f", "1"));
    EXPECT_EQ(tvtest::list_dir(a.file("sub")), (Names{"f"}));
    EXPECT_TRUE(tvtest::list_dir(b.file("sub")).empty());
}

// The default directory is the working directory at the time of each call.
TEST(OutputDir, DefaultFollowsTheWorkingDirectory) {
    tvtest::TempDir a, b;
    const OutputDir dir;
    ASSERT_TRUE(dir.valid());
    EXPECT_EQ(dir.fd(), AT_FDCWD);
    {
        WorkingDir in_a(a.path());
        ASSERT_TRUE(create_in(dir, "first", "1"));
    }
    {
        WorkingDir in_b(b.path());
        ASSERT_TRUE(create_in(dir, "second", "2"));
        struct stat st {};
        EXPECT_FALSE(dir.lstat("first", st));
        EXPECT_TRUE(dir.lstat("second", st));
    }
    EXPECT_EQ(tvtest::list_dir(a.path()), (Names{"first"}));
    EXPECT_EQ(tvtest::list_dir(b.path()), (Names{"second"}));
}

// A directory that cannot be opened gives an invalid OutputDir whose operations all fail, and
// nothing is created anywhere (in particular not in the working directory).
TEST(OutputDir, InvalidDirectoryFails) {
    tvtest::TempDir cwd;
    ASSERT_TRUE(tvtest::write_file(cwd.file("plain"), "not a directory"));
    WorkingDir here(cwd.path());
    for (const std::string& path :
         {cwd.file("missing"), cwd.file("plain"), std::string(""), cwd.file("missing/deeper")}) {
        const OutputDir dir(path);
        EXPECT_FALSE(dir.valid()) << path;
        EXPECT_EQ(dir.open("out.bin", O_WRONLY | O_CREAT | O_CLOEXEC, 0644), -1) << path;
        struct stat st {};
        EXPECT_FALSE(dir.lstat("plain", st)) << path;
        EXPECT_FALSE(dir.unlink("plain")) << path;
    }
    EXPECT_EQ(tvtest::list_dir(cwd.path()), (Names{"plain"}));
    EXPECT_EQ(tvtest::read_file(cwd.file("plain")), "not a directory");
}

} // namespace
} // namespace tolvane
