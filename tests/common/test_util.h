// Helpers shared by the test programs: temporary directories, running a program, reading files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvtest {

// A fresh directory under the system temp dir, removed with its contents on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

struct RunResult {
    int exit_code = -1000; // the program's exit status 0..255, or -1000 if it did not exit
    std::string out;       // standard output
    std::string err;       // standard error
};

// Runs argv[0] with the arguments in directory `cwd`, capturing both output streams.
// When `drop_to_nobody` is set, the child switches to user and group 65534 before exec.
RunResult run_program(const std::vector<std::string>& argv, const std::string& cwd,
                      bool drop_to_nobody = false);

// The receiver's messages without its "signal quality: ..." line, its "audio level: ..." line and
// its one-line summary ("level ..., 17.4 s of audio at 412x real time") (the tests that check them
// are the quality and command-line tests; the others compare the rest exactly). A second line of
// any of these kinds is kept.
std::string without_quality_line(const std::string& messages);
// The messages without the one-line summary alone (its speed differs from run to run).
std::string without_run_summary(const std::string& messages);

std::string read_file(const std::string& path);
bool write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
// Names of the entries of a directory, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string& path);

} // namespace tvtest
