/*
 * Wraps a directory descriptor, or the working directory, and resolves names against it with the
 * *at() calls. A directory that failed to open makes each file operation fail at once.
 */
#include "output/output_dir.h"

#include <fcntl.h>
#include <unistd.h>

namespace tolvane {

OutputDir::OutputDir(const std::string& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), cwd_(false) {}

OutputDir::~OutputDir() {
    if (fd_ >= 0) ::close(fd_);
}

int OutputDir::fd() const {
    return cwd_ ? AT_FDCWD : fd_;
}

int OutputDir::open(const std::string& name, int flags, mode_t mode) const {
    if (!valid()) return -1;
    return ::openat(fd(), name.c_str(), flags, mode);
}

bool OutputDir::lstat(const std::string& name, struct stat& st) const {
    // A symbolic link is examined itself, not what it points to.
    return valid() && ::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool OutputDir::unlink(const std::string& name) const {
    return valid() && ::unlinkat(fd(), name.c_str(), 0) == 0;
}

} // namespace tolvane
