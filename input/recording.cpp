/*
 * Builds recordings from samples, from bytes in memory, from an open descriptor or from a range of
 * another recording, and reads samples back out. Each builder leaves the same layout, header bytes
 * first and little-endian 16-bit words after, with the sample count held apart from the bytes.
 * That count can therefore exceed what read_at delivers, when a file proves shorter than its
 * stated size.
 */
#include "input/recording.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "design/design.h"

namespace tolvane {

Recording Recording::from_samples(const int16_t* x, int64_t n, double t_period) {
    Recording r;
    const int64_t count = n < 0 ? 0 : n;
    r.bytes_.assign(static_cast<size_t>(hdr_lenb + 2 * count), 0);
    for (int64_t i = 0; i < count; ++i) {
        // Taking the unsigned value first keeps sign bits out of the shift: -2 becomes 0xFFFE,
        // stored as FE then FF on a host of either byte order.
        const uint16_t u = static_cast<uint16_t>(x[i]);
        r.bytes_[static_cast<size_t>(hdr_lenb + 2 * i)] = static_cast<unsigned char>(u & 0xFF);
        r.bytes_[static_cast<size_t>(hdr_lenb + 2 * i + 1)] = static_cast<unsigned char>(u >> 8);
    }
    r.nsamp_ = count;
    r.t_period_ = t_period;
    return r;
}

Recording Recording::from_bytes(std::vector<unsigned char> bytes, double t_period) {
    Recording r;
    const int64_t size = static_cast<int64_t>(bytes.size());
    // An odd last byte makes no sample: 5 bytes after the header give 2.
    r.nsamp_ = size > hdr_lenb ? (size - hdr_lenb) / 2 : 0;
    r.t_period_ = t_period;
    r.bytes_ = std::move(bytes);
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
    r.bytes_.resize(static_cast<size_t>(size > 0 ? size : 0));
    size_t got = 0;
    while (got < r.bytes_.size()) {
        // Reading at an explicit offset leaves the descriptor's own position alone, and lets a
        // partial read resume at byte `got`.
        const ssize_t n =
            ::pread(fd, r.bytes_.data() + got, r.bytes_.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && read_errno) *read_errno = errno;
        if (n <= 0) break; // a shorter file (or a read error) leaves the rest absent
        got += static_cast<size_t>(n);
    }
    r.bytes_.resize(got);
    return r;
}

Recording Recording::section(int64_t first, int64_t n) const {
    Recording r;
    r.t_period_ = t_period_;
    r.id_ = id_;
    // A start before the recording shortens the range: first = -3 with n = 10 gives samples 0 to
    // 6.
    if (first < 0) n += first, first = 0;
    if (first > nsamp_) first = nsamp_;
    // Comparing with what remains avoids first + n, which could overflow for a huge n.
    if (n > nsamp_ - first) n = nsamp_ - first;
    if (n < 0) n = 0;
    const size_t hdr = bytes_.size() < static_cast<size_t>(hdr_lenb)
                           ? bytes_.size()
                           : static_cast<size_t>(hdr_lenb);
    // Samples past the end of a short file stay absent, as in the whole recording.
    const int64_t from = hdr_lenb + 2 * first;
    const int64_t size = static_cast<int64_t>(bytes_.size());
    const int64_t to = std::min(size, from + 2 * n);
    r.bytes_.reserve(hdr + static_cast<size_t>(to > from ? to - from : 0));
    r.bytes_.assign(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(hdr));
    // When the stored bytes end before `from`, `to` is the smaller and only the header is copied.
    if (to > from) r.bytes_.insert(r.bytes_.end(), bytes_.begin() + from, bytes_.begin() + to);
    r.nsamp_ = n;
    return r;
}

int64_t Recording::read_at(int64_t offset, int64_t n, int16_t* out) const {
    if (offset < 0) return -1;
    const int64_t size = static_cast<int64_t>(bytes_.size());
    if (offset >= size || n <= 0) return 0;
    // Half a sample at the end is not counted, so the copy stays within the stored bytes.
    int64_t have = (size - offset) / 2;
    if (have > n) have = n;
    const unsigned char* p = bytes_.data() + offset;
    if constexpr (std::endian::native == std::endian::little) {
        // The stored words are already the host's 16-bit integers.
        std::memcpy(out, p, static_cast<size_t>(have) * sizeof(int16_t));
        return have;
    }
    for (int64_t i = 0; i < have; ++i) {
        const unsigned v =
            static_cast<unsigned>(p[2 * i]) | (static_cast<unsigned>(p[2 * i + 1]) << 8);
        out[i] = static_cast<int16_t>(v);
    }
    return have;
}

} // namespace tolvane
