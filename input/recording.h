// The recording as a value: the bytes of the file (header included), the number of samples after
// the header and the sample period. The bytes are either held in memory or read from the open file
// when a stage asks for them (positioned reads, so there is no shared file position and any thread
// may read); either way a stage reads the same samples.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

// Identity of a file that must never be written (the recording being decoded).
struct FileId {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

class Recording {
    struct OpenFile;

  public:
    Recording() = default;

    // A recording of 16-bit samples with a 44-byte header of zeros, as if read from a file.
    static Recording from_samples(const int16_t* x, int64_t n, double t_period);

    // The open regular file `fd` from its start: `size` is the size its stat gave, which sets the
    // number of samples (the file may turn out shorter; missing bytes then read as absent). The
    // bytes stay in the file: the recording keeps a duplicate of `fd` (shared by its copies, closed
    // with the last of them) and reads them when asked, so its memory does not grow with the file.
    // When `read_errno` is given, it is set to the errno of a failed first read or of a failed
    // duplication (0 when none failed); a read that fails later leaves its samples absent.
    static Recording from_fd(int fd, int64_t size, double t_period, int* read_errno = nullptr);

    // A recording whose file contents (header included) are already in memory, e.g. read from a
    // pipe: the samples are the 16-bit little-endian words after the first 44 bytes.
    static Recording from_bytes(std::vector<unsigned char> bytes, double t_period);

    // A copy of samples [first, first + n) (clipped to the recording), held in memory, as a
    // recording of its own: the same header bytes, sample period and file identity, so that it
    // decodes as if those samples had been the whole file.
    Recording section(int64_t first, int64_t n) const;

    // Marks the recording as coming from the file `id` (so that no output replaces it).
    void set_id(const FileId& id) { id_ = id; }

    int64_t nsamp() const { return nsamp_; }
    double t_period() const { return t_period_; }
    float t_step() const { return static_cast<float>(t_period_); }
    const FileId& id() const { return id_; }

    // Copies the complete 16-bit little-endian samples stored from byte `offset` of the file into
    // out[0..n) and returns how many there were (0 past the end); out beyond them is untouched.
    // Returns -1 for a negative offset, which cannot be positioned.
    int64_t read_at(int64_t offset, int64_t n, int16_t* out) const;

    // The same for n samples from sample `first` after the header (first may reach back into the
    // header, down to -22).
    int64_t read_samples(int64_t first, int64_t n, int16_t* out) const {
        return read_at(44 + 2 * first, n, out);
    }

    // Where the reads of the file first fell short: a read that failed (`err` its errno) or found
    // the file shorter than its size when it was opened (`err` 0). The samples from `offset` on
    // read as absent there.
    struct Shortfall {
        int64_t offset = 0;
        int err = 0;
    };
    // Follows the reads of the recording's file, and of every copy of it, from any thread; stays
    // valid when the recording itself is gone. A recording held in memory never falls short.
    class ReadWatch {
      public:
        std::optional<Shortfall> shortfall() const;

      private:
        friend class Recording;
        std::shared_ptr<const OpenFile> file_;
    };
    ReadWatch read_watch() const;

    // Frees the stored bytes, for a run whose stages will read no sample again; the number of
    // samples, the period and the identity stay, and a read from here on finds no samples.
    void release_samples() {
        std::vector<unsigned char>().swap(bytes_);
        file_.reset();
        size_ = 0;
    }

  private:
    // Copies up to n bytes from byte `offset` (0 <= offset < size_) into out; returns how many.
    int64_t read_bytes(int64_t offset, int64_t n, unsigned char* out) const;

    std::vector<unsigned char> bytes_;     // the bytes, when held in memory
    std::shared_ptr<const OpenFile> file_; // or the file they are read from
    int64_t size_ = 0;                     // bytes that may be read (from memory or the file)
    int64_t nsamp_ = 0;
    double t_period_ = 0.0;
    FileId id_;
};

} // namespace tolvane
