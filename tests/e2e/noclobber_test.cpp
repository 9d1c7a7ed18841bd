// No file clobbered: existing files keep their bytes, runs at the same time in one directory each
// get a name of their own, and an interrupted run leaves the directory as it was.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_util.h"

#if defined(TOLVANE_TX_BIN)

namespace {

// A clean recording of `body` sent as msg.bin in `mode`.
std::string make_recording(const std::string& root, const std::string& tag, const std::string& body,
                           int mode) {
    const std::string in = root + "/" + tag + ".bin";
    const std::string rec = root + "/" + tag + ".wav";
    EXPECT_TRUE(tvtest::write_file(in, body));
    const auto r = tvtest::run_program(
        {TOLVANE_TX_BIN, "--mode", std::to_string(mode), "--name", "msg.bin", in, rec}, root);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return rec;
}

std::string make_dir(const std::string& path) {
    EXPECT_EQ(::mkdir(path.c_str(), 0755), 0);
    return path;
}

TEST(NoClobber, ExistingFileKeptThenOverwrittenOnRequest) {
    tvtest::TempDir root;
    const std::string body = tvtest::random_bytes(900, 5);
    const std::string rec = make_recording(root.path(), "a", body, 1);
    const std::string rx = make_dir(root.file("rx"));
    ASSERT_TRUE(tvtest::write_file(rx + "/msg.bin", "my notes"));
    for (const std::string next : {"msg.bin.1", "msg.bin.2"}) {
        const auto r = tvtest::run_program({TOLVANE_RX_BIN, rec}, rx);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("Decoded result is file: " + next + "\n"), std::string::npos);
        EXPECT_EQ(tvtest::without_quality_line(r.err),
                  "msg.bin is taken: the file goes to " + next + "\nfile " + next +
                      " is complete: all 4 blocks it was built from decoded\n");
        EXPECT_TRUE(tvtest::read_file(rx + "/" + next) == body);
    }
    EXPECT_EQ(tvtest::read_file(rx + "/msg.bin"), "my notes");
    const auto r = tvtest::run_program({TOLVANE_RX_BIN, "--overwrite", rec}, rx);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(tvtest::read_file(rx + "/msg.bin") == body);
    EXPECT_EQ(tvtest::list_dir(rx),
              (std::vector<std::string>{"msg.bin", "msg.bin.1", "msg.bin.2"}));

    // A link under the name is refused, with or without --overwrite, and its target kept.
    const std::string link_dir = make_dir(root.file("links"));
    ASSERT_TRUE(tvtest::write_file(root.file("target"), "keep"));
    ASSERT_EQ(::symlink(root.file("target").c_str(), (link_dir + "/msg.bin").c_str()), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{TOLVANE_RX_BIN, rec},
          std::vector<std::string>{TOLVANE_RX_BIN, "--overwrite", rec}}) {
        const auto l = tvtest::run_program(args, link_dir);
        EXPECT_EQ(l.exit_code, 256 - 8) << l.err;
        EXPECT_EQ(tvtest::read_file(root.file("target")), "keep");
        EXPECT_EQ(tvtest::list_dir(link_dir), std::vector<std::string>{"msg.bin"});
    }
}

TEST(NoClobber, FourSameNamedDecodesAtOnceLeaveFourFiles) {
    tvtest::TempDir root;
    std::vector<std::string> recs, bodies;
    for (int i = 0; i < 4; ++i) {
        bodies.push_back(tvtest::random_bytes(500 + 200 * i, 60u + i));
        recs.push_back(make_recording(root.path(), "t" + std::to_string(i), bodies.back(), i));
    }
    const std::string shared = make_dir(root.file("shared"));
    std::vector<std::future<tvtest::RunResult>> runs;
    for (int i = 0; i < 4; ++i)
        runs.push_back(std::async(std::launch::async, [&, i] {
            return tvtest::run_program({TOLVANE_RX_BIN, recs[i]}, shared);
        }));
    std::vector<std::string> found;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(runs[i].get().exit_code, 0) << "decode " << i;
    const auto names = tvtest::list_dir(shared);
    EXPECT_EQ(names, (std::vector<std::string>{"msg.bin", "msg.bin.1", "msg.bin.2", "msg.bin.3"}));
    // Each body is in exactly one of them.
    for (const auto& b : bodies) {
        int n = 0;
        for (const auto& f : names) n += tvtest::read_file(shared + "/" + f) == b ? 1 : 0;
        EXPECT_EQ(n, 1);
    }
}

TEST(NoClobber, TerminatedDuringTheBlocksLeavesTheDirectoryAsItWas) {
    tvtest::TempDir root;
    const std::string rec = make_recording(root.path(), "big", tvtest::random_bytes(60000, 9), 0);
    const std::string rx = make_dir(root.file("rx"));
    ASSERT_TRUE(tvtest::write_file(rx + "/msg.bin", "my notes"));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (::chdir(rx.c_str()) != 0) ::_exit(127);
        ::execl(TOLVANE_RX_BIN, TOLVANE_RX_BIN, rec.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Wait for the block stage: the reserved name appears when block 0 has been decoded.
    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(900);
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        seen = tvtest::file_exists(rx + "/msg.bin.1");
        if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(pid, SIGTERM);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(seen) << "the block stage never started";
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 128 + SIGTERM);
    EXPECT_EQ(tvtest::list_dir(rx), std::vector<std::string>{"msg.bin"});
    EXPECT_EQ(tvtest::read_file(rx + "/msg.bin"), "my notes");
}

// A full disk (here a file-size limit) during the output write: the earlier file keeps its bytes,
// the new one is kept under the next name as far as it got, the failure is said once with the
// number of blocks it cost and the reason, and the last line says the file is incomplete.
TEST(NoClobber, FullDiskKeepsTheEarlierFileAndSaysTheFailureOnce) {
    tvtest::TempDir root;
    const std::string body = tvtest::random_bytes(6000, 12);
    const std::string rec = make_recording(root.path(), "big", body, 0);
    const std::string rx = make_dir(root.file("rx"));
    ASSERT_TRUE(tvtest::write_file(rx + "/msg.bin", "my notes"));
    constexpr rlim_t kLimit = 2000;
    const std::string out = root.file("out.txt"), err = root.file("err.txt");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(127);
        if (::chdir(rx.c_str()) != 0) ::_exit(127);
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {};
        lim.rlim_cur = lim.rlim_max = kLimit;
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(126);
        ::execl(TOLVANE_RX_BIN, TOLVANE_RX_BIN, rec.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 256 - 26);
    EXPECT_EQ(tvtest::read_file(rx + "/msg.bin"), "my notes");
    EXPECT_EQ(tvtest::list_dir(rx), (std::vector<std::string>{"msg.bin", "msg.bin.1"}));
    const std::string kept = tvtest::read_file(rx + "/msg.bin.1");
    EXPECT_EQ(kept.size(), kLimit);
    EXPECT_TRUE(kept == body.substr(0, kLimit));

    // Blocks of 274 - 5 - 7 bytes in block 0 and 274 after it: the limit falls in block 7, and
    // every block from there on loses its bytes.
    const std::string messages = tvtest::read_file(err);
    const int nblocks = 22; // blocks of the 6000-byte file
    const int first_lost = 7;
    const std::string once = "error while writing output file (" +
                             std::to_string(nblocks - first_lost) +
                             " blocks)\nmsg.bin.1: " + std::strerror(EFBIG) + "\n";
    EXPECT_NE(messages.find(once), std::string::npos) << messages;
    // Said once with its count (the run's closing status line is the other one).
    EXPECT_EQ(messages.find("error while writing output file ("),
              messages.rfind("error while writing output file ("))
        << messages;
    const std::string last = messages.substr(messages.rfind('\n', messages.size() - 2) + 1);
    EXPECT_EQ(last, "file msg.bin.1 is incomplete: writing it failed after " +
                        std::to_string(kLimit) + " bytes\n")
        << messages;
}

} // namespace

#endif
