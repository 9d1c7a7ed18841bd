/*
 * Turns a recording held in a file descriptor or in memory into a Recording of 16-bit mono
 * samples, and collects a stream into memory first where that is needed. Each reader checks for
 * the plain 16-bit mono WAV header itself and takes that layout directly. Other input goes to
 * libsndfile through a ByteSource, and what libsndfile does not recognise is taken as raw samples.
 * Files at other rates pass through soxr to 11025 Hz unless the caller gave a rate. Failures come
 * back in the result's error and detail fields, and running out of memory is turned into such an
 * error too.
 */
#include "input/audio_file.h"

#include <poll.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "design/design.h"
#include "input/sample_format.h"

namespace tolvane {

namespace {

constexpr int kTargetRate = 11025;
constexpr sf_count_t kChunkFrames = 16384;

// The file's bytes as libsndfile sees them: a regular file read with pread (no shared file
// position), or bytes in memory.
struct ByteSource {
    // The descriptor is used only when mem is null, and neither is owned here: whoever fills in
    // the source keeps it valid until libsndfile's handle is closed.
    int fd = -1;
    const unsigned char* mem = nullptr;
    sf_count_t size = 0;
    sf_count_t pos = 0;
    // Keeps the errno of a failed pread, because the callback can only hand libsndfile a short
    // count, which looks like the end of the file. decode_opened looks at it after the last chunk.
    int read_errno = 0;
};

sf_count_t src_len(void* user) {
    return static_cast<ByteSource*>(user)->size;
}

sf_count_t src_seek(sf_count_t offset, int whence, void* user) {
    auto* s = static_cast<ByteSource*>(user);
    sf_count_t to = offset;
    if (whence == SEEK_CUR) to = s->pos + offset;
    if (whence == SEEK_END) to = s->size + offset;
    // A target before the start is refused and leaves the position alone. One past the end is
    // accepted, and src_read then returns 0 there.
    if (to < 0) return -1;
    s->pos = to;
    return to;
}

sf_count_t src_read(void* ptr, sf_count_t count, void* user) {
    auto* s = static_cast<ByteSource*>(user);
    // This test also covers an empty memory source, whose mem may be null: size is 0, so the code
    // never falls through to pread with fd -1.
    if (count <= 0 || s->pos >= s->size) return 0;
    const sf_count_t n = std::min(count, s->size - s->pos);
    if (s->mem) {
        std::memcpy(ptr, s->mem + s->pos, static_cast<size_t>(n));
        s->pos += n;
        return n;
    }
    sf_count_t got = 0;
    // pread may return fewer bytes than asked, so the loop goes on until the count is met, the
    // file ends or a real error comes. Bytes got before an error are still delivered.
    while (got < n) {
        const ssize_t r = ::pread(s->fd, static_cast<char*>(ptr) + got,
                                  static_cast<size_t>(n - got), static_cast<off_t>(s->pos + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) s->read_errno = errno;
        if (r <= 0) break;
        got += r;
    }
    s->pos += got;
    return got;
}

// Fills the write slot of the callback table; the source is only ever opened with SFM_READ.
sf_count_t src_write(const void*, sf_count_t, void*) {
    return 0;
}

sf_count_t src_tell(void* user) {
    return static_cast<ByteSource*>(user)->pos;
}

struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

// Builds the value byte by byte, so it depends on neither the machine's byte order nor alignment:
// 11 2B 00 00 in hex gives 0x2B11 = 11025. Widening first keeps the top byte's shift out of signed
// int.
uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t le16(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}

// Resamples x (16-bit scale) from `rate` to 11025 Hz. False when the resampler fails.
// x is freed once resampled, before the 16-bit samples are made.
bool resample(std::vector<float>&& x, double rate, std::vector<int16_t>& out, std::string& err) {
    const double ratio = kTargetRate / rate;
    // The output length follows from the ratio: 88200 samples at 44100 Hz give 88200 * 0.25 =
    // 22050.
    const size_t olen = static_cast<size_t>(std::llround(static_cast<double>(x.size()) * ratio));
    std::vector<float> y(olen + 1, 0.0f);
    size_t idone = 0, odone = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    // One channel in a single call. soxr reports in odone how many samples it really made, and
    // only those are rounded into out.
    const soxr_error_t e = soxr_oneshot(rate, kTargetRate, 1, x.data(), x.size(), &idone, y.data(),
                                        olen, &odone, &io, &q, &rt);
    // Swapping with an empty vector really releases the memory, which clear() would not do.
    std::vector<float>().swap(x);
    if (e) {
        err = e;
        return false;
    }
    out.resize(odone);
    for (size_t i = 0; i < odone; ++i) out[i] = round_clip(y[i]);
    return true;
}

// Decodes the file libsndfile opened: the chosen channel, rounded to 16 bits, resampled when
// needed, into result.rec.
void decode_opened(SNDFILE* sf, const SF_INFO& info, ByteSource& src, const AudioReadOptions& opt,
                   AudioReadResult& res) {
    // Set before the checks below, so a refused file still reports its kind, channel count, rate
    // and format along with the error.
    res.kind = AudioKind::kDecoded;
    res.channels = info.channels;
    res.file_rate = info.samplerate;
    res.format = format_name(info.format);
    // Channels count from 1, and 0 means that none was chosen, which takes the first.
    const int want = opt.channel == 0 ? 1 : opt.channel;
    if (want < 1 || want > info.channels) {
        res.error = AudioError::kNoChannel;
        return;
    }
    res.channel = want;
    const bool resample_it = !opt.rate_given && info.samplerate != kTargetRate;
    if (resample_it && !file_rate_accepted(info.samplerate)) {
        res.error = AudioError::kRate;
        return;
    }
    // SF_COUNT_MAX is libsndfile's mark for an unknown length, so such a file is not refused here
    // but bounded by the running count in the loop.
    if (info.frames > opt.max_frames && info.frames != SF_COUNT_MAX) {
        res.error = AudioError::kTooLong;
        res.frames = info.frames;
        return;
    }
    const bool as_int = integer_subtype(info.format);
    const size_t ch = static_cast<size_t>(info.channels);
    const size_t pick = static_cast<size_t>(want - 1);

    std::vector<int16_t> pcm;
    std::vector<float> wide; // 16-bit scale, before rounding, for the resampler
    // Reserves only for a length within the limit, so a false length in the header cannot ask for
    // more memory than max_frames samples need.
    if (info.frames > 0 && info.frames <= opt.max_frames) {
        (resample_it ? wide.reserve(static_cast<size_t>(info.frames))
                     : pcm.reserve(static_cast<size_t>(info.frames)));
    }
    // Only the buffer for the chosen sample form gets memory; the other stays empty.
    std::vector<int32_t> ibuf(as_int ? ch * kChunkFrames : 0);
    std::vector<double> dbuf(as_int ? 0 : ch * kChunkFrames);
    if (!as_int) sf_command(sf, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
    for (int64_t held = 0;;) {
        const sf_count_t got = as_int ? sf_readf_int(sf, ibuf.data(), kChunkFrames)
                                      : sf_readf_double(sf, dbuf.data(), kChunkFrames);
        if (got <= 0) break;
        // A file whose length was unknown (or wrong) in its header is bounded as it decodes.
        held += got;
        // Tested before the chunk is stored, so the sample vectors never hold more than max_frames
        // entries.
        if (held > opt.max_frames) {
            res.error = AudioError::kTooLong;
            res.frames = held;
            return;
        }
        for (sf_count_t f = 0; f < got; ++f) {
            // Frames are interleaved: in a stereo file with channel 2 chosen, pick is 1 and frame
            // 2 is found at 2 * 2 + 1 = 5.
            const size_t k = static_cast<size_t>(f) * ch + pick;
            if (as_int) {
                if (resample_it)
                    wide.push_back(static_cast<float>(ibuf[k] / 65536.0));
                else
                    pcm.push_back(top16(ibuf[k]));
            } else {
                // Full scale 1.0 becomes 32767. Values beyond it are kept for the resampler up to
                // the wide clamp below and clipped to 16 bits only after resampling.
                const double v = dbuf[k] * 32767.0;
                if (resample_it)
                    wide.push_back(static_cast<float>(std::clamp(v, -1.0e6, 1.0e6)));
                else
                    pcm.push_back(round_clip(v));
            }
        }
    }
    // Checked before libsndfile's own state, since a failed read reaches the library as a short
    // count and the system's message tells more.
    if (src.read_errno != 0) {
        res.error = AudioError::kRead;
        res.detail = std::strerror(src.read_errno);
        return;
    }
    if (sf_error(sf) != SF_ERR_NO_ERROR) {
        res.error = AudioError::kRead;
        res.detail = sf_strerror(sf);
        return;
    }
    double t_period = opt.t_period;
    if (resample_it) {
        if (!resample(std::move(wide), info.samplerate, pcm, res.detail)) {
            res.error = AudioError::kResample;
            return;
        }
        res.resampled = true;
        // The samples now run at 11025 Hz, so the period that came with the options no longer
        // applies.
        t_period = kDefaultTPeriod;
    }
    res.rec = Recording::from_samples(pcm.data(), static_cast<int64_t>(pcm.size()), t_period);
}

// Tries libsndfile on the source; false when it does not recognise the file.
bool try_sndfile(ByteSource& src, const AudioReadOptions& opt, AudioReadResult& res) {
    SF_VIRTUAL_IO vio{src_len, src_seek, src_read, src_write, src_tell};
    SF_INFO info{};
    SndfilePtr sf(sf_open_virtual(&vio, SFM_READ, &info, &src));
    if (!sf) {
        // With no handle to ask, a null argument fetches the error of the failed open.
        res.detail = sf_strerror(nullptr);
        return false;
    }
    if (info.channels < 1 || info.samplerate < 1) {
        res.detail = "no channels or no sample rate";
        return false;
    }
    decode_opened(sf.get(), info, src, opt, res);
    return true;
}

// Canonical WAVs at a rate other than 11025 Hz without a given rate: their samples resampled.
void resample_canonical(const Recording& raw, uint32_t rate, const AudioReadOptions& opt,
                        AudioReadResult& res) {
    if (raw.nsamp() > opt.max_frames) {
        res.error = AudioError::kTooLong;
        res.frames = raw.nsamp();
        return;
    }
    // The samples as the resampler takes them, read a piece at a time.
    std::vector<float> wide(static_cast<size_t>(raw.nsamp()));
    std::vector<int16_t> piece(kChunkFrames);
    for (int64_t at = 0; at < raw.nsamp();) {
        // The last piece is cut to what remains: 20000 samples are read as 16384 and then 3616.
        // The int16 values are copied to float unscaled, which is already the 16-bit scale
        // resample expects.
        const int64_t got =
            raw.read_samples(at, std::min<int64_t>(kChunkFrames, raw.nsamp() - at), piece.data());
        if (got <= 0) break;
        std::copy(piece.begin(), piece.begin() + got, wide.begin() + at);
        at += got;
    }
    std::vector<int16_t> pcm;
    if (!resample(std::move(wide), rate, pcm, res.detail)) {
        res.error = AudioError::kResample;
        return;
    }
    res.resampled = true;
    res.rec =
        Recording::from_samples(pcm.data(), static_cast<int64_t>(pcm.size()), kDefaultTPeriod);
}

// Runs fn on a fresh result and turns a failed allocation into kNoMemory. length_error counts as
// one because a vector throws it when asked for more than it can ever hold. The result is reset
// first, so no half-filled fields remain; other exceptions pass through.
template <class Fn> AudioReadResult guarded(Fn&& fn) {
    AudioReadResult res;
    try {
        fn(res);
    } catch (const std::bad_alloc&) {
        res = AudioReadResult{};
        res.error = AudioError::kNoMemory;
    } catch (const std::length_error&) {
        res = AudioReadResult{};
        res.error = AudioError::kNoMemory;
    }
    return res;
}

} // namespace

bool file_rate_accepted(int64_t rate) {
    return rate >= kMinFileRate && rate <= kMaxFileRate;
}

std::string refused_rate_detail(int64_t rate) {
    return "the file says its sample rate is " + std::to_string(rate) + " Hz; files at " +
           std::to_string(kMinFileRate) + " to " + std::to_string(kMaxFileRate) +
           " Hz are resampled to 11025 Hz (a rate given after the file name takes its samples "
           "at that rate as they are)";
}

// Accepts only a 16-byte fmt chunk (PCM, one channel, 16 bits) directly followed by the data
// chunk; a file with another chunk in between goes to libsndfile. The length fields of RIFF and
// data are not looked at. Use rate only when the result is true.
bool is_canonical_pcm16_mono(const unsigned char* h, size_t n, uint32_t& rate) {
    if (n < static_cast<size_t>(hdr_lenb)) return false;
    if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0 ||
        std::memcmp(h + 12, "fmt ", 4) != 0 || std::memcmp(h + 36, "data", 4) != 0)
        return false;
    if (le32(h + 16) != 16 || le16(h + 20) != 1 || le16(h + 22) != 1 || le16(h + 34) != 16)
        return false;
    rate = le32(h + 24);
    return rate > 0;
}

AudioReadResult read_audio_fd(int fd, int64_t size, const AudioReadOptions& opt) {
    return guarded([&](AudioReadResult& res) {
        unsigned char h[hdr_lenb] = {};
        ssize_t hn;
        do {
            // Reads at offset 0 without moving the descriptor's position. A file shorter than the
            // header gives a small hn, which the header check rejects, so it goes on to libsndfile
            // or raw.
            hn = ::pread(fd, h, sizeof h, 0);
        } while (hn < 0 && errno == EINTR);
        if (hn < 0) {
            res.error = AudioError::kRead;
            res.detail = std::strerror(errno);
            return;
        }
        uint32_t rate = 0;
        const bool canonical = is_canonical_pcm16_mono(h, static_cast<size_t>(hn), rate);
        if (!canonical) {
            ByteSource src;
            src.fd = fd;
            src.size = size;
            if (try_sndfile(src, opt, res)) {
                if (res.error == AudioError::kNone) {
                    struct stat st {};
                    // The decoded samples are a copy in memory with no tie to the file, so its
                    // device and inode are attached here.
                    if (::fstat(fd, &st) == 0) res.rec.set_id(FileId{true, st.st_dev, st.st_ino});
                }
                return;
            }
        }
        // What is left is canonical mono or raw data, both with a single channel, so only 0 and 1
        // can be met.
        if (opt.channel > 1) {
            res.error = AudioError::kNoChannel;
            return;
        }
        int err = 0;
        res.kind = canonical ? AudioKind::kCanonical : AudioKind::kRaw;
        res.file_rate = canonical ? rate : 0;
        if (canonical && !opt.rate_given && rate != kTargetRate && !file_rate_accepted(rate)) {
            res.error = AudioError::kRate;
            return;
        }
        Recording raw = Recording::from_fd(fd, size, opt.t_period, &err);
        // Taken before the error check and before raw is moved or dropped, so the caller gets it
        // on each of these paths.
        res.watch = raw.read_watch();
        if (err != 0) {
            res.error = AudioError::kRead;
            res.detail = std::strerror(err);
            return;
        }
        if (canonical && !opt.rate_given && rate != kTargetRate) {
            // resample_canonical puts a new recording made from memory into res.rec, so the file's
            // identity is saved from raw and put back afterwards.
            const FileId id = raw.id();
            resample_canonical(raw, rate, opt, res);
            res.rec.set_id(id);
            return;
        }
        res.rec = std::move(raw);
    });
}

AudioReadResult read_audio_bytes(std::vector<unsigned char> bytes, const AudioReadOptions& opt) {
    return guarded([&](AudioReadResult& res) {
        uint32_t rate = 0;
        const bool canonical = is_canonical_pcm16_mono(bytes.data(), bytes.size(), rate);
        if (!canonical) {
            ByteSource src;
            // Points into bytes, which must therefore stay put until try_sndfile has returned and
            // closed its handle; the move into raw comes only after that.
            src.mem = bytes.data();
            src.size = static_cast<sf_count_t>(bytes.size());
            if (try_sndfile(src, opt, res)) return;
        }
        if (opt.channel > 1) {
            res.error = AudioError::kNoChannel;
            return;
        }
        res.kind = canonical ? AudioKind::kCanonical : AudioKind::kRaw;
        res.file_rate = canonical ? rate : 0;
        if (canonical && !opt.rate_given && rate != kTargetRate && !file_rate_accepted(rate)) {
            res.error = AudioError::kRate;
            return;
        }
        Recording raw = Recording::from_bytes(std::move(bytes), opt.t_period);
        if (canonical && !opt.rate_given && rate != kTargetRate) {
            resample_canonical(raw, rate, opt, res);
            return;
        }
        res.rec = std::move(raw);
    });
}

// Reads until the stream ends. A stream that is too long returns true with too_long set and out
// empty, so callers must test the flag as well; false means that err holds the reason.
bool read_stream(int fd, int64_t max_bytes, std::vector<unsigned char>& out, int& err,
                 bool& too_long, const std::atomic<bool>* cancel) {
    err = 0;
    too_long = false;
    out.clear();
    // Read in pieces, then joined piece by piece (each freed once copied), so that the memory
    // stays near the stream's length instead of twice it while a single buffer grows.
    constexpr size_t kPiece = size_t{4} << 20;
    // One byte above the allowance tells a stream of exactly max_bytes from a longer one: with
    // max_bytes 100, reaching 101 bytes means too long.
    const size_t limit = static_cast<size_t>(std::max<int64_t>(max_bytes, 0)) + 1;
    std::vector<std::vector<unsigned char>> pieces;
    // in_last is the fill of the last piece, and kPiece stands for "full", so starting there makes
    // the first pass allocate a piece.
    size_t got = 0, in_last = kPiece;
    for (;;) {
        if (got == limit) {
            too_long = true;
            return true;
        }
        if (in_last == kPiece) {
            pieces.emplace_back(std::min(kPiece, limit - got));
            in_last = 0;
        }
        if (cancel) {
            // Waits for data (or the end, or an error, which read() then tells) a little at a
            // time, looking at the flag in between.
            pollfd w{fd, POLLIN, 0};
            // Waits at most 20 ms, which bounds how long a cancel goes unnoticed while no data
            // comes.
            const int ready = ::poll(&w, 1, 20);
            if (cancel->load()) {
                err = ECANCELED;
                return false;
            }
            if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        }
        std::vector<unsigned char>& p = pieces.back();
        const size_t room = std::min(p.size() - in_last, limit - got);
        const ssize_t r = ::read(fd, p.data() + in_last, room);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            err = errno;
            return false;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
        in_last += static_cast<size_t>(r);
        // A piece shorter than kPiece is made only when the limit is near; filling it brings got
        // to limit, and the loop ends before another is added.
        if (in_last == p.size()) in_last = kPiece;
    }
    out.reserve(got);
    for (std::vector<unsigned char>& p : pieces) {
        // The last piece is usually only partly filled, so the copy stops at got bytes in all:
        // with 5 MiB read, the second 4 MiB piece gives 1 MiB.
        out.insert(out.end(), p.begin(),
                   p.begin() + static_cast<std::ptrdiff_t>(std::min(p.size(), got - out.size())));
        std::vector<unsigned char>().swap(p);
    }
    return true;
}

// Makes soxr use its code without SIMD, whose rounding can differ between processors, and
// overrides a value already set. It changes the environment of the whole process, so call it
// before other threads start and before the first resampling.
void use_portable_resampling() {
    ::setenv("SOXR_USE_SIMD", "0", 1);
}

} // namespace tolvane
