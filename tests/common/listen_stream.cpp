/*
 * Produces a long stream for listening tests by running the transmitter once per piece and joining
 * the decoded audio. make_listen_stream writes random body bytes to a file, runs the program,
 * reads its WAV back and appends the samples, recording bodies and end positions on the way. Noise
 * is added last, over silence and signal alike.
 */
#include "tests/common/listen_stream.h"

#include <random>

#include "channel/channel.h"
#include "tests/common/test_util.h"

namespace tvtest {

namespace {

constexpr int kRate = 11025;

// Lowest byte first, as WAV requires: 11025 in four bytes is 11 2B 00 00 in hex.
void put_le(std::string& s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string body_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& ch : s) ch = static_cast<char>(rng() & 0xFF);
    return s;
}

} // namespace

std::string canonical_wav(const std::vector<int16_t>& x) {
    std::string s = "RIFF";
    // The size field leaves out the first 8 bytes of the file, hence 36 of the 44 header bytes
    // plus the data. Three samples give 42.
    put_le(s, static_cast<uint32_t>(36 + 2 * x.size()), 4);
    s += "WAVEfmt ";
    put_le(s, 16, 4);
    put_le(s, 1, 2);
    put_le(s, 1, 2);
    put_le(s, kRate, 4);
    put_le(s, 2 * kRate, 4);
    put_le(s, 2, 2);
    put_le(s, 16, 2);
    s += "data";
    put_le(s, static_cast<uint32_t>(2 * x.size()), 4);
    for (int16_t v : x) put_le(s, static_cast<uint16_t>(v), 2);
    return s;
}

ListenStream make_listen_stream(const std::string& tx_bin, const std::string& root,
                                const std::vector<StreamPiece>& pieces, double lead, double gap,
                                double tail, double snr_db, uint64_t seed) {
    ListenStream st;
    st.samples.assign(static_cast<size_t>(lead * kRate), 0);
    for (size_t i = 0; i < pieces.size(); ++i) {
        const StreamPiece& p = pieces[i];
        const std::string in = root + "/piece" + std::to_string(i);
        const std::string out = in + ".wav";
        st.bodies.push_back(body_bytes(p.bytes, p.seed));
        write_file(in, st.bodies.back());
        run_program({tx_bin, "--mode", std::to_string(p.mode), "--name", p.name, in, out}, root);
        const std::string wav = read_file(out);
        std::vector<int16_t> x;
        // Skips a 44-byte header, so the transmitter's output must have that canonical form. An
        // odd last byte is dropped.
        for (size_t k = 44; k + 1 < wav.size(); k += 2)
            x.push_back(static_cast<int16_t>(static_cast<uint8_t>(wav[k]) |
                                             (static_cast<uint8_t>(wav[k + 1]) << 8)));
        // A cut of 0 empties the piece, and one at or past its length keeps all of it.
        if (p.cut_after >= 0 && static_cast<size_t>(p.cut_after) < x.size())
            x.resize(static_cast<size_t>(p.cut_after));
        if (i > 0) st.samples.insert(st.samples.end(), static_cast<size_t>(gap * kRate), 0);
        st.samples.insert(st.samples.end(), x.begin(), x.end());
        // One past the piece's last sample, taken after any cut and before the next gap.
        st.ends.push_back(static_cast<int64_t>(st.samples.size()));
    }
    st.samples.insert(st.samples.end(), static_cast<size_t>(tail * kRate), 0);
    if (snr_db > 0.0) {
        tolvane::ch::ChannelParams cp;
        cp.add_noise = true;
        cp.snr_db = snr_db;
        cp.seed = seed;
        tolvane::ch::ChannelReport rep;
        st.samples = tolvane::ch::apply_channel(st.samples, kRate, cp, rep);
    }
    return st;
}

} // namespace tvtest
