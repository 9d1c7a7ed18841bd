// Helpers of the block-stage tests: a reporter whose text is kept, an owned C stream, and running
// a piece of the stage in a child process (for resource limits and a change of user).
#pragma once

#include <cstdio>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

#include "output/sink.h"

namespace blktest {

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
