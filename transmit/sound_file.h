// Sound files of the transmitter and the channel simulator, read and written through libsndfile:
// the format from the output's name, written under a temporary name and renamed into place.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

// What an output name asks for, by its extension (case does not matter): ".wav" (or no
// extension) a 16-bit PCM WAV with the canonical 44-byte header, ".flac" 16-bit FLAC, ".ogg" or
// ".oga" Ogg Vorbis, ".opus" Ogg Opus, ".mp3" MPEG layer III.
enum class SoundFormat { kWav, kFlac, kVorbis, kOpus, kMp3 };

// The format `path` asks for; none when its extension is not one of the above or the installed
// libsndfile cannot write it.
std::optional<SoundFormat> format_for_name(const std::string& path);

// The extensions the installed libsndfile can write, for a message: ".wav, .flac, ...".
std::string writable_extensions();

// Opus takes only a few rates: a recording at another rate is written at 48000 Hz, resampled.
uint32_t written_rate(SoundFormat format, uint32_t rate);

// Whether `out` can be written before any work is done: a name whose format can be written, not
// a directory or another file that is not regular, not an existing file unless `overwrite`.
// Returns "" or the reason, for a message after the name.
std::string check_output(const std::string& out, bool overwrite);

// Where a program keeps the name of its temporary output while that file exists, so that a
// signal handler can remove it (see transmit/temp_cleanup.h).
struct TempSlot {
    char path[4096] = {};
    volatile std::sig_atomic_t live = 0;
};

// Writes the samples (mono, 16-bit) as the format `path` asks for: into a temporary file in
// the directory of `path` (named in `slot` while it exists, when a slot is given), then renamed
// onto `path`. Without `overwrite` an existing `path` is never replaced, also one that appeared
// while the samples were made. On failure nothing is left behind and `error` says why.
bool write_sound_file(const std::string& path, const std::vector<int16_t>& samples, uint32_t rate,
                      bool overwrite, std::string& error, TempSlot* slot = nullptr);

// Writes the samples as a canonical 16-bit mono WAV to standard output.
bool write_sound_stdout(const std::vector<int16_t>& samples, uint32_t rate, std::string& error);

// Reads a mono sound file of any format libsndfile reads ("-": standard input, which may be a
// pipe) as 16-bit samples, converted by libsndfile (float samples clipped at full scale). A WAV
// whose data chunk says 0 bytes (a stream written before its end) is read to its end. On failure
// returns false and `error` is one line that names the input.
bool read_sound_file(const std::string& path, std::vector<int16_t>& samples, uint32_t& rate,
                     std::string& error);

// The same for a file's contents in memory; `name` is used in messages.
bool read_sound_bytes(std::vector<unsigned char> bytes, const std::string& name,
                      std::vector<int16_t>& samples, uint32_t& rate, std::string& error);

// A canonical 16-bit mono WAV written at `path` (replacing what is there), for tests and tools.
bool write_wav(const std::string& path, const std::vector<int16_t>& samples, uint32_t rate = 11025);

// True when `out` names the same file as `in` (through any name or link); IN "-" is whatever
// standard input reads from, OUT "-" (standard output) is never a file here.
bool same_file(const std::string& in, const std::string& out);

} // namespace tolvane
