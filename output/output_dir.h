// The directory a decode writes into: the recovered file, the block files and the scratch files.
// Names are resolved against an open directory descriptor, so a run never depends on (or changes)
// the process's working directory, and two runs in one process can write to two places.
#pragma once

#include <sys/stat.h>

#include <string>

namespace tolvane {

class OutputDir {
  public:
    // The process's working directory at the time of each call.
    OutputDir() = default;
    // Opens `path` as a directory; valid() is false when it cannot be opened.
    explicit OutputDir(const std::string& path);
    ~OutputDir();
    OutputDir(const OutputDir&) = delete;
    OutputDir& operator=(const OutputDir&) = delete;

    bool valid() const { return fd_ >= 0 || cwd_; }
    // Descriptor for the *at() calls (AT_FDCWD for the working directory).
    int fd() const;

    // open(2) of a name inside the directory.
    int open(const std::string& name, int flags, mode_t mode) const;
    // lstat(2) of a name inside the directory; true on success.
    bool lstat(const std::string& name, struct stat& st) const;
    // unlink(2) of a name inside the directory; true on success.
    bool unlink(const std::string& name) const;

  private:
    int fd_ = -1;
    bool cwd_ = true;
};

} // namespace tolvane
