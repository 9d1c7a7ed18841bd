// Scratch files of the demodulation stage: never written through a planted link, never left
// behind (after success, after each failure and when the run is interrupted), and the failure
// statuses of the stage. Failures that need a lowered resource limit run in a child process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "demod/dcom-tf.h"
#include "demod/demod.h"
#include "driver/status.h"
#include "input/recording.h"
#include "output/output_dir.h"
#include "output/sink.h"
#include "tests/common/test_util.h"
#include "tests/demod/demod_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#define DEMOD_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DEMOD_TEST_ASAN 1
#endif
#endif

namespace tolvane {
namespace {

using demodtest::Captured;
using demodtest::nominal_freqs;
using demodtest::plan_for;
using demodtest::steady_tone;

struct ChildResult {
    int exit_code = -1; // exit status, or -1 when killed
    int signal = 0;
    std::string err; // standard error of the child
};

// Runs fn in a forked child whose standard error goes to `err_path`; the child exits with
// fn's result. `parent` (if set) runs in the parent while the child is running.
ChildResult in_child(const std::function<int()>& fn, const std::string& err_path,
                     const std::function<void(pid_t)>& parent = {}) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) ::dup2(fd, 2);
        if (fd > 2) ::close(fd);
        const int rc = fn();
        std::fflush(nullptr);
        ::_exit(rc & 0xff);
    }
    ChildResult r;
    if (pid < 0) return r;
    if (parent) parent(pid);
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (WIFEXITED(st)) r.exit_code = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    r.err = tvtest::read_file(err_path);
    return r;
}

// A recording written into `dir` and loaded from there, and the plan to demodulate it; the
// scratch files go to `dir` too.
struct StageDir {
    tvtest::TempDir dir;
    tvtest::TempDir errdir; // child's standard error, outside the output directory
    std::vector<int16_t> x;
    Recording rec;
    DemodPlan plan;
    bool setup(int64_t n = 30000, int32_t L = 1000) {
        double f[kNumSub];
        nominal_freqs(f);
        x = steady_tone(n, 4000.0, 1035.0, kDefaultTPeriod);
        plan = plan_for(L, f);
        return demodtest::load_wav(dir.file("rec.wav"), x, kDefaultTPeriod, rec);
    }
    // The stage in `out`, as a child process runs it: report to standard output, messages to
    // standard error.
    int run_to_streams(const OutputDir& out) const {
        StreamSink report(stdout);
        StreamSink messages(stderr);
        Reporter rep(report, messages);
        Tracks tr;
        return demodulate(rec, plan, out, rep, tr);
    }
};

TEST(DemodScratch, PlantedLinksAreNotFollowedAndNothingIsLeft) {
    StageDir s;
    ASSERT_TRUE(s.setup());
    const std::string victim = s.dir.file("victim");
    ASSERT_TRUE(tvtest::write_file(victim, "precious"));
    for (const char* link :
         {"pm8-scratch", "pm8-scratch2", "pm8-scratch.AAAAAA", "pm8-scratch2.AAAAAA"})
        ASSERT_EQ(::symlink(victim.c_str(), s.dir.file(link).c_str()), 0);
    const std::vector<std::string> before = tvtest::list_dir(s.dir.path());
    {
        const OutputDir out(s.dir.path());
        ASSERT_TRUE(out.valid());
        Captured cap;
        Tracks tr;
        ASSERT_EQ(demodulate(s.rec, s.plan, out, cap.rep, tr), 0);
        EXPECT_EQ(cap.messages.text(), "");
    }
    EXPECT_EQ(tvtest::read_file(victim), "precious");
    EXPECT_EQ(tvtest::list_dir(s.dir.path()), before);
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8);
}

TEST(DemodScratch, UnwritableDirectoryFailsWithTheNameTried) {
    StageDir s;
    ASSERT_TRUE(s.setup());
    tvtest::TempDir gone;
    const std::string path = gone.file("removed");
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    const OutputDir out(path);
    ASSERT_TRUE(out.valid());
    ASSERT_EQ(::rmdir(path.c_str()), 0); // even root cannot create files here now
    Captured cap;
    Tracks tr;
    const int rc = demodulate(s.rec, s.plan, out, cap.rep, tr);
    EXPECT_EQ(rc, kStatusOpenOutput);
    EXPECT_EQ(cap.messages.text(), "Could not open file pm8-scratch.XXXXXX\n");
    EXPECT_EQ(cap.report.text(), "");
}

// Makes the calls through stream sinks once while descriptors are still free: the
// undefined-behaviour sanitizer needs one to check an object's type on the first virtual call.
void touch_stream_sinks() {
    std::FILE* f = std::fopen("/dev/null", "w");
    if (!f) return;
    {
        StreamSink report(f);
        StreamSink messages(f);
        Reporter rep(report, messages);
        rep.message_f("%s", "");
    }
    std::fclose(f);
}

TEST(DemodScratch, SecondScratchFileFailingReportsItsName) {
    StageDir s;
    ASSERT_TRUE(s.setup());
    const ChildResult r = in_child(
        [&] {
            const OutputDir out(s.dir.path());
            if (!out.valid()) return 99;
            touch_stream_sinks();
            // Allow exactly one more descriptor: the first scratch file gets it.
            const int a = ::dup(0);
            const int b = ::dup(0);
            ::close(a);
            ::close(b);
            rlimit rl{static_cast<rlim_t>(b), static_cast<rlim_t>(b)};
            if (a < 0 || b != a + 1 || ::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 100;
            return s.run_to_streams(out);
        },
        s.errdir.file("err"));
    EXPECT_EQ(r.exit_code, kStatusOpenOutput);
    EXPECT_EQ(r.err, "Could not open file pm8-scratch2.XXXXXX\n");
    EXPECT_EQ(tvtest::list_dir(s.dir.path()), std::vector<std::string>{"rec.wav"});
}

// The recording is held in memory, so the only position that cannot be reached is one before its
// start: a leader index that puts the first chunk there fails as a seek failure, whether the
// chunk would begin inside the header or before the file.
TEST(DemodScratch, UnseekablePositionIsStatus4) {
    StageDir s;
    ASSERT_TRUE(s.setup());
    int16_t v[4] = {7, 7, 7, 7};
    EXPECT_EQ(s.rec.read_at(-1, 4, v), -1);
    EXPECT_EQ(s.rec.read_samples(-23, 4, v), -1);
    EXPECT_EQ(v[0], 7);
    const OutputDir out(s.dir.path());
    for (int32_t L : {-1156, -1178, -40000}) { // first chunk at sample -1, -23, -38845
        DemodPlan plan = s.plan;
        plan.L = L;
        Captured cap;
        Tracks tr;
        EXPECT_EQ(demodulate(s.rec, plan, out, cap.rep, tr), kStatusSeek) << L;
        EXPECT_EQ(cap.messages.text(), "") << L;
    }
    EXPECT_EQ(tvtest::list_dir(s.dir.path()), std::vector<std::string>{"rec.wav"});
}

TEST(DemodScratch, ShortScratchWriteIsStatus5) {
    StageDir s;
    ASSERT_TRUE(s.setup(60000));
    const ChildResult r = in_child(
        [&] {
            const OutputDir out(s.dir.path());
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit rl{20000, 20000}; // bytes: the phase file outgrows it on the first sub-carrier
            if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 100;
            return s.run_to_streams(out);
        },
        s.errdir.file("err"));
    EXPECT_EQ(r.exit_code, kStatusShortScratchWrite);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tvtest::list_dir(s.dir.path()), std::vector<std::string>{"rec.wav"});
}

TEST(DemodScratch, InterruptedRunLeavesNothingBehind) {
    for (int sig : {SIGINT, SIGTERM}) {
        StageDir s;
        ASSERT_TRUE(s.setup(2000000)); // long enough to be caught mid-run
        const ChildResult r = in_child(
            [&] {
                const OutputDir out(s.dir.path());
                ::signal(sig, SIG_DFL);
                return s.run_to_streams(out);
            },
            s.errdir.file("err"),
            [&](pid_t pid) {
                ::usleep(150000);
                ::kill(pid, sig);
            });
        EXPECT_EQ(r.signal, sig);
        EXPECT_EQ(tvtest::list_dir(s.dir.path()), std::vector<std::string>{"rec.wav"});
    }
}

TEST(DemodScratch, TrackStorageThatCannotBeObtainedIsStatus2) {
#ifdef DEMOD_TEST_ASAN
    GTEST_SKIP() << "the sanitizer's shadow memory does not work under a lowered address limit";
#else
    // 3 million samples need about 210 MB of tracks and read buffers.
    StageDir s;
    ASSERT_TRUE(s.setup(3000000));
    const ChildResult r = in_child(
        [&] {
            const OutputDir out(s.dir.path());
            rlimit cur{};
            ::getrlimit(RLIMIT_AS, &cur);
            // Current address space plus 100 MB.
            long pages = 0;
            if (FILE* f = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
                std::fclose(f);
            }
            if (pages <= 0) return 100;
            const rlim_t lim = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (100u << 20);
            rlimit rl{lim, cur.rlim_max};
            if (::setrlimit(RLIMIT_AS, &rl) != 0) return 101;
            return s.run_to_streams(out);
        },
        s.errdir.file("err"));
    EXPECT_EQ(r.exit_code, kStatusNoMemory);
    EXPECT_EQ(tvtest::list_dir(s.dir.path()), std::vector<std::string>{"rec.wav"});
#endif
}

TEST(DemodScratch, InterpolatorBufferThatCannotBeObtainedIsRefused) {
#ifdef DEMOD_TEST_ASAN
    GTEST_SKIP() << "the sanitizer's shadow memory does not work under a lowered address limit";
#else
    tvtest::TempDir errdir;
    const ChildResult r = in_child(
        [] {
            rlimit cur{};
            ::getrlimit(RLIMIT_AS, &cur);
            rlimit rl{static_cast<rlim_t>(2) << 30, cur.rlim_max};
            if (::setrlimit(RLIMIT_AS, &rl) != 0) return 101;
            std::vector<float> x(40, 1.0f);
            float y = -3.0f;
            // 2^31 inputs need a 16 GB working buffer; nothing is written when it fails.
            const int rc = I40xxPI(x.data() + 13, &y, 1u << 31);
            return rc == -1 && y == -3.0f ? 0 : 1;
        },
        errdir.file("err"));
    EXPECT_EQ(r.exit_code, 0);
#endif
}

} // namespace
} // namespace tolvane
