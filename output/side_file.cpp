/*
 * Vets the path of an extra output before the work starts and later puts whole contents there.
 * check keeps the directory open, so that later lookups of the name stay in that directory even if
 * its path changes, and notes the inode that may be replaced. write hands its bytes to write_with,
 * which goes one of three ways: straight into a stream, through an unnamed file linked under a
 * free name, or through a named temporary that put_in_place moves over. ours_ then remembers the
 * file put there, which is what lets a second write replace the first.
 */
#include "output/side_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace tolvane {

namespace {

// Bounds the search for a free temporary name: k runs from 0 to 99, so the last one tried ends in
// .part99 before the extension.
constexpr int kMaxTempTries = 100;

NodeId node(const struct stat& st) {
    return NodeId{st.st_dev, st.st_ino};
}

bool write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t w = ::write(fd, p, left);
        // A signal came before any byte was taken; nothing was lost, so the same call is repeated.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // A write that returns 0 sets no errno, and the callers build their reason from errno.
            if (w == 0) errno = ENOSPC;
            return false;
        }
        // A write may take only part: if 4 of 10 bytes went out, the next round starts at byte 4
        // with 6 left.
        p += w;
        left -= static_cast<size_t>(w);
    }
    return true;
}

std::string reason(const std::string& path, const char* what) {
    return path + ": " + what;
}

std::string reason_errno(const std::string& path, int e) {
    return path + ": " + std::strerror(e);
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    // An empty `from` matches at every position, so the loop below would not end.
    if (from.empty()) return;
    // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
    // again.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

} // namespace

std::optional<NodeId> node_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return node(st);
}

std::optional<NodeId> node_of_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return node(st);
}

std::optional<SideFile> SideFile::check(const std::string& option, const std::string& path,
                                        const std::optional<NodeId>& recording, bool overwrite,
                                        std::string& why) {
    SideFile f;
    f.option_ = option;
    f.path_ = path;
    f.overwrite_ = overwrite;
    const size_t slash = path.rfind('/');
    // "x.json" gives "." and "x.json", "/x.json" gives "/" and "x.json", "a/b/x.json" gives "a/b"
    // and "x.json". "a/b/" leaves the name empty, which is refused below.
    f.dir_path_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    f.name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = f.name_.rfind('.');
    // A dot in first place starts a hidden name, not an extension: ".json" has none, while
    // "a.b.svg" has ".svg".
    if (dot != std::string::npos && dot > 0) f.extension_ = f.name_.substr(dot);
    const std::string shown = option + " " + path;

    // A device or FIFO (also behind a link, as /dev/stdout is) takes the bytes as they come.
    struct stat target {};
    if (::stat(path.c_str(), &target) == 0 &&
        (S_ISCHR(target.st_mode) || S_ISFIFO(target.st_mode))) {
        f.stream_ = true;
        f.dir_id_ = node(target);
        return f;
    }
    if (f.name_.empty() || f.name_ == "." || f.name_ == "..") {
        why = reason_errno(shown, EISDIR);
        return std::nullopt;
    }
    // From here on the descriptor belongs to f, so the early returns below close it through the
    // destructor.
    f.dir_fd_ = ::open(f.dir_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (f.dir_fd_ < 0) {
        why = reason_errno(shown, errno);
        return std::nullopt;
    }
    struct stat dst {};
    if (::fstat(f.dir_fd_, &dst) != 0) {
        why = reason_errno(shown, errno);
        return std::nullopt;
    }
    f.dir_id_ = node(dst);
    struct stat st {};
    if (::fstatat(f.dir_fd_, f.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Compared by inode and before the overwrite test, so a hard link to the recording is
        // refused too, even with overwrite set.
        if (recording && node(st) == *recording) {
            why = reason(shown, "that is the recording being decoded");
            return std::nullopt;
        }
        if (S_ISDIR(st.st_mode)) {
            why = reason_errno(shown, EISDIR);
            return std::nullopt;
        }
        if (S_ISLNK(st.st_mode)) {
            why = reason(shown, "a symbolic link is in the way");
            return std::nullopt;
        }
        if (!S_ISREG(st.st_mode)) {
            why = reason(shown, "not a regular file");
            return std::nullopt;
        }
        if (!overwrite) {
            why = reason(shown, "the file exists (--overwrite replaces it)");
            return std::nullopt;
        }
        // put_in_place accepts this inode only; a different file under the same name by then is
        // not covered by the overwrite.
        f.replaces_ = node(st);
    } else if (errno != ENOENT) {
        why = reason_errno(shown, errno);
        return std::nullopt;
    }
    // Whether the directory takes new files (a read-only file system says so to root too).
    if (::faccessat(f.dir_fd_, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        why = shown + ": cannot create files in " + f.dir_path_ + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return f;
}

// The source is left with -1, so that only one of the two objects closes the descriptor.
SideFile::SideFile(SideFile&& o) noexcept
    : option_(std::move(o.option_)), path_(std::move(o.path_)), dir_path_(std::move(o.dir_path_)),
      name_(std::move(o.name_)), extension_(std::move(o.extension_)),
      dir_fd_(std::exchange(o.dir_fd_, -1)), dir_id_(o.dir_id_), stream_(o.stream_),
      overwrite_(o.overwrite_), replaces_(o.replaces_), ours_(o.ours_) {}

SideFile& SideFile::operator=(SideFile&& o) noexcept {
    // Without this test a self-assignment would close the descriptor it is about to keep.
    if (this == &o) return *this;
    if (dir_fd_ >= 0) ::close(dir_fd_);
    option_ = std::move(o.option_);
    path_ = std::move(o.path_);
    dir_path_ = std::move(o.dir_path_);
    name_ = std::move(o.name_);
    extension_ = std::move(o.extension_);
    dir_fd_ = std::exchange(o.dir_fd_, -1);
    dir_id_ = o.dir_id_;
    stream_ = o.stream_;
    overwrite_ = o.overwrite_;
    replaces_ = o.replaces_;
    ours_ = o.ours_;
    return *this;
}

SideFile::~SideFile() {
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

bool SideFile::same_place(const SideFile& o) const {
    // For streams dir_id_ is the device's own inode, so names do not matter. For the rest, "a/x"
    // and "./a/x" match, since directories are compared by inode and not by spelling.
    if (stream_ || o.stream_) return stream_ == o.stream_ && dir_id_ == o.dir_id_;
    return dir_id_ == o.dir_id_ && name_ == o.name_;
}

// Renames the temporary `tmp` over the name: over the run's own file or the one --overwrite gave
// up, or onto a free name; anything else found there (a file made meanwhile) is left alone.
bool SideFile::put_in_place(const std::string& tmp, std::string& why) {
    struct stat st {};
    const bool taken = ::fstatat(dir_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // After the first write the name holds a new inode, so ours_ has to win over replaces_, which
    // still describes the file that was there at the check.
    const std::optional<NodeId> mine = ours_ ? ours_ : replaces_;
    int r;
    if (taken) {
        if (!mine || node(st) != *mine || !S_ISREG(st.st_mode)) {
            why = reason(path_, "another file took the name during the run; it is left as it was");
            return false;
        }
        r = ::renameat(dir_fd_, tmp.c_str(), dir_fd_, name_.c_str());
    } else {
        // The name was free a moment ago but may be taken by now; with RENAME_NOREPLACE the kernel
        // then fails with EEXIST instead of replacing the newcomer.
        r = ::renameat2(dir_fd_, tmp.c_str(), dir_fd_, name_.c_str(), RENAME_NOREPLACE);
        if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the flag: a hard link is made only on a free name too.
            r = ::linkat(dir_fd_, tmp.c_str(), dir_fd_, name_.c_str(), 0);
            // The link leaves the file with two names, so the temporary one is dropped.
            if (r == 0) ::unlinkat(dir_fd_, tmp.c_str(), 0);
        }
    }
    if (r != 0) {
        why = reason_errno(path_, errno);
        return false;
    }
    // A rename keeps the inode, so this is the temporary's identity, now recorded as the run's own
    // file for the next write.
    if (::fstatat(dir_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) ours_ = node(st);
    return true;
}

// Writes given bytes to a path, for write_with. (A named type, not a lambda: the receiver library
// holds no local type information.)
struct BytesWriter {
    std::string_view bytes;
    bool stream; // a device or FIFO, perhaps behind a link (/dev/stdout)
    bool operator()(const std::string& path, std::string& err) const {
        // (An unnamed file is reached through its descriptor's link, which must be followed.)
        const bool follow = stream || path.rfind("/proc/self/fd/", 0) == 0;
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK |
                                                (follow ? 0 : O_NOFOLLOW));
        if (fd < 0) {
            err = reason_errno(path, errno);
            return false;
        }
        const int fl = ::fcntl(fd, F_GETFL);
        // O_NONBLOCK was wanted for the open alone. Left on, a slow reader would make write fail
        // with EAGAIN, which write_all takes for an error.
        if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        const bool wrote = write_all(fd, bytes);
        // Saved because close may overwrite the errno of a failed write.
        const int e = errno;
        // Some file systems report a failed write only at close, so its result counts as well.
        const bool closed = ::close(fd) == 0;
        if (!wrote || !closed) {
            err = reason_errno(path, wrote ? errno : e);
            return false;
        }
        return true;
    }
};

bool SideFile::write(std::string_view bytes, std::string& why) {
    return write_with(BytesWriter{bytes, stream_}, why);
}

bool SideFile::write_with(
    const std::function<bool(const std::string& path, std::string& why)>& writer,
    std::string& why) {
    if (stream_) {
        // A device: no temporary; a FIFO with no reader fails at once instead of waiting.
        std::string err;
        const bool ok = writer(path_, err);
        if (!ok) why = err;
        return ok;
    }
    if (dir_fd_ < 0) {
        // A moved-from object ends up here, as its descriptor is -1.
        why = reason_errno(path_, EBADF);
        return false;
    }
    // A free name: the file is made whole as an unnamed file of the directory and then linked
    // under the name (never over a file), so that nothing named is left half-made whenever the
    // run ends.
    struct stat st {};
    // Only ENOENT proves the name free; after any other error the named temporary below is used.
    const bool name_free =
        ::fstatat(dir_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    if (name_free && ::access("/proc/self/fd", X_OK) == 0) {
        const int fd = ::openat(dir_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0) {
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            std::string err;
            // The writer opens the same inode through the link, while fd keeps it alive until
            // linkat names it. If anything fails, closing fd frees the file and there is nothing
            // to unlink.
            bool ok = writer(self, err);
            if (!ok) {
                replace_all(err, self, path_);
                why = err;
            } else if (::linkat(AT_FDCWD, self.c_str(), dir_fd_, name_.c_str(),
                                AT_SYMLINK_FOLLOW) != 0) {
                why = errno == EEXIST ? reason(path_, "another file took the name during the run; "
                                                      "it is left as it was")
                                      : reason_errno(path_, errno);
                ok = false;
            } else if (::fstat(fd, &st) == 0) {
                ours_ = node(st);
            }
            ::close(fd);
            return ok;
        }
        // A file system without unnamed files: through a named temporary as below.
    }
    // For "plot.svg" the stem is "plot", and the names tried are ".plot.part.svg",
    // ".plot.part1.svg" and so on.
    const std::string stem = name_.substr(0, name_.size() - extension_.size());
    std::string tmp;
    for (int k = 0; k < kMaxTempTries && tmp.empty(); ++k) {
        const std::string cand =
            "." + stem + ".part" + (k == 0 ? "" : std::to_string(k)) + extension_;
        // O_EXCL claims the name: a file already there, or a link, gives EEXIST and the next k is
        // tried. The descriptor is closed at once because the writer opens the file again by path.
        const int fd = ::openat(dir_fd_, cand.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            tmp = cand;
        } else if (errno != EEXIST) {
            why = path_ + ": cannot create files in " + dir_path_ + ": " + std::strerror(errno);
            return false;
        }
    }
    if (tmp.empty()) {
        why = path_ + ": cannot create files in " + dir_path_ + ": " + std::strerror(EEXIST);
        return false;
    }
    // For the root the prefix is dropped, giving "/.x.part" and not "//.x.part".
    const std::string tmp_path = (dir_path_ == "/" ? "" : dir_path_) + "/" + tmp;
    std::string err;
    bool ok = writer(tmp_path, err);
    if (!ok) {
        replace_all(err, tmp_path, path_);
        why = err;
    } else {
        ok = put_in_place(tmp, why);
    }
    // Covers both a failed writer and a refused or failed move; after a success the temporary's
    // name is already gone.
    if (!ok) ::unlinkat(dir_fd_, tmp.c_str(), 0);
    return ok;
}

} // namespace tolvane
