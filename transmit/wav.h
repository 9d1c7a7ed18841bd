// Canonical 44-byte-header WAV files: 16-bit PCM, mono.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvane {

// Writes samples as a canonical 16-bit mono WAV at `rate` Hz. Returns false on any I/O failure.
bool write_wav(const std::string& path, const std::vector<int16_t>& samples, uint32_t rate = 11025);

// Writes the WAV under a temporary name in the directory of `path` and renames it into place,
// so that `path` appears only complete. On failure nothing is left behind and `error` says why.
bool write_wav_replace(const std::string& path, const std::vector<int16_t>& samples, uint32_t rate,
                       std::string& error);

// Writes the canonical WAV (the bytes write_wav writes) to standard output. False (with `error`)
// when the recording is too long for a WAV file or the write fails.
bool write_wav_stdout(const std::vector<int16_t>& samples, uint32_t rate, std::string& error);

// True when `out` names the same file as `in` (through any name or link); IN "-" is whatever
// standard input reads from, OUT "-" (standard output) is never a file here.
bool same_file(const std::string& in, const std::string& out);

// Reads a 16-bit mono PCM WAV (canonical header, or any RIFF with fmt and data chunks). On failure
// returns false and sets `error` to a one-line reason.
bool read_wav(const std::string& path, std::vector<int16_t>& samples, uint32_t& rate,
              std::string& error);

} // namespace tolvane
