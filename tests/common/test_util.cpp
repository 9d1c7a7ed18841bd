/*
 * Gives tests scratch directories, child processes with captured output, small file helpers and
 * filters for message text. run_program forks, lets the child write into two temporary files and
 * reads them back once it has ended. The filters cut whole lines by their opening words, so that
 * the remaining text can be compared exactly.
 */
#include "tests/common/test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tvtest {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tolvane-test.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
    ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

namespace {
std::string slurp_fd(int fd) {
    std::string s;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}
} // namespace

RunResult run_program(const std::vector<std::string>& argv, const std::string& cwd,
                      bool drop_to_nobody) {
    RunResult r;
    // Output goes to unlinked temporary files so that large reports cannot block the child.
    char out_t[] = "/tmp/tolvane-out.XXXXXX";
    char err_t[] = "/tmp/tolvane-err.XXXXXX";
    const int out_fd = ::mkstemp(out_t);
    const int err_fd = ::mkstemp(err_t);
    if (out_fd < 0 || err_fd < 0) return r;
    ::unlink(out_t);
    ::unlink(err_t);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        // The directory is entered before privileges are dropped, so it need not be accessible to
        // user 65534. Exit code 127 means a failed chdir or exec, 126 a failed switch of user or
        // group.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
        if (drop_to_nobody) {
            // The group goes first: once the user is no longer root, the process may not change
            // its group.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    // A child killed by a signal keeps the exit code -1000.
    if (WIFEXITED(st)) r.exit_code = WEXITSTATUS(st);
    ::lseek(out_fd, 0, SEEK_SET);
    ::lseek(err_fd, 0, SEEK_SET);
    // The child's descriptors share their file offset with these, so it stood at the end of the
    // output until the rewinds above.
    r.out = slurp_fd(out_fd);
    r.err = slurp_fd(err_fd);
    ::close(out_fd);
    ::close(err_fd);
    return r;
}

std::string read_file(const std::string& path) {
    // A file that cannot be opened gives an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool file_exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        }
        ::closedir(d);
    }
    // readdir returns entries in no fixed order; sorting lets tests compare the list directly.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// `text` without the first line that starts with `head`.
std::string without_first_line(const std::string& text, const std::string& head) {
    size_t at = text.rfind(head, 0) == 0 ? 0 : text.find("\n" + head);
    if (at == std::string::npos) return text;
    // find returned the position of the newline before the line, so step past it to keep that
    // newline. The second test covers a text that opens with an empty line, where the match is
    // also at 0. In "a\nlevel 1\nb", `at` goes from 1 to 2 and the result is "a\nb".
    if (at != 0 || text.rfind(head, 0) != 0) ++at;
    const size_t end = text.find('\n', at);
    return text.substr(0, at) + (end == std::string::npos ? "" : text.substr(end + 1));
}

} // namespace

std::string without_quality_line(const std::string& messages) {
    return without_run_summary(
        without_first_line(without_first_line(messages, "signal quality: SNR "), "audio level: "));
}

std::string without_run_summary(const std::string& messages) {
    // Only a line start matches, so an "audio level: " line is not taken for the summary.
    return without_first_line(messages, "level ");
}

} // namespace tvtest
