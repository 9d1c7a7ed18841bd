#include "input/recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "design/design.h"

namespace tolvane {

// The recording's own descriptor of its file, closed with the last recording that reads it.
struct Recording::OpenFile {
    int fd = -1;
    // The first place the reads fell short (-1: none yet; the smallest offset where several
    // did, so that the place does not depend on which thread read first) and its errno.
    mutable std::atomic<int64_t> short_at{-1};
    mutable std::atomic<int> short_err{0};
    explicit OpenFile(int f) : fd(f) {}
    void fell_short(int64_t offset, int err) const {
        int64_t seen = short_at.load();
        while (seen < 0 || offset < seen) {
            if (short_at.compare_exchange_weak(seen, offset)) {
                short_err.store(err);
                return;
            }
        }
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

namespace {

// pread until n bytes came, the file ended or a read failed; returns the bytes read, and sets
// `err` to the errno of a failed read (0 when none failed).
int64_t pread_full(int fd, unsigned char* out, int64_t n, int64_t offset, int& err) {
    int64_t got = 0;
    err = 0;
    while (got < n) {
        const ssize_t r =
            ::pread(fd, out + got, static_cast<size_t>(n - got), static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) err = errno;
        if (r <= 0) break; // the end of a shorter file, or a read error: the rest is absent
        got += r;
    }
    return got;
}

// 16-bit little-endian words from p into out.
void copy_words(const unsigned char* p, int64_t n, int16_t* out) {
    if constexpr (std::endian::native == std::endian::little) {
        // The stored words are already the host's 16-bit integers.
        std::memcpy(out, p, static_cast<size_t>(n) * sizeof(int16_t));
        return;
    }
    for (int64_t i = 0; i < n; ++i) {
        const unsigned v =
            static_cast<unsigned>(p[2 * i]) | (static_cast<unsigned>(p[2 * i + 1]) << 8);
        out[i] = static_cast<int16_t>(v);
    }
}

} // namespace

Recording Recording::from_samples(const int16_t* x, int64_t n, double t_period) {
    Recording r;
    const int64_t count = n < 0 ? 0 : n;
    r.bytes_.assign(static_cast<size_t>(hdr_lenb + 2 * count), 0);
    for (int64_t i = 0; i < count; ++i) {
        const uint16_t u = static_cast<uint16_t>(x[i]);
        r.bytes_[static_cast<size_t>(hdr_lenb + 2 * i)] = static_cast<unsigned char>(u & 0xFF);
        r.bytes_[static_cast<size_t>(hdr_lenb + 2 * i + 1)] = static_cast<unsigned char>(u >> 8);
    }
    r.size_ = static_cast<int64_t>(r.bytes_.size());
    r.nsamp_ = count;
    r.t_period_ = t_period;
    return r;
}

Recording Recording::from_bytes(std::vector<unsigned char> bytes, double t_period) {
    Recording r;
    const int64_t size = static_cast<int64_t>(bytes.size());
    r.nsamp_ = size > hdr_lenb ? (size - hdr_lenb) / 2 : 0;
    r.t_period_ = t_period;
    r.bytes_ = std::move(bytes);
    r.size_ = size;
    return r;
}

Recording Recording::from_fd(int fd, int64_t size, double t_period, int* read_errno) {
    if (read_errno) *read_errno = 0;
    Recording r;
    r.t_period_ = t_period;
    r.nsamp_ = size > hdr_lenb ? (size - hdr_lenb) / 2 : 0;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        r.id_.valid = true;
        r.id_.dev = st.st_dev;
        r.id_.ino = st.st_ino;
    }
    if (size <= 0) return r;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        if (read_errno) *read_errno = errno;
        return r;
    }
    r.file_ = std::make_shared<const OpenFile>(own);
    r.size_ = size;
    // A file that cannot be read at all says so now, not as a recording of silence.
    unsigned char probe[hdr_lenb];
    const ssize_t n = [&] {
        ssize_t k;
        do {
            k = ::pread(own, probe, static_cast<size_t>(std::min<int64_t>(size, hdr_lenb)), 0);
        } while (k < 0 && errno == EINTR);
        return k;
    }();
    if (n < 0 && read_errno) *read_errno = errno;
    return r;
}

int64_t Recording::read_bytes(int64_t offset, int64_t n, unsigned char* out) const {
    if (n > size_ - offset) n = size_ - offset;
    if (n <= 0) return 0;
    if (file_) {
        int err = 0;
        const int64_t got = pread_full(file_->fd, out, n, offset, err);
        if (got < n) file_->fell_short(offset + got, err);
        return got;
    }
    std::memcpy(out, bytes_.data() + offset, static_cast<size_t>(n));
    return n;
}

Recording Recording::section(int64_t first, int64_t n) const {
    Recording r;
    r.t_period_ = t_period_;
    r.id_ = id_;
    if (first < 0) n += first, first = 0;
    if (first > nsamp_) first = nsamp_;
    if (n > nsamp_ - first) n = nsamp_ - first;
    if (n < 0) n = 0;
    r.nsamp_ = n;
    // Samples past the end of a short file stay absent, as in the whole recording.
    const int64_t hdr = std::min<int64_t>(size_, hdr_lenb);
    const int64_t from = hdr_lenb + 2 * first;
    const int64_t to = std::min(size_, from + 2 * n);
    const int64_t body = to > from ? to - from : 0;
    r.bytes_.resize(static_cast<size_t>(hdr + body));
    int64_t got = read_bytes(0, hdr, r.bytes_.data());
    if (got == hdr) got += read_bytes(from, body, r.bytes_.data() + hdr);
    r.bytes_.resize(static_cast<size_t>(got));
    r.size_ = got;
    return r;
}

int64_t Recording::read_at(int64_t offset, int64_t n, int16_t* out) const {
    if (offset < 0) return -1;
    if (offset >= size_ || n <= 0) return 0;
    int64_t want = (size_ - offset) / 2;
    if (want > n) want = n;
    if (!file_) {
        copy_words(bytes_.data() + offset, want, out);
        return want;
    }
    // Through a small buffer, so that a file that ends early on an odd byte leaves out beyond
    // the complete words untouched.
    unsigned char buf[8192];
    int64_t done = 0, pos = offset;
    int64_t carry = 0; // a byte read but not yet part of a word, at buf[0]
    while (done < want) {
        const int64_t ask =
            std::min<int64_t>(static_cast<int64_t>(sizeof buf) - carry, 2 * (want - done) - carry);
        int err = 0;
        const int64_t r = pread_full(file_->fd, buf + carry, ask, pos, err);
        if (r < ask) file_->fell_short(pos + (r > 0 ? r : 0), err);
        if (r <= 0) break;
        pos += r;
        const int64_t bytes = carry + r;
        const int64_t words = bytes / 2;
        copy_words(buf, words, out + done);
        done += words;
        carry = bytes % 2;
        if (carry) buf[0] = buf[bytes - 1];
        if (r < ask) break; // the file ended
    }
    return done;
}

Recording::ReadWatch Recording::read_watch() const {
    ReadWatch w;
    w.file_ = file_;
    return w;
}

std::optional<Recording::Shortfall> Recording::ReadWatch::shortfall() const {
    if (!file_) return std::nullopt;
    const int64_t at = file_->short_at.load();
    if (at < 0) return std::nullopt;
    return Shortfall{at, file_->short_err.load()};
}

} // namespace tolvane
