/*
 * Turns the bytes arriving on a descriptor into 16-bit samples of one channel. The constructor
 * reads hdr_lenb bytes and settles the form: a canonical header, something libsndfile can open, or
 * raw samples. Until that is decided, Source keeps what it has read, so that a wrong guess is
 * undone by moving pos back. After that, read() pulls chunks either through libsndfile, whose
 * callbacks draw on the same Source, or straight from Source, and passes them through the
 * resampler when there is one. A failure stays in error_, and later reads return false at once.
 */
#include "listen/stream_input.h"

#include <poll.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "design/design.h"
#include "input/sample_format.h"
#include "listen/resampler.h"

namespace tolvane {

namespace {

constexpr int kTargetRate = 11025;
// Frames asked of libsndfile at a time, about 93 ms of audio at 11025 Hz. vio_read waits for its
// full count, so a larger chunk could hold back the samples of a live stream.
constexpr sf_count_t kChunkFrames = 1024;
constexpr size_t kRawChunk = 8192;

} // namespace

struct StreamInput::Source {
    int fd = -1;
    const std::atomic<bool>* stop = nullptr;
    std::vector<unsigned char> kept; // bytes [0, kept.size()) of the stream, while retained
    bool retain = true;
    int64_t pos = 0;
    int read_errno = 0;
    bool eof = false;

    // Some bytes from the descriptor, as soon as there are any: 0 at the end, on an error or
    // when stopped.
    size_t from_fd(unsigned char* p, size_t n) {
        while (!eof) {
            if (stop && stop->load()) return 0;
            // The 100 ms limit lets the loop look at stop again about ten times a second while the
            // stream is silent. A timeout and an interrupted poll both come round again; neither
            // counts as the end.
            pollfd pfd{fd, POLLIN, 0};
            const int pr = ::poll(&pfd, 1, 100);
            if (pr < 0 && errno != EINTR) {
                read_errno = errno;
                eof = true;
                return 0;
            }
            if (pr <= 0) continue;
            const ssize_t r = ::read(fd, p, n);
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (r < 0) read_errno = errno;
            // The end and a failure both set eof, so the descriptor is not read again; read_errno
            // tells them apart. Being stopped returns 0 without setting either.
            if (r <= 0) {
                eof = true;
                return 0;
            }
            return static_cast<size_t>(r);
        }
        return 0;
    }

    // Some bytes at `pos`: from the kept ones first.
    size_t read_some(unsigned char* p, size_t n) {
        const int64_t have = static_cast<int64_t>(kept.size());
        size_t got = 0;
        // One call is served from one side: with 44 bytes kept, pos 40 and n 100, it returns the 4
        // kept bytes and the next call goes to the descriptor. Callers have to accept short
        // counts.
        if (pos < have) {
            got = std::min(n, static_cast<size_t>(have - pos));
            std::memcpy(p, kept.data() + pos, got);
        } else {
            got = from_fd(p, n);
            if (retain) kept.insert(kept.end(), p, p + got);
        }
        pos += static_cast<int64_t>(got);
        if (!retain && pos >= have && !kept.empty()) {
            // Past the kept bytes: positions go on counting, the bytes are no longer needed.
            kept.clear();
            kept.shrink_to_fit();
            // With 44 bytes kept and the next 100 just read, pos goes from 144 to 100 and base
            // from 0 to 44, so base + pos is still 144.
            pos -= have;
            base += have;
        }
        return got;
    }

    // Exactly n bytes unless the stream ends first.
    size_t read_full(unsigned char* p, size_t n) {
        size_t got = 0;
        while (got < n) {
            const size_t r = read_some(p + got, n - got);
            if (r == 0) break;
            got += r;
        }
        return got;
    }

    int64_t base = 0; // stream offset of pos 0 once the kept bytes are gone
};

namespace {

sf_count_t vio_len(void*) {
    return std::numeric_limits<sf_count_t>::max() / 4; // a stream: its length is not known
}

// Offsets here count from the start of the stream. Going back works among the bytes kept while the
// header is examined, and going forward past them is done by reading and discarding. Seeking from
// the end is refused, as the end is not known.
sf_count_t vio_seek(sf_count_t offset, int whence, void* user) {
    auto* s = static_cast<StreamInput::Source*>(user);
    const int64_t here = s->base + s->pos;
    if (whence == SEEK_END) return -1;
    const int64_t to = whence == SEEK_CUR ? here + offset : offset;
    if (to >= s->base && to <= s->base + static_cast<int64_t>(s->kept.size())) {
        s->pos = to - s->base; // within the kept bytes
        return to;
    }
    if (to < here) return -1; // a stream cannot go back further
    unsigned char skip[4096];
    while (s->base + s->pos < to) {
        const int64_t left = to - (s->base + s->pos);
        if (s->read_some(skip, static_cast<size_t>(std::min<int64_t>(4096, left))) == 0) return -1;
    }
    return to;
}

// A short count reads as the end of the data to libsndfile, so this waits for all of it instead of
// passing on what the pipe had ready.
sf_count_t vio_read(void* ptr, sf_count_t count, void* user) {
    if (count <= 0) return 0;
    return static_cast<sf_count_t>(static_cast<StreamInput::Source*>(user)->read_full(
        static_cast<unsigned char*>(ptr), static_cast<size_t>(count)));
}

sf_count_t vio_write(const void*, sf_count_t, void*) {
    return 0;
}

sf_count_t vio_tell(void* user) {
    auto* s = static_cast<StreamInput::Source*>(user);
    return s->base + s->pos;
}

} // namespace

struct StreamInput::Sndfile {
    SF_VIRTUAL_IO vio{vio_len, vio_seek, vio_read, vio_write, vio_tell};
    SF_INFO info{};
    SNDFILE* f = nullptr;
    std::vector<int32_t> ibuf;
    std::vector<double> dbuf;
    // The handle holds a pointer to Source, which has to outlive it: src_ is declared before sf_
    // in StreamInput and so is destroyed after it.
    ~Sndfile() {
        if (f) sf_close(f);
    }
};

StreamInput::StreamInput(int fd, const AudioReadOptions& opt, const std::atomic<bool>* stop)
    : src_(std::make_unique<Source>()) {
    src_->fd = fd;
    src_->stop = stop;
    unsigned char h[hdr_lenb] = {};
    const size_t hn = src_->read_full(h, sizeof h);
    if (src_->read_errno != 0) {
        error_ = AudioError::kRead;
        detail_ = std::strerror(src_->read_errno);
        return;
    }
    uint32_t rate = 0;
    int in_rate = 0;
    if (is_canonical_pcm16_mono(h, hn, rate)) {
        kind_ = AudioKind::kCanonical;
        file_rate_ = rate;
        // A header's rate may not fit an int: 4000000000 becomes 2147483647 here instead of a
        // negative number, while file_rate_ keeps the value as read.
        in_rate = static_cast<int>(std::min<uint32_t>(rate, std::numeric_limits<int32_t>::max()));
    } else {
        // libsndfile has to see the stream from its first byte, including the header already
        // consumed by the canonical test.
        src_->pos = 0;
        auto sf = std::make_unique<Sndfile>();
        sf->f = sf_open_virtual(&sf->vio, SFM_READ, &sf->info, src_.get());
        if (sf->f && sf->info.channels >= 1 && sf->info.samplerate >= 1) {
            kind_ = AudioKind::kDecoded;
            channels_ = sf->info.channels;
            file_rate_ = sf->info.samplerate;
            in_rate = file_rate_;
            format_ = format_name(sf->info.format);
            as_int_ = integer_subtype(sf->info.format);
            if (!as_int_) sf_command(sf->f, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
            const size_t ch = static_cast<size_t>(channels_);
            sf->ibuf.resize(as_int_ ? ch * kChunkFrames : 0);
            sf->dbuf.resize(as_int_ ? 0 : ch * kChunkFrames);
            sf_ = std::move(sf);
        } else {
            // Not a failure: the stream is taken as raw and error_ stays kNone, while detail_
            // keeps libsndfile's reason for refusing it.
            detail_ = sf ? sf_strerror(sf->f) : "";
            kind_ = AudioKind::kRaw;
            src_->pos = hdr_lenb; // raw samples after the first 44 bytes
        }
    }
    // From here on nothing more is added to the kept bytes, and they go once they have been read.
    // Otherwise a long stream would pile up in memory.
    src_->retain = false;
    // Channel 0 is taken as the first. Canonical and raw streams leave channels_ at 1, so asking
    // them for channel 2 fails here.
    const int want = opt.channel == 0 ? 1 : opt.channel;
    if (want < 1 || want > channels_) {
        error_ = AudioError::kNoChannel;
        return;
    }
    channel_ = want;
    if (kind_ != AudioKind::kRaw && !opt.rate_given && in_rate != kTargetRate &&
        !file_rate_accepted(file_rate_)) {
        // (A header saying 1 Hz would turn each sample into 11025.)
        error_ = AudioError::kRate;
        return;
    }
    // A raw stream states no rate, and a rate given by the caller overrides the header's; in both
    // cases the samples pass through unresampled.
    if (kind_ != AudioKind::kRaw && !opt.rate_given && in_rate != kTargetRate) {
        auto r = std::make_unique<StreamResampler>(in_rate);
        if (!r->ok()) {
            error_ = AudioError::kResample;
            detail_ = r->error();
            return;
        }
        resampler_ = std::move(r);
    }
}

// Defined here, where Source and Sndfile are complete types, as the unique_ptrs holding them need
// that to delete them.
StreamInput::~StreamInput() = default;

void StreamInput::emit(const float* x, size_t n, std::vector<int16_t>& out) {
    if (!resampler_->process(x, n, out)) {
        error_ = AudioError::kResample;
        detail_ = resampler_->error();
    }
}

bool StreamInput::read(std::vector<int16_t>& out) {
    out.clear();
    if (error_ != AudioError::kNone) return false;
    // A chunk may yield nothing, as when the resampler is still gathering input or a raw read
    // brought a single byte, so the loop goes on until there is a sample or the stream ends.
    while (out.empty() && !ended_) {
        std::vector<float> wide;
        if (sf_) {
            Sndfile& sf = *sf_;
            const sf_count_t got = as_int_ ? sf_readf_int(sf.f, sf.ibuf.data(), kChunkFrames)
                                           : sf_readf_double(sf.f, sf.dbuf.data(), kChunkFrames);
            if (got <= 0) {
                ended_ = true;
                // A failed descriptor read is reported further down with its own errno, and a
                // raised stop may cut the data short with nothing wrong in it, so libsndfile's
                // error counts only when neither applies.
                if (src_->read_errno == 0 && sf_error(sf.f) != SF_ERR_NO_ERROR &&
                    !(src_->stop && src_->stop->load())) {
                    error_ = AudioError::kRead;
                    detail_ = sf_strerror(sf.f);
                }
            }
            const size_t ch = static_cast<size_t>(channels_);
            const size_t pick = static_cast<size_t>(channel_ - 1);
            for (sf_count_t f = 0; f < got; ++f) {
                // Samples are interleaved by frame: channel 2 of a stereo stream has pick 1, so
                // its sample in frame 3 is at 3 * 2 + 1 = 7.
                const size_t k = static_cast<size_t>(f) * ch + pick;
                if (as_int_) {
                    // The integers fill 32 bits. Dividing by 65536 brings them to the 16-bit scale
                    // and keeps the fraction for the resampler: 1073741824 becomes 16384.0.
                    if (resampler_)
                        wide.push_back(static_cast<float>(sf.ibuf[k] / 65536.0));
                    else
                        out.push_back(top16(sf.ibuf[k]));
                } else {
                    const double v = sf.dbuf[k] * 32767.0;
                    if (resampler_)
                        wide.push_back(static_cast<float>(std::clamp(v, -1.0e6, 1.0e6)));
                    else
                        out.push_back(round_clip(v));
                }
            }
        } else {
            unsigned char b[kRawChunk];
            size_t n = src_->read_some(b, sizeof b);
            if (n == 0) ended_ = true;
            size_t i = 0;
            auto put = [&](unsigned lo, unsigned hi) {
                const int16_t v = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
                if (resampler_)
                    wide.push_back(static_cast<float>(v));
                else
                    out.push_back(v);
            };
            // Reads may split a sample. After reads of 3 and 5 bytes, the third byte waits in
            // carry_, is paired with the first byte of the second read, and the remaining four
            // make two samples. A lone byte at the very end is dropped.
            if (has_carry_ && n > 0) {
                put(carry_, b[0]);
                has_carry_ = false;
                i = 1;
            }
            for (; i + 1 < n; i += 2) put(b[i], b[i + 1]);
            if (i < n) carry_ = b[i], has_carry_ = true;
        }
        if (src_->read_errno != 0) {
            error_ = AudioError::kRead;
            detail_ = std::strerror(src_->read_errno);
            ended_ = true;
        }
        if (resampler_) {
            if (!wide.empty()) emit(wide.data(), wide.size(), out);
            // A call without input flushes the resampler. It happens once, since the loop is not
            // entered again after ended_ is set.
            if (ended_) emit(nullptr, 0, out); // what the resampler still holds
        }
    }
    // Samples that came along with the end or an error are still handed over; the call after that
    // returns false.
    return !out.empty();
}

} // namespace tolvane
