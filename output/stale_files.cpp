/*
 * Removes what dead runs left in a directory, with a lock to tell dead from live and an extended
 * attribute to tell whose a file is. The attribute takes three forms, "none", "reserved DEV INO"
 * and "block DEV INO", written by the mark functions and parsed back by read_record and
 * read_block_mark. remove_stale_files first handles names shaped like temporaries and collects the
 * identity of each one it unlinks, then matches the block marks of the other names against that
 * collection. A block file therefore goes only in the same call as its temporary.
 */
#include "output/stale_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tolvane {

namespace {

// The whole file, exclusively.
bool lock_file(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // A length of 0 reaches to the end of the file however far it grows.
    fl.l_len = 0;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// What the attribute of a temporary says.
struct Record {
    bool ours = false;
    bool reserved = false;
    uint64_t dev = 0;
    uint64_t ino = 0;
};

Record read_record(int fd) {
    Record r;
    char buf[96];
    const ssize_t n = ::fgetxattr(fd, kRunAttribute, buf, sizeof buf - 1);
    if (n <= 0) return r;
    // The value is stored without a terminator; reading at most 95 bytes leaves room for this one.
    buf[n] = '\0';
    if (std::strcmp(buf, "none") == 0) {
        r.ours = true;
        return r;
    }
    uint64_t dev = 0, ino = 0;
    int used = 0;
    // %n yields the characters consumed, which must be the whole value: "reserved 8 42" gives 13
    // of 13, while trailing text makes the counts differ and the record is refused.
    if (std::sscanf(buf, "reserved %" SCNu64 " %" SCNu64 "%n", &dev, &ino, &used) == 2 &&
        used == n) {
        r.ours = r.reserved = true;
        r.dev = dev;
        r.ino = ino;
    }
    return r;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The temporary a block file's mark names, or none.
bool read_block_mark(int fd, uint64_t& dev, uint64_t& ino) {
    char buf[96];
    const ssize_t n = ::fgetxattr(fd, kRunAttribute, buf, sizeof buf - 1);
    if (n <= 0) return false;
    buf[n] = '\0';
    int used = 0;
    return std::sscanf(buf, "block %" SCNu64 " %" SCNu64 "%n", &dev, &ino, &used) == 2 && used == n;
}

// Removes the temporary `name` if its run is gone (and its reservation with it); the count of
// files removed. The temporary's identity goes to `gone`.
int remove_if_stale(const OutputDir& dir, const std::string& name, std::vector<struct stat>& gone) {
    const std::string reserved = reserved_name_of(name);
    if (reserved.empty()) return 0;
    // Write access is needed for a write lock, and O_NONBLOCK keeps a FIFO with such a name from
    // stalling the scan.
    const int fd = dir.open(name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) return 0;
    int removed = 0;
    struct stat st {
    }, now{};
    // If fstat fails the mode counts as 0, so the record stays empty and the file is left alone.
    const Record rec =
        S_ISREG((::fstat(fd, &st) == 0 ? st.st_mode : 0)) ? read_record(fd) : Record{};
    // The lock is had only when no live run holds it; the name must still be the file locked.
    if (rec.ours && lock_file(fd) && dir.lstat(name, now) && same_file(now, st)) {
        struct stat rs {};
        // The reservation goes before the temporary: if the process ends in between, the record is
        // still there for a later run to find.
        if (rec.reserved && dir.lstat(reserved, rs) && S_ISREG(rs.st_mode) && rs.st_size == 0 &&
            static_cast<uint64_t>(rs.st_dev) == rec.dev &&
            static_cast<uint64_t>(rs.st_ino) == rec.ino && dir.unlink(reserved))
            ++removed;
        if (dir.unlink(name)) {
            ++removed;
            // Listed only once unlinked, so the block files of a temporary that could not be
            // removed are kept with it.
            gone.push_back(st);
        }
    }
    ::close(fd);
    return removed;
}

} // namespace

bool mark_run_file(int fd, const struct stat* reserved) {
    // The lock comes first, because a recorded file without a lock looks like a dead run's to
    // remove_if_stale.
    if (!lock_file(fd)) return false;
    char buf[96];
    int n = 0;
    if (reserved)
        n = std::snprintf(buf, sizeof buf, "reserved %" PRIu64 " %" PRIu64,
                          static_cast<uint64_t>(reserved->st_dev),
                          static_cast<uint64_t>(reserved->st_ino));
    else
        n = std::snprintf(buf, sizeof buf, "none");
    if (n > 0) ::fsetxattr(fd, kRunAttribute, buf, static_cast<size_t>(n), 0);
    return true;
}

void unmark_run_file(int fd) {
    ::fremovexattr(fd, kRunAttribute);
}

void mark_block_file(int fd, const struct stat& run_tmp) {
    char buf[96];
    const int n =
        std::snprintf(buf, sizeof buf, "block %" PRIu64 " %" PRIu64,
                      static_cast<uint64_t>(run_tmp.st_dev), static_cast<uint64_t>(run_tmp.st_ino));
    if (n > 0) ::fsetxattr(fd, kRunAttribute, buf, static_cast<size_t>(n), 0);
}

std::string reserved_name_of(const std::string& tmp_name) {
    // "." + NAME + ".part" + optional digits, NAME not empty.
    const size_t at = tmp_name.rfind(".part");
    // The shortest valid name is ".a.part", 7 characters with ".part" at index 2.
    if (tmp_name.size() < 7 || tmp_name[0] != '.' || at == std::string::npos || at < 2) return "";
    for (size_t i = at + 5; i < tmp_name.size(); ++i)
        if (tmp_name[i] < '0' || tmp_name[i] > '9') return "";
    // For ".movie.mkv.part12" at is 10, so the 9 characters from index 1 give "movie.mkv".
    return tmp_name.substr(1, at - 1);
}

int remove_stale_files(const OutputDir& dir) {
    if (!dir.valid()) return 0;
    // closedir closes the descriptor it reads from, so the stream gets one of its own and dir
    // keeps its.
    const int dfd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return 0;
    DIR* d = ::fdopendir(dfd);
    if (!d) {
        ::close(dfd);
        return 0;
    }
    std::vector<std::string> candidates, others;
    // All names are gathered first, so that nothing is unlinked while the directory is being read.
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        (reserved_name_of(name).empty() ? others : candidates).push_back(name);
    }
    ::closedir(d);
    int removed = 0;
    std::vector<struct stat> gone;
    for (const std::string& name : candidates) removed += remove_if_stale(dir, name, gone);
    if (gone.empty()) return removed;
    // The block files those runs marked (no other run's, no user's: the mark names a temporary
    // just proved a dead run's).
    for (const std::string& name : others) {
        const int fd = dir.open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
        if (fd < 0) continue;
        struct stat st {};
        uint64_t dev = 0, ino = 0;
        bool theirs = false;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read_block_mark(fd, dev, ino))
            for (const struct stat& g : gone)
                theirs = theirs || (static_cast<uint64_t>(g.st_dev) == dev &&
                                    static_cast<uint64_t>(g.st_ino) == ino);
        ::close(fd);
        struct stat now {};
        // The name is looked up again, since it may have passed to another file after the mark was
        // read.
        if (theirs && dir.lstat(name, now) && same_file(now, st) && dir.unlink(name)) ++removed;
    }
    return removed;
}

} // namespace tolvane
