/*
 * Turns 16-bit mono samples into sound files and back, with libsndfile doing the coding and soxr
 * the resampling. Writing to a named file picks the format from the name, encodes into a temporary
 * in the same directory and then moves that into place, so a failed encode leaves the final name
 * alone; write_wav instead truncates its path directly. Reading loads the whole input into memory,
 * completes an open-ended WAV header and decodes through the same memory callbacks that the
 * standard-output writer uses. A TempSlot, when given, is shared with a signal handler, so its
 * path must be complete before its live flag is raised.
 */
#include "transmit/sound_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tolvane {
namespace {

// Ties an extension to the format it asks for and to libsndfile's code for it. The extension is
// kept in lower case with its dot, because it is compared with the result of lower_extension.
struct FormatEntry {
    const char* ext;
    SoundFormat format;
    int sf_format;
};

// The order is the order of the list shown to the user. Two extensions may share a format, in
// which case sf_format_of takes the first row.
constexpr std::array<FormatEntry, 6> kFormats = {{
    {".wav", SoundFormat::kWav, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
    {".flac", SoundFormat::kFlac, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
    {".ogg", SoundFormat::kVorbis, SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    {".oga", SoundFormat::kVorbis, SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    {".opus", SoundFormat::kOpus, SF_FORMAT_OGG | SF_FORMAT_OPUS},
    {".mp3", SoundFormat::kMp3, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
}};

constexpr uint32_t kOpusRate = 48000;

int sf_format_of(SoundFormat f) {
    for (const FormatEntry& e : kFormats)
        if (e.format == f) return e.sf_format;
    return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
}

// Asks libsndfile itself, since a build may lack an encoder. The probe rate goes through
// written_rate, so Opus is asked about at 48000 Hz and not at 11025.
bool can_write(const FormatEntry& e) {
    SF_INFO info{};
    info.samplerate = int(written_rate(e.format, 11025));
    info.channels = 1;
    info.format = e.sf_format;
    return sf_format_check(&info) != 0;
}

// Gives the last extension with its dot, or an empty string: "dir.d/noext" and ".hidden" have
// none, "A.WAV" gives ".wav" and "a." gives ".".
std::string lower_extension(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = base.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    std::string ext = base.substr(dot);
    // The cast matters for bytes above 127: std::tolower is undefined for a negative char.
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// "a.wav" gives ".", "/a.wav" gives "/" and "x/y.wav" gives "x". The root needs its own case
// because cutting at position 0 would leave an empty name.
std::string dir_of(const std::string& path) {
    const size_t p = path.rfind('/');
    if (p == std::string::npos) return ".";
    if (p == 0) return "/";
    return path.substr(0, p);
}

// Drops the result of sf_close, so the writing functions release the handle and close it
// themselves to learn of a failure.
struct SndCloser {
    void operator()(SNDFILE* f) const noexcept {
        if (f) sf_close(f);
    }
};
using SndFile = std::unique_ptr<SNDFILE, SndCloser>;

// A growing or fixed buffer seen by libsndfile as a seekable file.
struct MemFile {
    // A non-null pointer selects the growing buffer over the fixed one. Both buffers are borrowed
    // and must outlive the libsndfile handle.
    std::vector<unsigned char>* out = nullptr; // written
    const unsigned char* in = nullptr;         // read
    size_t in_size = 0;
    // May lie beyond the end after a seek: a read there returns 0, and a write fills the gap with
    // zeros.
    sf_count_t pos = 0;
    size_t size() const { return out ? out->size() : in_size; }
};

sf_count_t mem_length(void* u) {
    return sf_count_t(static_cast<MemFile*>(u)->size());
}
// An offset counts from the start unless whence says otherwise. A target before the start is
// refused and leaves the position unchanged.
sf_count_t mem_seek(sf_count_t off, int whence, void* u) {
    MemFile& m = *static_cast<MemFile*>(u);
    sf_count_t to = off;
    if (whence == SEEK_CUR) to = m.pos + off;
    if (whence == SEEK_END) to = sf_count_t(m.size()) + off;
    if (to < 0) return -1;
    m.pos = to;
    return m.pos;
}
sf_count_t mem_read(void* ptr, sf_count_t count, void* u) {
    MemFile& m = *static_cast<MemFile*>(u);
    const sf_count_t size = sf_count_t(m.size());
    if (count <= 0 || m.pos >= size) return 0;
    // Cuts the request at the end of the data: at position 44 of 50, a request for 100 bytes gets
    // 6.
    const sf_count_t n = std::min(count, size - m.pos);
    const unsigned char* src = m.out ? m.out->data() : m.in;
    std::memcpy(ptr, src + m.pos, size_t(n));
    m.pos += n;
    return n;
}
sf_count_t mem_write(const void* ptr, sf_count_t count, void* u) {
    MemFile& m = *static_cast<MemFile*>(u);
    if (!m.out || count <= 0) return 0;
    const size_t end = size_t(m.pos) + size_t(count);
    // Grows the buffer only when the write passes its end. libsndfile seeks back to rewrite the
    // header, and 44 bytes written at position 0 of a 50-byte buffer must leave the other 6 in
    // place.
    if (m.out->size() < end) m.out->resize(end, 0);
    std::memcpy(m.out->data() + m.pos, ptr, size_t(count));
    m.pos += count;
    return count;
}
sf_count_t mem_tell(void* u) {
    return static_cast<MemFile*>(u)->pos;
}

SF_VIRTUAL_IO mem_io() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = mem_length;
    io.seek = mem_seek;
    io.read = mem_read;
    io.write = mem_write;
    io.tell = mem_tell;
    return io;
}

// The samples resampled for a format that cannot take their rate (Opus).
bool resample(const std::vector<int16_t>& in, uint32_t from, uint32_t to, std::vector<int16_t>& out,
              std::string& error) {
    // Rounds the output length up: 3 samples from 11025 to 48000 Hz are 13.06, so 14 places. The
    // product is taken in 64 bits because 100000 samples times 48000 already exceeds 32.
    out.assign(size_t((uint64_t(in.size()) * to + from - 1) / from), 0);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
    size_t done = 0;
    const soxr_error_t e = soxr_oneshot(double(from), double(to), 1, in.data(), in.size(), nullptr,
                                        out.data(), out.size(), &done, &io, &q, nullptr);
    // soxr reports an error as a message string, and success as null.
    if (e) {
        error = std::string("cannot resample to ") + std::to_string(to) + " Hz: " + e;
        return false;
    }
    // Cuts the buffer to what soxr delivered, so that unused places do not become silence at the
    // end.
    out.resize(done);
    return true;
}

// Encodes the samples into an open libsndfile handle; false with libsndfile's reason.
bool encode(SNDFILE* f, const std::vector<int16_t>& samples, std::string& error) {
    // Callers pass the result of opening unchecked. Without a handle, libsndfile keeps the reason
    // under the null pointer.
    if (!f) {
        error = sf_strerror(nullptr);
        return false;
    }
    // Rules out a PEAK chunk, which would lengthen the 44-byte WAV header. The command has to come
    // before the first samples.
    sf_command(f, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    constexpr size_t kChunk = 1 << 16;
    // With no samples the loop is skipped and the result is a valid file without audio.
    for (size_t at = 0; at < samples.size(); at += kChunk) {
        const sf_count_t n = sf_count_t(std::min(kChunk, samples.size() - at));
        if (sf_write_short(f, samples.data() + at, n) != n) {
            error = sf_strerror(f);
            return false;
        }
    }
    return true;
}

SF_INFO info_for(SoundFormat format, uint32_t rate) {
    SF_INFO info{};
    info.samplerate = int(rate);
    info.channels = 1;
    info.format = sf_format_of(format);
    return info;
}

// Writes the whole file into `fd` (seekable); false with the reason.
bool write_fd(int fd, SoundFormat format, const std::vector<int16_t>& samples, uint32_t rate,
              std::string& error) {
    std::vector<int16_t> resampled;
    const uint32_t out_rate = written_rate(format, rate);
    if (out_rate != rate && !resample(samples, rate, out_rate, resampled, error)) return false;
    SF_INFO info = info_for(format, out_rate);
    // SF_FALSE leaves the descriptor with the caller, which closes it and checks the result.
    SndFile f(sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE));
    if (!encode(f.get(), out_rate != rate ? resampled : samples, error)) return false;
    // Closing writes the final header and flushes the encoder.
    if (sf_close(f.release()) != 0) {
        error = "cannot finish the file";
        return false;
    }
    return true;
}

// Lowers the flag that tells the signal handler there is a temporary to remove; the path is left
// in place. A null slot is accepted.
void forget(TempSlot* slot) {
    if (slot) slot->live = 0;
}

} // namespace

// A known extension whose encoder libsndfile lacks gives no format, just like an unknown one.
std::optional<SoundFormat> format_for_name(const std::string& path) {
    const std::string ext = lower_extension(path);
    if (ext.empty()) return SoundFormat::kWav;
    for (const FormatEntry& e : kFormats)
        if (ext == e.ext && can_write(e)) return e.format;
    return std::nullopt;
}

// Filters with the same can_write as format_for_name, so the list does not offer an extension that
// would then be refused.
std::string writable_extensions() {
    std::string s;
    for (const FormatEntry& e : kFormats) {
        if (!can_write(e)) continue;
        if (!s.empty()) s += ", ";
        s += e.ext;
    }
    return s;
}

uint32_t written_rate(SoundFormat format, uint32_t rate) {
    if (format != SoundFormat::kOpus) return rate;
    for (uint32_t r : {8000u, 12000u, 16000u, 24000u, 48000u})
        if (r == rate) return rate;
    return kOpusRate;
}

// Returns an empty string when the output can be written, else the reason. The answer can go stale
// while the samples are made, so write_sound_file tests the existing file again.
std::string check_output(const std::string& out, bool overwrite) {
    if (out == "-") return "";
    if (!format_for_name(out))
        return "cannot write a file of the format \"" + lower_extension(out) +
               "\"; the formats written are " + writable_extensions() +
               " (a name without an extension gets a WAV file)";
    struct stat st {};
    // lstat does not follow links, so a link counts as existing even when its target is gone.
    if (lstat(out.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return "is a directory";
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return "exists and is not a regular file";
        if (!overwrite) return "exists (--overwrite replaces it)";
    }
    const std::string dir = dir_of(out);
    // Creating and renaming an entry takes both write and search permission on the directory.
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return "cannot write in " + dir + ": " + std::strerror(errno);
    return "";
}

// The target changes only in the last step, when the finished temporary takes its name; failures
// before that remove the temporary and return false with the reason. The path "-" has no special
// meaning here, as standard output has its own function.
bool write_sound_file(const std::string& path, const std::vector<int16_t>& samples, uint32_t rate,
                      bool overwrite, std::string& error, TempSlot* slot) {
    const std::optional<SoundFormat> format = format_for_name(path);
    if (!format) {
        error = path + ": " + check_output(path, overwrite);
        return false;
    }
    // Only a regular file (or a link) is ever replaced: a device, a directory or a fifo stays.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            error = path + " exists and is not a regular file";
            return false;
        }
        if (!overwrite) {
            error = path + " exists (--overwrite replaces it)";
            return false;
        }
    }
    const std::string dir = dir_of(path);
    const std::string tmpl = dir + "/.Tolvane-out-XXXXXX";
    // A writable copy, because mkstemp replaces the X characters in place.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    // The process number and attempt take the place of six X characters: "4194304-999" is 11 long,
    // 5 more than the template, so 24 leaves room to spare.
    if (slot && name.size() + 24 > sizeof slot->path)
        slot = nullptr; // a name too long to keep: the signal handler cannot remove it
    int fd = -1;
    if (slot) {
        // Named after the process, and in the slot (live) before it is created: a signal at any
        // moment removes it, and the name can only be this run's temporary or one a killed run
        // of the same process number left.
        for (int attempt = 0; attempt < 1000 && fd < 0; ++attempt) {
            std::snprintf(slot->path, sizeof slot->path, "%s/.Tolvane-out-%ld-%d", dir.c_str(),
                          static_cast<long>(::getpid()), attempt);
            std::atomic_signal_fence(std::memory_order_seq_cst); // the name, then the flag
            slot->live = 1;
            // O_EXCL refuses a name that already exists, even as a link, so a leftover file is
            // passed over and not written into.
            fd = ::open(slot->path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) break;
            // Lowered before the next round rewrites the path, or the handler could act on a
            // half-written name or on a file that this run did not create.
            slot->live = 0;
            std::atomic_signal_fence(std::memory_order_seq_cst);
            // Only a taken name is worth another attempt; a missing directory or a lack of
            // permission would fail the same way again.
            if (errno != EEXIST) break;
        }
        if (fd >= 0) name.assign(slot->path, slot->path + std::strlen(slot->path) + 1);
    } else {
        fd = mkstemp(name.data());
    }
    if (fd < 0) {
        error = "cannot write in " + dir + ": " + std::strerror(errno);
        return false;
    }
    const std::string tmp(name.data());
    // Unlinks before lowering the flag: a signal in between finds the name already gone, while the
    // other order could leave the temporary behind. The reason is built before the call, so unlink
    // cannot disturb the errno it reports.
    auto give_up = [&](const std::string& why) {
        ::unlink(tmp.c_str());
        forget(slot);
        error = why;
        return false;
    };
    // mkstemp creates the file private; give it the permissions a plain create would.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    std::string why;
    const bool written = write_fd(fd, *format, samples, rate, why);
    // Closed even after a failed encode, and the result is checked because some file systems
    // report a write error only here.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed)
        return give_up("cannot write " + path + (why.empty() ? "" : ": " + why));
    // A rename replaces the old file in one step, so readers see either the old recording or the
    // new one. A link at that name is itself replaced, not the file it points to.
    if (overwrite) {
        if (std::rename(tmp.c_str(), path.c_str()) != 0)
            return give_up("cannot create " + path + ": " + std::strerror(errno));
    } else if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        // A file system without the no-replace rename: a hard link fails as well on a name taken.
        if (errno == EEXIST)
            return give_up(path + " appeared while the recording was made; it is left as it was");
        // EINVAL means the file system does not know the flag and ENOSYS that the kernel lacks the
        // call; these two lead to the hard link, and other errors are final.
        if (errno != EINVAL && errno != ENOSYS)
            return give_up("cannot create " + path + ": " + std::strerror(errno));
        if (::link(tmp.c_str(), path.c_str()) != 0) {
            if (errno == EEXIST)
                return give_up(path +
                               " appeared while the recording was made; it is left as it was");
            return give_up("cannot create " + path + ": " + std::strerror(errno));
        }
        ::unlink(tmp.c_str());
    }
    // Lowered only now that the temporary name is gone, so there is no moment at which a signal
    // would leave it behind.
    forget(slot);
    return true;
}

// Encodes into memory first: the WAV lengths are filled in at closing by seeking back, which a
// pipe does not allow.
bool write_sound_stdout(const std::vector<int16_t>& samples, uint32_t rate, std::string& error) {
    std::vector<unsigned char> bytes;
    MemFile m;
    m.out = &bytes;
    SF_VIRTUAL_IO io = mem_io();
    SF_INFO info = info_for(SoundFormat::kWav, rate);
    SndFile f(sf_open_virtual(&io, SFM_WRITE, &info, &m));
    std::string why;
    // When encoding succeeds but closing fails, the reason is still empty and the general message
    // is used. After a failed encode the handle is closed by its owner.
    if (!encode(f.get(), samples, why) || sf_close(f.release()) != 0) {
        error = "cannot write standard output: " + (why.empty() ? "cannot finish the file" : why);
        return false;
    }
    // The flush brings out errors that fwrite hides while the bytes still sit in the stdio buffer.
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
        std::fflush(stdout) != 0) {
        error = std::string("cannot write standard output: ") + std::strerror(errno);
        return false;
    }
    return true;
}

namespace {

bool decode(SNDFILE* f, const SF_INFO& info, const std::string& name, std::vector<int16_t>& samples,
            uint32_t& rate, std::string& error) {
    // Channels are not mixed down; anything but mono is refused before the caller's samples or
    // rate are touched.
    if (info.channels != 1) {
        error =
            name + ": " + std::to_string(info.channels) + " channels; a mono recording is needed";
        return false;
    }
    if (info.samplerate <= 0) {
        error = name + ": no sample rate";
        return false;
    }
    rate = uint32_t(info.samplerate);
    // Float samples beyond full scale are clipped, not wrapped.
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    samples.clear();
    std::vector<int16_t> buf(1 << 16);
    for (;;) {
        const sf_count_t got = sf_read_short(f, buf.data(), sf_count_t(buf.size()));
        // Zero means the end or an error, so the error state is examined after the loop. On an
        // error the samples read so far stay in the vector.
        if (got <= 0) break;
        samples.insert(samples.end(), buf.begin(), buf.begin() + got);
    }
    if (sf_error(f) != SF_ERR_NO_ERROR) {
        error = name + ": " + sf_strerror(f);
        return false;
    }
    return true;
}

// A WAV whose data chunk says 0 bytes (a stream written before its end, through a pipe) gets the
// length of what follows, so that its samples are read to the end like those of a chunk that
// claims more than the file holds.
void open_ended_data(std::vector<unsigned char>& b) {
    // Each byte is widened before its shift, since 0x80 or more shifted by 24 would not fit a
    // signed int.
    auto u32 = [&](size_t at) {
        return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
               uint32_t(b[at + 3]) << 24;
    };
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
        std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        return;
    // Starts at the first chunk after the 12-byte RIFF header. The position has 64 bits, so a
    // chunk length near 4 GiB cannot wrap it.
    uint64_t at = 12;
    while (at + 8 <= b.size()) {
        const uint32_t len = u32(size_t(at) + 4);
        if (std::memcmp(b.data() + at, "data", 4) == 0) {
            const uint64_t rest = b.size() - at - 8;
            if (len == 0 && rest > 0) {
                // Rounds down to whole 16-bit samples and caps the length to fit the 32-bit field:
                // 7 bytes left give 6.
                const uint32_t n = uint32_t(std::min<uint64_t>(rest, 0xFFFFFFFEu) & ~uint64_t(1));
                for (int i = 0; i < 4; ++i) b[size_t(at) + 4 + size_t(i)] = uint8_t(n >> (8 * i));
            }
            return;
        }
        // Chunks begin at even offsets: a length of 5 moves on by 8 + 5 + 1 = 14 bytes.
        at += 8 + uint64_t(len) + (len & 1);
    }
}

} // namespace

// Takes the bytes by value because the header may be patched in place, and because the decoder
// reads from this copy until the function returns.
bool read_sound_bytes(std::vector<unsigned char> bytes, const std::string& name,
                      std::vector<int16_t>& samples, uint32_t& rate, std::string& error) {
    open_ended_data(bytes);
    MemFile m;
    m.in = bytes.data();
    m.in_size = bytes.size();
    SF_VIRTUAL_IO io = mem_io();
    io.write = nullptr;
    SF_INFO info{};
    SndFile f(sf_open_virtual(&io, SFM_READ, &info, &m));
    if (!f) {
        error = name + ": " + sf_strerror(nullptr);
        return false;
    }
    return decode(f.get(), info, name, samples, rate, error);
}

bool read_sound_file(const std::string& path, std::vector<int16_t>& samples, uint32_t& rate,
                     std::string& error) {
    // The whole file in memory (a pipe cannot seek): a recording is at most a few hundred MB.
    const bool from_stdin = path == "-";
    const std::string name = from_stdin ? "standard input" : path;
    struct Closer {
        void operator()(std::FILE* f) const noexcept {
            if (f) std::fclose(f);
        }
    };
    // Stays empty for standard input, so that stdin is not closed on return.
    std::unique_ptr<std::FILE, Closer> owned(from_stdin ? nullptr : std::fopen(path.c_str(), "rb"));
    std::FILE* f = from_stdin ? stdin : owned.get();
    if (!f) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<unsigned char> bytes;
    std::vector<unsigned char> buf(1 << 16);
    for (;;) {
        const size_t got = std::fread(buf.data(), 1, buf.size(), f);
        if (got == 0) break;
        bytes.insert(bytes.end(), buf.begin(), buf.begin() + std::ptrdiff_t(got));
    }
    // fread returns 0 both at the end and on an error; this tells them apart, so a broken read
    // does not pass as a short recording.
    if (std::ferror(f)) {
        error = "cannot read " + name + ": " + std::strerror(errno);
        return false;
    }
    return read_sound_bytes(std::move(bytes), name, samples, rate, error);
}

// Truncates the path directly, without the overwrite check or the temporary of write_sound_file,
// and drops the reason for a failure.
bool write_wav(const std::string& path, const std::vector<int16_t>& samples, uint32_t rate) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    std::string error;
    const bool ok = write_fd(fd, SoundFormat::kWav, samples, rate, error);
    // The close comes first in the condition so that it also runs after a failed write.
    return ::close(fd) == 0 && ok;
}

// Compares the files and not their names, so a second path, a hard link or a symbolic link to the
// input is recognised. An output that does not exist yet is not the same file.
bool same_file(const std::string& in, const std::string& out) {
    struct stat a {
    }, b{};
    if (out == "-") return false;
    // For "-" the descriptor itself is examined, which catches standard input redirected from the
    // file that is to be written.
    if ((in == "-" ? ::fstat(STDIN_FILENO, &a) : ::stat(in.c_str(), &a)) != 0) return false;
    if (::stat(out.c_str(), &b) != 0) return false;
    // Inode numbers are unique only within one device, so both must match.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace tolvane
