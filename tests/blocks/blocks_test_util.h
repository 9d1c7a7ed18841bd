// Helpers of the block-stage tests: working-directory switch and running a piece of the stage in
// a child process (for resource limits and captured standard output).
#pragma once

#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "tests/common/test_util.h"

namespace blktest {

// Switches the working directory for the scope of the object.
class CwdGuard {
  public:
    explicit CwdGuard(const std::string& dir) {
        char* p = ::getcwd(nullptr, 0);
        if (p) {
            old_ = p;
            ::free(p);
        }
        ok_ = ::chdir(dir.c_str()) == 0;
    }
    ~CwdGuard() {
        if (!old_.empty()) (void)::chdir(old_.c_str());
    }
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;
    bool ok() const { return ok_; }

  private:
    std::string old_;
    bool ok_ = false;
};

struct ChildResult {
    int exit_code = -1; // value passed to _exit, or -1 when the child did not exit normally
    std::string out;    // its standard output
};

// Runs fn() in a child process in directory `dir` with standard output sent to a file; the child
// exits with fn's result (0..255).
template <class Fn> ChildResult run_in_child(const std::string& dir, Fn&& fn) {
    ChildResult res;
    const std::string out_path = dir + ".child-stdout"; // beside dir, not in it
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(250);
        ::close(fd);
        const int rc = fn();
        std::fflush(stdout);
        ::_exit(rc & 0xff);
    }
    int st = 0;
    if (pid < 0 || ::waitpid(pid, &st, 0) != pid) return res;
    if (WIFEXITED(st)) res.exit_code = WEXITSTATUS(st);
    res.out = tvtest::read_file(out_path);
    ::unlink(out_path.c_str());
    return res;
}

} // namespace blktest
