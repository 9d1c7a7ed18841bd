// The recovered file: reading the in-band header and body from the blocks' data symbols,
// writing the output file and the per-block files in the output directory, and the summary.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "blocks/blocks.h"
#include "blocks/blocks_internal.h"
#include "output/stale_files.h"
#include "report/status.h"

namespace tolvane {

namespace {

constexpr int kSodSearchEnd = 84; // the Start of Data search without a trusted name: 4..83
constexpr int32_t kMaxFileLen = 65535;
constexpr uint32_t kMissing = 0xFFFFu; // a symbol index beyond the block reads as illegal
constexpr int kMaxNameTries = 10000;   // name, name.1 .. name.9999

// Writes all of data[0..len) to fd; false on any failure or short write. `stored` (when given)
// grows by the bytes that did reach the file.
bool write_all(int fd, const uint8_t* data, size_t len, int64_t* stored = nullptr) {
    while (len > 0) {
        const ssize_t w = ::write(fd, data, len);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) return false;
        if (stored) *stored += w;
        data += w;
        len -= static_cast<size_t>(w);
    }
    return true;
}

enum OpenResult { kOpened, kOpenFailed, kIsInput };

// Opens `name` in the output directory for writing, truncated, without following a symbolic
// link and only when it is (or becomes) a regular file other than the recording; without
// `replace`, only when it does not exist yet.
OpenResult open_for_write(const OutputDir& dir, const std::string& name, const FileId& avoid,
                          OwnedFd& out, bool replace = true) {
    // Non-blocking open so that a FIFO in the way fails instead of waiting for a reader.
    OwnedFd fd(dir.open(
        name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (replace ? 0 : O_EXCL),
        0666));
    struct stat st {};
    if (fd.fd < 0) {
        const int e = errno;
        // A recording the user may only read still has to be recognised under its own name.
        const bool is_input =
            avoid.valid && dir.lstat(name, st) && st.st_dev == avoid.dev && st.st_ino == avoid.ino;
        errno = is_input ? EEXIST : e;
        return is_input ? kIsInput : kOpenFailed;
    }
    // Something other than a regular file, or the recording itself, is in the way: the name
    // exists (errno says so for the messages).
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EEXIST;
        return kOpenFailed;
    }
    if (avoid.valid && st.st_dev == avoid.dev && st.st_ino == avoid.ino) {
        errno = EEXIST;
        return kIsInput;
    }
    const int fl = ::fcntl(fd.fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd.fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return kOpenFailed;
    if (::ftruncate(fd.fd, 0) != 0) return kOpenFailed;
    out.close();
    out.fd = fd.fd;
    fd.fd = -1;
    return kOpened;
}

std::string block_file_name(const std::string& base, unsigned b) {
    char digits[16];
    const int n = std::snprintf(digits, sizeof digits, "%03u", b);
    return base + std::string(digits, static_cast<size_t>(n > 0 ? n : 0));
}

// The run's list of its files, when it keeps one.
void listed(const OutputDir& dir, Recovery& rc, const std::string& name) {
    if (rc.files) rc.files->add(dir.fd(), name);
}

void unlisted(const OutputDir& dir, Recovery& rc, const std::string& name) {
    if (rc.files) rc.files->forget(dir.fd(), name);
}

bool is_file(const struct stat& st, const FileId& id) {
    return id.valid && st.st_dev == id.dev && st.st_ino == id.ino;
}

// A name another file of the run will take: the name itself, or one of its block files' names.
bool name_is_taken(const Recovery& rc, const std::string& cand) {
    for (const std::string& t : rc.taken_names) {
        if (t == cand) return true;
        if (t.size() == cand.size() + 3 && t.compare(0, cand.size(), cand) == 0 &&
            t.find_first_not_of("0123456789", cand.size()) == std::string::npos)
            return true;
    }
    return false;
}

// Whether a block file of the candidate name already exists (it would have to be replaced).
bool block_file_exists(const OutputDir& dir, const Recovery& rc, const std::string& cand) {
    struct stat st {};
    for (int32_t b = 0; b < rc.nblock; ++b)
        if (dir.lstat(block_file_name(cand, static_cast<unsigned>(b)), st)) return true;
    return false;
}

// Chooses the name the recovered file will have and opens the temporary file its data goes to.
// The recording is never written over (the default name is used instead); a link or another
// non-regular file under the name is refused; an existing regular file is kept (the name gets
// .1, .2, ...) unless rc.overwrite, and so is an existing file under one of the name's block file
// names; a name another file of the run will take is passed over in the same way. A new name is
// reserved at once by creating it empty and exclusively, so that runs at the same time in one
// directory never pick the same one. The temporary is locked and records the reservation
// (output/stale_files.h); what a killed run left in the directory is removed first.
OpenResult open_output(const OutputDir& dir, Recovery& rc) {
    remove_stale_files(dir);
    struct stat st {};
    if (dir.lstat(rc.out_name, st) && is_file(st, rc.input)) {
        if (rc.out_name == kDefaultOutName) return kIsInput;
        rc.out_name = kDefaultOutName;
    }
    bool exists = dir.lstat(rc.out_name, st);
    if (exists && (!S_ISREG(st.st_mode) || is_file(st, rc.input))) return kOpenFailed;
    const std::string base = rc.out_name;
    rc.reserved = false;
    struct stat reservation {};
    if (!(exists && rc.overwrite && !name_is_taken(rc, base))) {
        for (int k = 0; k < kMaxNameTries && !rc.reserved; ++k) {
            const std::string cand = k == 0 ? base : base + "." + std::to_string(k);
            if (name_is_taken(rc, cand) || (!rc.overwrite && block_file_exists(dir, rc, cand)))
                continue;
            const int fd =
                dir.open(cand, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) {
                listed(dir, rc, cand);
                const bool known = ::fstat(fd, &reservation) == 0;
                ::close(fd);
                if (!known) reservation.st_ino = 0; // recorded as nothing: never removed later
                rc.out_name = cand;
                rc.reserved = true;
            } else if (errno != EEXIST) {
                return kOpenFailed;
            }
        }
        if (!rc.reserved) return kOpenFailed;
    }
    // The temporary is made unnamed, locked and marked first, then linked under its name: it never
    // appears without the record that lets a later run remove it should this one be killed.
    OwnedFd unnamed;
    if (::access("/proc/self/fd", X_OK) == 0) {
        unnamed.fd = ::openat(dir.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (unnamed.fd >= 0) {
            rc.lock.close();
            rc.lock.fd = ::fcntl(unnamed.fd, F_DUPFD_CLOEXEC, 0);
            if (rc.lock.fd >= 0)
                mark_run_file(rc.lock.fd,
                              rc.reserved && reservation.st_ino != 0 ? &reservation : nullptr);
        }
    }
    for (int k = 0; k < kMaxNameTries; ++k) {
        const std::string tmp = "." + rc.out_name + ".part" + (k == 0 ? "" : std::to_string(k));
        if (unnamed.fd >= 0) {
            const std::string self = "/proc/self/fd/" + std::to_string(unnamed.fd);
            if (::linkat(AT_FDCWD, self.c_str(), dir.fd(), tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                listed(dir, rc, tmp);
                rc.out.close();
                rc.out.fd = unnamed.fd;
                unnamed.fd = -1;
                rc.tmp_name = tmp;
                if (::fstat(rc.out.fd, &rc.tmp_id) != 0) rc.tmp_id = {};
                return kOpened;
            }
            if (errno != EEXIST) break;
            continue;
        }
        const int fd = dir.open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            listed(dir, rc, tmp);
            rc.out.close();
            rc.out.fd = fd;
            rc.tmp_name = tmp;
            if (::fstat(fd, &rc.tmp_id) != 0) rc.tmp_id = {};
            // The lock lives on a descriptor of its own, which stays open after the data's is
            // closed and until the file is in place.
            rc.lock.close();
            rc.lock.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (rc.lock.fd >= 0)
                mark_run_file(rc.lock.fd,
                              rc.reserved && reservation.st_ino != 0 ? &reservation : nullptr);
            return kOpened;
        }
        if (errno != EEXIST) break;
    }
    rc.lock.close();
    if (rc.reserved) {
        dir.unlink(rc.out_name);
        unlisted(dir, rc, rc.out_name);
    }
    rc.reserved = false;
    return kOpenFailed;
}

// Puts the temporary file in place under the chosen name (over the reservation, or over the
// existing file with overwrite).
void put_in_place(BlockRun& run, Recovery& rc) {
    if (rc.tmp_name.empty()) return;
    // With a list of the run's files, the rename and the list's update are one step for a
    // removal of them from another thread.
    int err = 0;
    if (rc.files) {
        err = rc.files->rename_result(run.dir.fd(), rc.tmp_name, rc.out_name);
    } else if (::renameat(run.dir.fd(), rc.tmp_name.c_str(), run.dir.fd(), rc.out_name.c_str()) !=
               0) {
        err = errno;
    }
    // Put in place or kept as the temporary (said below), it is no leftover for a later run.
    if (rc.lock.fd >= 0) unmark_run_file(rc.lock.fd);
    rc.lock.close();
    if (err != 0) {
        errno = err;
        const std::string m = "cannot put the recovered file in place as " + rc.out_name + ": " +
                              std::strerror(errno) + " (it stays as " + rc.tmp_name + ")";
        run.rep.message(m.c_str());
        rc.write_failed = true;
        run.status = kStatusWriteOutput;
    }
    rc.tmp_name.clear();
    rc.reserved = false;
}

// Appends one body symbol: a byte, or a 0 byte with status 25 for an illegal symbol.
inline void take_body_symbol(BlockRun& run, uint32_t v, std::vector<uint8_t>& bytes) {
    if (v <= 255) {
        bytes.push_back(static_cast<uint8_t>(v));
    } else {
        run.raise(kStatusBodySymbol);
        bytes.push_back(0);
    }
}

// Writes a block's bytes to the output file (status 26 on failure) and, for a good block, its
// block file (status 28 on failure). Returns whether the block was good.
bool store_block_bytes(BlockRun& run, Recovery& rc, const std::vector<uint8_t>& bytes, int32_t b) {
    if (run.counted_bad_late && run.block_flag == '+') run.block_flag = '-';
    BlockSpan span;
    span.block = b;
    span.begin = rc.nwritten;
    span.end = rc.nwritten + static_cast<int64_t>(bytes.size());
    span.good = run.block_flag == '+';
    rc.spans.push_back(span);
    if (rc.out.fd < 0 || !write_all(rc.out.fd, bytes.data(), bytes.size(), &rc.stored)) {
        rc.write_failed = true;
        run.status = kStatusWriteOutput;
        rc.output_failure.note(rc.out.fd < 0 ? EBADF : errno, rc.out_name, true);
    }
    if (run.block_flag != '+') {
        run.nbad += 1;
        return false;
    }
    const unsigned ub = static_cast<unsigned>(b);
    const int w = write_code_block(run.dir, bytes.data(), bytes.size(), rc.blk_name, ub, rc.input,
                                   rc.overwrite, &rc.tmp_id);
    if (w == 0) {
        rc.block_files.push_back(block_file_name(rc.blk_name, ub));
        listed(run.dir, rc, rc.block_files.back());
    }
    if (w < 0) {
        const int e = errno;
        // A block file that did not get all its bytes (a full disk) would claim a good block's
        // bytes it does not hold: it is removed (it is ours, made new by this run).
        if (w == -2) run.dir.unlink(block_file_name(rc.blk_name, ub));
        run.status = kStatusBlockFile;
        rc.block_file_failure.note(e, block_file_name(rc.blk_name, ub), true);
    }
    return true;
}

void finish_output(BlockRun& run, Recovery& rc) {
    if (rc.out.fd >= 0 && !rc.out.close()) {
        rc.write_failed = true;
        run.status = kStatusWriteOutput;
        rc.output_failure.note(errno, rc.out_name, false);
    }
}

// The message of a repeated failure, once: the status line with the number of blocks it hit,
// then the file and the reason.
void say_failure(BlockRun& run, int code, const RepeatedFailure& f) {
    if (!f.any()) return;
    std::string line = erexmsg[code];
    if (f.blocks > 0)
        line += " (" + std::to_string(f.blocks) + (f.blocks == 1 ? " block)" : " blocks)");
    run.rep.message(line.c_str());
    const std::string why = f.path + ": " + std::strerror(f.err != 0 ? f.err : EIO);
    run.rep.message(why.c_str());
}

int recover_header_block(BlockRun& run, Recovery& rc, const uint16_t* d, int ndata) {
    auto sym = [&](int i) -> uint32_t { return i < ndata ? d[i] : kMissing; };
    const bool clean = run.block_flag == '+' && !run.counted_bad_late;

    if (sym(0) != kStartOfHeader) run.raise(kStatusSoh);
    int n = static_cast<int>(sym(1));
    rc.not_a_header = clean && (sym(0) != kStartOfHeader || n > kMaxNameLen);
    if (n > kMaxNameLen) {
        run.raise(kStatusNameLong);
        n = kMaxNameLen;
    }
    if (n == 0) run.raise(kStatusNameShort);
    rc.file_len = static_cast<int32_t>(sym(2) + 256u * sym(3));
    if (rc.file_len > kMaxFileLen) run.raise(kStatusFileLong);

    int idx = 4;
    std::string name;
    if (run.block_flag == '+') {
        int places = 0;
        while (places < n) {
            const uint32_t v = sym(idx);
            if (v == kStartOfData) break;
            if (v > 255) {
                run.raise(kStatusNameSymbol);
                name.push_back('_');
            } else {
                name.push_back(static_cast<char>(static_cast<uint8_t>(v)));
            }
            ++idx;
            ++places;
        }
    } else {
        while (idx < kSodSearchEnd && sym(idx) != kStartOfData) ++idx;
    }
    // A name read from a block that turned out bad (an illegal symbol in it, or a decoding
    // counted bad) is not the sent one: the file takes the default name, which the messages and
    // the summary then give as it is on disk.
    if (run.block_flag != '+' || run.counted_bad_late) name.clear();
    rc.out_name = safe_file_name(name);
    rc.blk_name = rc.out_name;
    rc.name_len = static_cast<int>(rc.out_name.size());

    const std::string wanted = rc.out_name;
    const OpenResult o = open_output(run.dir, rc);
    rc.blk_name = rc.out_name;
    rc.name_len = static_cast<int>(rc.out_name.size());
    if (o == kOpened && rc.out_name != wanted && wanted == safe_file_name(name)) {
        const std::string m = wanted + " is taken: the file goes to " + rc.out_name;
        run.rep.message(m.c_str());
    }
    if (o != kOpened) {
        run.status = kStatusOpenOutput;
        return -1;
    }
    rc.opened = true;

    if (sym(idx) != kStartOfData) {
        run.raise(kStatusSod);
        rc.not_a_header = rc.not_a_header || clean;
    }
    ++idx;
    std::vector<uint8_t> bytes;
    while (idx < ndata && static_cast<int64_t>(bytes.size()) < rc.file_len)
        take_body_symbol(run, sym(idx++), bytes);

    rc.hdr_good = store_block_bytes(run, rc, bytes, 0);
    rc.nwritten = static_cast<int64_t>(bytes.size());
    if (rc.nwritten >= rc.file_len) {
        finish_output(run, rc);
        rc.complete = true;
        return 1;
    }
    return 0;
}

int recover_body_block(BlockRun& run, Recovery& rc, const uint16_t* d, int ndata, int32_t b,
                       int32_t nblk) {
    std::vector<uint8_t> bytes;
    bool done = rc.hdr_good && rc.nwritten >= rc.file_len;
    for (int idx = 0; idx < ndata && !done; ++idx) {
        const uint32_t v = d[idx];
        if (rc.hdr_good) {
            take_body_symbol(run, v, bytes);
            if (rc.nwritten + static_cast<int64_t>(bytes.size()) >= rc.file_len) done = true;
        } else if (v == kEndOfFile) {
            done = true;
        } else {
            take_body_symbol(run, v, bytes);
        }
    }
    store_block_bytes(run, rc, bytes, b);
    rc.nwritten += static_cast<int64_t>(bytes.size());
    if (rc.nwritten >= rc.file_len || done) {
        finish_output(run, rc);
        rc.complete = true;
        if (b != nblk - 1) run.status = kStatusBlocksIgnored; // recorded; printed at the end of run
        return 1;
    }
    return 0;
}

} // namespace

OwnedFd::~OwnedFd() {
    if (fd >= 0) ::close(fd);
}

bool OwnedFd::close() {
    if (fd < 0) return true;
    const int r = ::close(fd);
    fd = -1;
    return r == 0;
}

FileId file_id_of(std::FILE* f) {
    FileId id;
    if (!f) return id;
    struct stat st {};
    if (::fstat(::fileno(f), &st) != 0) return id;
    id.valid = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return id;
}

bool close_output(Recovery& rc) {
    return rc.out.close();
}

int write_code_block(const OutputDir& dir, const uint8_t* data, size_t len, const std::string& base,
                     unsigned b, const FileId& avoid, bool replace, const struct stat* run_tmp) {
    OwnedFd fd;
    const std::string name = block_file_name(base, b);
    if (run_tmp && run_tmp->st_ino != 0 && !replace && ::access("/proc/self/fd", X_OK) == 0) {
        // Made unnamed, marked and filled, then linked under its name (never over a file): a run
        // killed on the way leaves no block file that is not marked as its own.
        fd.fd = ::openat(dir.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd.fd >= 0) {
            mark_block_file(fd.fd, *run_tmp);
            if (!write_all(fd.fd, data, len)) return -3; // (errno says why; nothing was made)
            const std::string self = "/proc/self/fd/" + std::to_string(fd.fd);
            if (::linkat(AT_FDCWD, self.c_str(), dir.fd(), name.c_str(), AT_SYMLINK_FOLLOW) != 0)
                return -1; // (errno says why: the name exists, or the directory refuses it)
            return fd.close() ? 0 : -2;
        }
        // A file system without unnamed files: made under its name as below.
    }
    if (open_for_write(dir, name, avoid, fd, replace) != kOpened) return -1;
    if (run_tmp && run_tmp->st_ino != 0) mark_block_file(fd.fd, *run_tmp);
    const bool wrote = write_all(fd.fd, data, len);
    const int write_err = errno;
    const bool closed = fd.close();
    if (!wrote) errno = write_err; // the reason of the first failure, for the message
    return (wrote && closed) ? 0 : -2;
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (shortest form, no surrogates, at most
// U+10FFFF), or 0 when the bytes there are not one.
size_t utf8_sequence(const std::string& s, size_t i) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char u = at(i);
    if (u < 0x80) return 1;
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF; // the range of the second byte
    if (u >= 0xC2 && u <= 0xDF) {
        n = 2;
    } else if (u >= 0xE0 && u <= 0xEF) {
        n = 3;
        if (u == 0xE0) lo = 0xA0;
        if (u == 0xED) hi = 0x9F;
    } else if (u >= 0xF0 && u <= 0xF4) {
        n = 4;
        if (u == 0xF0) lo = 0x90;
        if (u == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + n > s.size() || at(i + 1) < lo || at(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
    return n;
}

} // namespace

std::string safe_file_name(const std::string& received) {
    std::string s = received;
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8_sequence(s, i);
        if (n == 0) {
            s[i++] = '_'; // not text: shown and named the same everywhere as "_"
            continue;
        }
        const unsigned char u = static_cast<unsigned char>(s[i]);
        if (s[i] == '/' || s[i] == '\\' || u < 32 || u == 127) s[i] = '_';
        i += n;
    }
    if (!s.empty() && s[0] == '.') s[0] = '_';
    if (s.empty()) s = kDefaultOutName;
    return s;
}

std::string utf8_or_underscores(const std::string& s) {
    std::string out = s;
    for (size_t i = 0; i < out.size();) {
        const size_t n = utf8_sequence(out, i);
        if (n == 0) out[i] = '_';
        i += n == 0 ? 1 : n;
    }
    return out;
}

void BlockRun::raise(int code) {
    status = code;
    report_message(rep, code);
    block_flag = '*';
}

void BlockRun::raise_unflagged(int code) {
    status = code;
    report_message(rep, code);
}

int recover_block(BlockRun& run, Recovery& rc, const uint16_t* data, int ndata, int32_t b,
                  int32_t nblk) {
    if (b == 0) return recover_header_block(run, rc, data, ndata);
    return recover_body_block(run, rc, data, ndata, b, nblk);
}

void discard_recovery(const OutputDir& dir, Recovery& rc) {
    rc.out.close();
    if (!rc.tmp_name.empty()) {
        dir.unlink(rc.tmp_name);
        unlisted(dir, rc, rc.tmp_name);
    }
    if (rc.reserved) {
        dir.unlink(rc.out_name);
        unlisted(dir, rc, rc.out_name);
    }
    rc.lock.close();
    for (const std::string& name : rc.block_files) {
        dir.unlink(name);
        unlisted(dir, rc, name);
    }
    rc.tmp_name.clear();
    rc.reserved = false;
    rc.block_files.clear();
}

void summarise_recovery(BlockRun& run, Recovery& rc, int32_t nblk, int32_t last_b) {
    finish_output(run, rc);
    say_failure(run, kStatusWriteOutput, rc.output_failure);
    say_failure(run, kStatusBlockFile, rc.block_file_failure);
    // Every block good: the block files go before the file is put in place, so that a run killed
    // in between leaves only what a later run removes (its marked temporary and reservation).
    if (run.nbad == 0 && nblk > 0) {
        for (const std::string& name : rc.block_files) {
            run.dir.unlink(name);
            unlisted(run.dir, rc, name);
        }
        rc.block_files.clear();
    }
    put_in_place(run, rc);
    if (rc.hdr_good && !rc.complete && rc.nwritten < rc.file_len) run.status = kStatusFileShort;

    run.rep.print("\nDecoded result is file: %s\n\n", rc.out_name.c_str());
    run.rep.print("%3d bad blocks detected, out of %3d total blocks.\n", run.nbad, nblk);
    run.rep.flush_report();

    if (rc.complete && nblk > 0 && last_b == nblk - 1) run.status = kStatusOk;
    // A failed write of the recovered file stays the run's outcome.
    if (rc.write_failed) run.status = kStatusWriteOutput;

    // Kept as the run's result.
    for (const std::string& name : rc.block_files) unlisted(run.dir, rc, name);
    rc.block_files.clear();
}

} // namespace tolvane
