/*
 * Writes 16-bit mono PCM to a path or to standard output, reads it back by walking RIFF chunks,
 * and checks whether two names reach one file. Both writers have canonical_wav_bytes build the
 * whole file image in memory before any output starts, so a refusal there leaves the destination
 * untouched. The replacing writer runs the plain one on a temporary file and then renames it.
 * Failures come back as false, with a message wherever an error string is passed, and no state is
 * kept between calls.
 */
#include "transmit/wav.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <memory>

#include "output/wav_bytes.h"

namespace tolvane {
namespace {

// Closes the stream on every early return. The result of fclose is dropped here, which is why
// write_wav closes by hand on its success path.
struct Closer {
    void operator()(std::FILE* f) const noexcept {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, Closer>;

// Assembles little-endian bytes whatever the host order. Each byte is widened first: a byte of 128
// or more shifted left by 24 as a plain int would reach the sign bit.
uint32_t get_u32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t get_u16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

} // namespace

bool write_wav(const std::string& path, const std::vector<int16_t>& samples, uint32_t rate) {
    std::vector<unsigned char> bytes;
    // This comes before fopen because "wb" truncates an existing file at once.
    if (!canonical_wav_bytes(samples, rate, bytes)) return false;
    File f(std::fopen(path.c_str(), "wb"));
    if (!f) return false;
    if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) return false;
    if (std::fflush(f.get()) != 0) return false;
    // Buffered data may fail to reach the disk as late as the close, so its result counts.
    // release() gives up ownership first, otherwise Closer would close the stream a second time.
    return std::fclose(f.release()) == 0;
}

namespace {

// "a/b.wav" gives "a", "/b.wav" gives "/" and a bare "b.wav" gives ".".
std::string dir_of(const std::string& path) {
    const size_t p = path.rfind('/');
    if (p == std::string::npos) return ".";
    if (p == 0) return "/";
    return path.substr(0, p);
}

} // namespace

bool write_wav_replace(const std::string& path, const std::vector<int16_t>& samples, uint32_t rate,
                       std::string& error) {
    // Only a regular file is ever replaced: a device, a directory or a fifo stays as it is.
    struct stat st {};
    // lstat looks at a link itself, so a symbolic link passes, and the rename below then replaces
    // the link, not its target. A path that does not exist yet passes too.
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        error = path + " exists and is not a regular file";
        return false;
    }
    // The temporary file must share the target's directory, since rename cannot move a file across
    // file systems.
    const std::string dir = dir_of(path);
    std::string tmpl = dir + "/.Tolvane-wav-XXXXXX";
    // mkstemp overwrites the X characters in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        error = "cannot write in " + dir + ": " + std::strerror(errno);
        return false;
    }
    // mkstemp creates the file private; give it the permissions a plain create would.
    const mode_t mask = umask(0);
    // The mask can only be read by setting it, so it is put back at once. With a mask of 022 the
    // file gets mode 0644.
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    // Only the name is needed from here on: write_wav reopens the file by path, and truncating it
    // keeps the mode just set.
    close(fd);
    const std::string tmp(name.data());
    if (!write_wav(tmp, samples, rate)) {
        std::remove(tmp.c_str());
        error = "cannot write " + path;
        return false;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

bool read_wav(const std::string& path, std::vector<int16_t>& samples, uint32_t& rate,
              std::string& error) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        error = "cannot open " + path;
        return false;
    }
    unsigned char h[12];
    if (std::fread(h, 1, 12, f.get()) != 12 || std::memcmp(h, "RIFF", 4) != 0 ||
        std::memcmp(h + 8, "WAVE", 4) != 0) {
        error = path + " is not a RIFF/WAVE file";
        return false;
    }
    bool have_fmt = false;
    for (;;) {
        unsigned char ch[8];
        if (std::fread(ch, 1, 8, f.get()) != 8) {
            error = path + ": no data chunk";
            return false;
        }
        const uint32_t len = get_u32(ch + 4);
        if (std::memcmp(ch, "fmt ", 4) == 0) {
            unsigned char fmt[16];
            if (len < 16 || std::fread(fmt, 1, 16, f.get()) != 16) {
                error = path + ": bad fmt chunk";
                return false;
            }
            const uint16_t format = get_u16(fmt), channels = get_u16(fmt + 2);
            const uint16_t bits = get_u16(fmt + 14);
            rate = get_u32(fmt + 4);
            if (format != 1 || channels != 1 || bits != 16) {
                error = path + ": not 16-bit mono PCM";
                return false;
            }
            have_fmt = true;
            // Skips what is left of the chunk plus the pad byte that follows an odd length: 18
            // leaves 2 bytes, and 17 leaves 1 + 1 = 2.
            const long rest = static_cast<long>(len - 16 + (len & 1));
            if (rest > 0 && std::fseek(f.get(), rest, SEEK_CUR) != 0) {
                error = path + ": truncated";
                return false;
            }
        } else if (std::memcmp(ch, "data", 4) == 0) {
            if (!have_fmt) {
                error = path + ": data before fmt";
                return false;
            }
            // A length of 0 or beyond the file (streams written before their end) reads to EOF.
            samples.clear();
            std::vector<unsigned char> buf(1 << 16);
            uint64_t want = len == 0 ? UINT64_MAX : len;
            uint64_t got_total = 0;
            size_t carry = 0;
            while (got_total < want) {
                size_t ask = buf.size() - carry;
                if (want - got_total < ask) ask = static_cast<size_t>(want - got_total);
                const size_t got = std::fread(buf.data() + carry, 1, ask, f.get());
                if (got == 0) break;
                got_total += got;
                const size_t have = carry + got;
                for (size_t i = 0; i + 1 < have; i += 2)
                    samples.push_back(static_cast<int16_t>(get_u16(&buf[i])));
                // An odd byte count leaves half a sample, moved to the front to meet its other
                // half in the next read. With a length of 5, two samples are stored and the fifth
                // byte is dropped as the loop ends.
                carry = have & 1;
                if (carry) buf[0] = buf[have - 1];
            }
            return true;
        } else {
            // In 64 bits: a length of 2^32 - 1 plus its pad byte must not wrap to 0.
            const long skip = static_cast<long>(uint64_t(len) + (len & 1));
            if (std::fseek(f.get(), skip, SEEK_CUR) != 0) {
                error = path + ": truncated";
                return false;
            }
        }
    }
}

bool write_wav_stdout(const std::vector<int16_t>& pcm, uint32_t rate, std::string& error) {
    std::vector<unsigned char> b;
    if (!canonical_wav_bytes(pcm, rate, b)) {
        error = "cannot write standard output: the recording is too long for a WAV file";
        return false;
    }
    // Flushing here makes a failure of the buffered tail show up in the result instead of at exit.
    if (std::fwrite(b.data(), 1, b.size(), stdout) != b.size() || std::fflush(stdout) != 0) {
        error = std::string("cannot write standard output: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool same_file(const std::string& in, const std::string& out) {
    struct stat a {
    }, b{};
    if (out == "-") return false;
    if ((in == "-" ? ::fstat(STDIN_FILENO, &a) : ::stat(in.c_str(), &a)) != 0) return false;
    if (::stat(out.c_str(), &b) != 0) return false;
    // An inode number is unique only within its device, so both must match.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace tolvane
