// Failures of the demodulation stage (a position before the recording; track storage and the
// interpolator's buffer that cannot be obtained, in a child process under a lowered limit), and
// tracks that are the same for every thread count.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "demod/demod.h"
#include "demod/filters.h"
#include "input/recording.h"
#include "report/status.h"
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

using demodtest::nominal_freqs;
using demodtest::plan_for;
using demodtest::steady_tone;

struct ChildResult {
    int exit_code = -1; // exit status, or -1 when killed
    int signal = 0;
    std::string err; // standard error of the child
};

// Runs fn in a forked child whose standard error goes to `err_path`; the child exits with
// fn's result. (Unused where the sanitizer skips the tests that lower a limit.)
[[maybe_unused]] ChildResult in_child(const std::function<int()>& fn, const std::string& err_path) {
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
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (WIFEXITED(st)) r.exit_code = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    r.err = tvtest::read_file(err_path);
    return r;
}

// A recording written into `dir` and loaded from there, and the plan to demodulate it.
struct StageDir {
    tvtest::TempDir dir;
    tvtest::TempDir errdir; // child's standard error, outside the recording's directory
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
};

// The tracks are the same bit for bit on one thread and on several, and on a second pass into
// the same storage; nothing is written next to the recording.
TEST(DemodConcurrency, TracksAreTheSameForEveryThreadCount) {
    StageDir s;
    ASSERT_TRUE(s.setup(120000));
    Tracks one;
    ASSERT_EQ(demodulate(s.rec, s.plan, 1, one), 0);
    ASSERT_GT(one.ntrack, 0);
    for (int threads : {2, 3, 8, 0}) {
        Tracks many;
        ASSERT_EQ(demodulate(s.rec, s.plan, threads, many), 0) << threads;
        ASSERT_EQ(demodulate(s.rec, s.plan, threads, many), 0) << threads;
        ASSERT_EQ(many.ntrack, one.ntrack);
        for (int k = 0; k < kNumSub; ++k) {
            EXPECT_EQ(many.dif7n[k].store, one.dif7n[k].store) << threads << " " << k;
            EXPECT_EQ(many.dmamp[k].store, one.dmamp[k].store) << threads << " " << k;
        }
    }
    EXPECT_EQ(tvtest::list_dir(s.dir.path()), std::vector<std::string>{"rec.wav"});
}

// On several threads the chunks are computed window by window ahead of the unwrapping: lengths
// that end a window exactly, whose last chunk writes nothing or a few values, and too short for a
// track give, for every thread count, the tracks of the one-thread loop bit for bit.
TEST(DemodConcurrency, WindowEdgesGiveTheSameTracks) {
    constexpr int64_t kLead = 1000 + 2048; // samples before the first track value
    constexpr int64_t kWindow = 32 * int64_t{kChunkOut};
    for (int64_t ntrack : {2 * kWindow, 2 * kWindow - 1, 2 * kWindow + 1, 3 * kWindow + 925,
                           int64_t{kChunkOut}, int64_t{50}, int64_t{0}}) {
        StageDir s;
        ASSERT_TRUE(s.setup(kLead + ntrack));
        Tracks one;
        ASSERT_EQ(demodulate(s.rec, s.plan, 1, one), 0) << ntrack;
        ASSERT_EQ(one.ntrack, ntrack);
        for (int threads : {2, 5, 13}) {
            Tracks many;
            ASSERT_EQ(demodulate(s.rec, s.plan, threads, many), 0) << ntrack << " " << threads;
            ASSERT_EQ(many.ntrack, ntrack);
            for (int k = 0; k < kNumSub; ++k) {
                ASSERT_EQ(many.dif7n[k].store, one.dif7n[k].store) << ntrack << " " << threads;
                ASSERT_EQ(many.dmamp[k].store, one.dmamp[k].store) << ntrack << " " << threads;
            }
        }
    }
}

// Storage reused from another transmission (a scan's or a listener's previous one), longer or
// shorter, holding its values: the tracks come out bit for bit as in fresh storage, zero guards
// included, and storage large enough is kept rather than made again.
TEST(DemodStorage, ReusedFromAnotherTransmissionComesOutTheSame) {
    StageDir shorter, longer;
    ASSERT_TRUE(shorter.setup(90000));
    ASSERT_TRUE(longer.setup(160000, 1400));
    Tracks fresh_short, fresh_long;
    ASSERT_EQ(demodulate(shorter.rec, shorter.plan, 1, fresh_short), 0);
    ASSERT_EQ(demodulate(longer.rec, longer.plan, 1, fresh_long), 0);
    for (int threads : {1, 3}) {
        Tracks reused;
        ASSERT_EQ(demodulate(longer.rec, longer.plan, threads, reused), 0);
        const float* kept = reused.dif7n[0].data();
        ASSERT_EQ(demodulate(shorter.rec, shorter.plan, threads, reused), 0);
        EXPECT_EQ(reused.dif7n[0].data(), kept) << threads;
        for (int k = 0; k < kNumSub; ++k) {
            EXPECT_EQ(reused.dif7n[k].store, fresh_short.dif7n[k].store) << threads << " " << k;
            EXPECT_EQ(reused.dmamp[k].store, fresh_short.dmamp[k].store) << threads << " " << k;
        }
        ASSERT_EQ(demodulate(longer.rec, longer.plan, threads, reused), 0);
        for (int k = 0; k < kNumSub; ++k) {
            EXPECT_EQ(reused.dif7n[k].store, fresh_long.dif7n[k].store) << threads << " " << k;
            EXPECT_EQ(reused.dmamp[k].store, fresh_long.dmamp[k].store) << threads << " " << k;
        }
    }
}

// A schedule that puts one sub-carrier first and defers the others' amplitude tracks changes no
// track: formed afterwards, or replaced by a later pass into the same storage, they are bit for bit
// the plain demodulation's, zero guards included. With several threads the schedule is not used.
TEST(DemodSchedule, DeferredAmplitudeTracksComeOutTheSame) {
    StageDir s;
    ASSERT_TRUE(s.setup(120000));
    Tracks plain;
    ASSERT_EQ(demodulate(s.rec, s.plan, 1, plain), 0);
    const auto same_as_plain = [&](const Tracks& t, const char* what) {
        ASSERT_EQ(t.ntrack, plain.ntrack) << what;
        for (int k = 0; k < kNumSub; ++k) {
            EXPECT_EQ(t.dif7n[k].store, plain.dif7n[k].store) << what << " " << k;
            EXPECT_EQ(t.dmamp[k].store, plain.dmamp[k].store) << what << " " << k;
        }
    };
    int calls = 0;
    const DemodSchedule defer_rest{2, [&](const Tracks& t) {
                                       ++calls;
                                       // The first sub-carrier is complete when asked.
                                       EXPECT_EQ(t.dif7n[2].store, plain.dif7n[2].store);
                                       EXPECT_EQ(t.dmamp[2].store, plain.dmamp[2].store);
                                       return AmpTracks::deferred;
                                   }};

    Tracks deferred;
    ASSERT_EQ(demodulate(s.rec, s.plan, 1, deferred, nullptr, &defer_rest), 0);
    EXPECT_EQ(calls, 1);
    for (int k = 0; k < kNumSub; ++k) EXPECT_EQ(deferred.amp_deferred[k], k != 2) << k;
    for (int k = 0; k < kNumSub; ++k)
        EXPECT_EQ(deferred.dif7n[k].store, plain.dif7n[k].store) << "dif7n before forming " << k;
    EXPECT_NE(deferred.dmamp[0].store, plain.dmamp[0].store);
    finish_amplitudes(deferred, 1);
    same_as_plain(deferred, "formed");
    for (bool d : deferred.amp_deferred) EXPECT_FALSE(d);

    Tracks second;
    ASSERT_EQ(demodulate(s.rec, s.plan, 1, second, nullptr, &defer_rest), 0);
    ASSERT_EQ(demodulate(s.rec, s.plan, 1, second), 0);
    same_as_plain(second, "second pass");
    for (bool d : second.amp_deferred) EXPECT_FALSE(d);

    Tracks threaded;
    calls = 0;
    ASSERT_EQ(demodulate(s.rec, s.plan, 3, threaded, nullptr, &defer_rest), 0);
    EXPECT_EQ(calls, 0);
    same_as_plain(threaded, "threads");
}

// The recording is held in memory, so the only position that cannot be reached is one before its
// start: a leader index that puts the first chunk there fails as a seek failure, whether the
// chunk would begin inside the header or before the file.
TEST(DemodFailure, UnseekablePositionIsStatus4) {
    StageDir s;
    ASSERT_TRUE(s.setup());
    int16_t v[4] = {7, 7, 7, 7};
    EXPECT_EQ(s.rec.read_at(-1, 4, v), -1);
    EXPECT_EQ(s.rec.read_samples(-23, 4, v), -1);
    EXPECT_EQ(v[0], 7);
    for (int32_t L : {-1156, -1178, -40000}) { // first chunk at sample -1, -23, -38845
        DemodPlan plan = s.plan;
        plan.L = L;
        Tracks tr;
        EXPECT_EQ(demodulate(s.rec, plan, 0, tr), kStatusSeek) << L;
    }
    DemodPlan plan = s.plan;
    plan.L = -1155; // the first chunk starts at sample 0
    Tracks tr;
    EXPECT_EQ(demodulate(s.rec, plan, 0, tr), 0);
    EXPECT_EQ(tr.ntrack, static_cast<int64_t>(s.x.size()) - (plan.L + 2048));
}

TEST(DemodFailure, TrackStorageThatCannotBeObtainedIsStatus2) {
#ifdef DEMOD_TEST_ASAN
    GTEST_SKIP() << "the sanitizer's shadow memory does not work under a lowered address limit";
#else
    // 3 million samples need about 200 MB of tracks.
    StageDir s;
    ASSERT_TRUE(s.setup(3000000));
    const ChildResult r = in_child(
        [&] {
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
            Tracks tr;
            return demodulate(s.rec, s.plan, 0, tr);
        },
        s.errdir.file("err"));
    EXPECT_EQ(r.exit_code, kStatusNoMemory);
    EXPECT_EQ(tvtest::list_dir(s.dir.path()), std::vector<std::string>{"rec.wav"});
#endif
}

TEST(DemodFailure, InterpolatorBufferThatCannotBeObtainedIsRefused) {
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
            const int rc = interpolate_by_40(x.data() + 13, &y, 1u << 31);
            return rc == -1 && y == -3.0f ? 0 : 1;
        },
        errdir.file("err"));
    EXPECT_EQ(r.exit_code, 0);
#endif
}

} // namespace
} // namespace tolvane
