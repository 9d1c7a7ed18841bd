// Test streams for the listening tests: several transmissions made by the transmitter program,
// with silence between them, and white noise over the whole stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvtest {

struct StreamPiece {
    int mode = 0;
    std::string name;
    size_t bytes = 300;
    uint32_t seed = 1;
    int64_t cut_after = -1; // keep only this many samples of the transmitter's output (-1: all)
};

struct ListenStream {
    std::vector<int16_t> samples;
    std::vector<std::string> bodies; // each piece's bytes
    std::vector<int64_t> ends;       // where each piece's audio ends in the stream
};

// `lead` seconds of silence, the pieces with `gap` seconds between them, `tail` seconds after,
// then noise at `snr_db` (none when it is 0 or less). The transmitter runs in `root`.
ListenStream make_listen_stream(const std::string& tx_bin, const std::string& root,
                                const std::vector<StreamPiece>& pieces, double lead, double gap,
                                double tail, double snr_db, uint64_t seed = 1);

// A canonical 16-bit mono WAV at 11025 Hz of the samples (its data length as given).
std::string canonical_wav(const std::vector<int16_t>& x);

} // namespace tvtest
