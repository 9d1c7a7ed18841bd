// Helpers of the block-stage tests: a reporter whose text is kept, an owned C stream, running a
// piece of the stage in a child process (for resource limits and a change of user), and random
// outer code words.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "coding/outer_code.h"
#include "design/design.h"
#include "output/sink.h"

namespace blktest {

using Word = std::array<uint32_t, tolvane::kCodeLen>;

// A code word of the mode with k1 check symbols, data values 0..260 drawn from `seed`.
inline Word random_word(uint32_t seed, int32_t k1) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint32_t> d(0, 260);
    Word w{};
    for (int p = tolvane::kCodeLen - 1; p >= k1; --p) w[static_cast<size_t>(p)] = d(rng);
    tolvane::encode1(w.data(), k1);
    return w;
}

// A reporter that keeps the report and the messages apart.
struct Captured {
    tolvane::StringSink report;
    tolvane::StringSink messages;
    tolvane::Reporter rep{report, messages};
    Captured() = default;
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;
};

struct FileCloser {
    void operator()(std::FILE* f) const noexcept {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Runs fn() in a child process, which exits with fn's result (0..255). Returns that value, or -1
// when the child did not exit normally.
template <class Fn> int run_in_child(Fn&& fn) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int rc = fn();
        ::_exit(rc & 0xff);
    }
    int st = 0;
    if (pid < 0 || ::waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

} // namespace blktest
