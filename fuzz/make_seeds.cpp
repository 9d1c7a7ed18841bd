// Writes a small seed corpus for the harnesses into
// <dir>/{decode2,decode1,block,recovery,wav,acquire,decode}: channel words of the inner code,
// code words of the outer code in every mode, the received vectors of encoded blocks, the data
// blocks of a short file, a valid WAV file, and for the two harnesses that take a whole
// recording, short real transmissions (their samples, without a WAV header), prefixes of them and
// silence.
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "blocks/ec_mode.h"
#include "coding/inner_code.h"
#include "coding/outer_code.h"
#include "transmit/sound_file.h"
#include "transmit/tx.h"

namespace {

using Bytes = std::vector<uint8_t>;

template <class T> void put(Bytes& b, T v) {
    const size_t at = b.size();
    b.resize(at + sizeof(T));
    std::memcpy(b.data() + at, &v, sizeof(T));
}

// The samples of a whole transmission from the transmitter's library, with `prefix` samples of
// silence before it: a file of `size` bytes in `mode`, padded to at least `min_blocks` blocks.
std::vector<int16_t> transmission(std::mt19937& rng, size_t size, int mode, int min_blocks,
                                  int64_t prefix) {
    namespace tx = tolvane::tx;
    std::vector<uint8_t> body(size);
    for (uint8_t& c : body) c = static_cast<uint8_t>(rng());
    std::string err;
    const auto blocks = tx::build_data_blocks(body, "seed.bin", mode, min_blocks, err);
    if (blocks.empty()) return {};
    std::vector<std::array<uint32_t, tx::kCodeLen>> words;
    for (const auto& b : blocks) words.push_back(tx::encode_block(b, mode));
    const int nb = static_cast<int>(words.size());
    const tx::PrecompResult pc = tx::precompensate(tx::slot_levels(words, mode), nb, 5, 2);
    std::vector<float> all(static_cast<size_t>(prefix), 0.0f);
    all.insert(all.end(), pc.x.begin(), pc.x.end());
    std::vector<int16_t> pcm;
    tx::to_int16(all, 1.0, pcm);
    return pcm;
}

// Little-endian 16-bit samples, the input of fuzz_acquire and fuzz_decode.
Bytes sample_bytes(const std::vector<int16_t>& x, size_t n) {
    Bytes b;
    for (size_t i = 0; i < n && i < x.size(); ++i) put<int16_t>(b, x[i]);
    return b;
}

bool save(const std::string& path, const Bytes& b) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds <dir>\n");
        return 2;
    }
    const std::string dir = argv[1];
    for (const char* sub :
         {"", "/decode2", "/decode1", "/recovery", "/wav", "/block", "/acquire", "/decode"})
        ::mkdir((dir + sub).c_str(), 0755);
    std::mt19937 rng(20261222u); // fixed seed
    std::printf("seed 20261222\n");
    bool ok = true;

    // Inner decoders: float form and small-integer form of a few channel words.
    for (int row : {0, 1, 77, 200, 306}) {
        for (int form = 0; form < 2; ++form) {
            Bytes b;
            put<uint8_t>(b, form ? 0x80 : 0x00);
            for (int k = 0; k < 8; ++k) {
                const float v = tolvane::code2_vectors[row][k];
                if (form)
                    put<int8_t>(b, static_cast<int8_t>(v * 16.0f));
                else
                    put<float>(b, v + 0.1f * static_cast<float>(k % 3));
            }
            put<uint16_t>(b, static_cast<uint16_t>(1u << (row % 8)));
            put<int16_t>(b, 307);
            put<float>(b, 1.5f);
            for (int k = 0; k < 8; ++k)
                put<uint8_t>(b, static_cast<uint8_t>(tolvane::code2_vectors[row][k] + 4.0f));
            put<int8_t>(b, static_cast<int8_t>(row % 3));
            for (int k = 0; k < 8; ++k) put<uint8_t>(b, static_cast<uint8_t>(k));
            ok &= save(dir + "/decode2/row" + std::to_string(row) + "_" + std::to_string(form), b);
        }
    }

    // Outer decoder: a code word of every capacity, with a few errors and erasures.
    constexpr int32_t kT1[4] = {16, 32, 64, 107};
    for (int m = 0; m < 4; ++m) {
        uint32_t cw[306] = {};
        for (uint32_t& s : cw) s = rng() % 307u;
        tolvane::encode1(cw, 2 * kT1[m]);
        const int ne = kT1[m] / 2;
        for (int i = 0; i < kT1[m] / 2; ++i) cw[(i * 37 + 5) % 306] = rng() % 307u;
        Bytes b;
        put<uint8_t>(b, static_cast<uint8_t>(m));
        for (uint32_t s : cw) put<uint16_t>(b, static_cast<uint16_t>(s));
        put<int16_t>(b, static_cast<int16_t>(ne));
        for (int i = 0; i < 306; ++i) put<uint16_t>(b, static_cast<uint16_t>((i * 53 + 11) % 306));
        ok &= save(dir + "/decode1/mode" + std::to_string(m), b);
    }

    // One block's decoding: the channel words of an encoded block in every mode, clean and with
    // a few levels pushed off.
    for (int m = 0; m < 4; ++m) {
        const int nchk = tolvane::kx[m];
        uint32_t cw[306] = {};
        for (int p = 305; p >= nchk; --p) cw[p] = rng() % 261u;
        tolvane::encode1(cw, nchk);
        for (int noisy = 0; noisy < 2; ++noisy) {
            Bytes b;
            put<uint8_t>(b, static_cast<uint8_t>(m));
            for (int j = 0; j < 306; ++j) {
                const float* row = tolvane::channel_word(cw[305 - j]);
                for (int k = 0; k < 8; ++k) {
                    int v = static_cast<int>(row[k] * 16.0f);
                    if (noisy && (j * 8 + k) % 29 == 0) v += 40;
                    put<int8_t>(b, static_cast<int8_t>(v));
                }
            }
            ok &= save(dir + "/block/mode" + std::to_string(m) + "_" + std::to_string(noisy), b);
        }
    }

    // File recovery: the blocks of a short file in two modes, all good, and one with a bad block.
    for (int mode : {0, 3}) {
        std::vector<uint8_t> body(static_cast<size_t>(mode == 0 ? 200 : 40));
        for (uint8_t& c : body) c = static_cast<uint8_t>('a' + rng() % 26u);
        std::string err;
        const auto blocks = tolvane::tx::build_data_blocks(body, "notes.txt", mode, 2, err);
        if (blocks.empty()) {
            std::fprintf(stderr, "build_data_blocks: %s\n", err.c_str());
            return 1;
        }
        for (int bad = 0; bad < 2; ++bad) {
            Bytes b;
            put<uint8_t>(b, 0);
            put<uint8_t>(b, static_cast<uint8_t>(blocks.size() - 1));
            for (size_t i = 0; i < blocks.size(); ++i) {
                put<uint8_t>(b, static_cast<uint8_t>(bad && i == 1 ? 1 : 0));
                put<uint8_t>(b, 0);
                put<uint16_t>(b, static_cast<uint16_t>(blocks[i].size()));
                for (uint16_t s : blocks[i]) put<uint16_t>(b, s);
            }
            ok &=
                save(dir + "/recovery/mode" + std::to_string(mode) + "_" + std::to_string(bad), b);
        }
    }

    // WAV reader: a canonical file of a short tone.
    std::vector<int16_t> samples(64);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i % 8) * 1000);
    ok &= tolvane::write_wav(dir + "/wav/tone.wav", samples, 11025);

    // Whole recordings: the shortest transmissions (1 to 3 blocks, all four modes, a little
    // silence before some), prefixes of one (the leader alone, up to the middle, all but the
    // trailer's end) and silence. The 1-block ones fit a -max_len of 80000 bytes.
    struct Tx {
        const char* name;
        size_t size;
        int mode, min_blocks;
        int64_t prefix;
    };
    constexpr Tx kTx[] = {{"tx1_mode0", 40, 0, 1, 0},
                          {"tx1_mode3", 20, 3, 1, 300},
                          {"tx2_mode1", 300, 1, 1, 0},
                          {"tx3_mode2", 30, 2, 3, 1000},
                          {"tx1_mode1", 100, 1, 1, 1500}};
    for (const Tx& t : kTx) {
        const std::vector<int16_t> x = transmission(rng, t.size, t.mode, t.min_blocks, t.prefix);
        if (x.empty()) {
            std::fprintf(stderr, "could not make the transmission %s\n", t.name);
            return 1;
        }
        std::vector<std::pair<std::string, Bytes>> seeds = {{t.name, sample_bytes(x, x.size())}};
        if (t.mode == 0) {
            for (size_t n : {size_t{6000}, x.size() / 2, x.size() - 1000})
                seeds.emplace_back(std::string(t.name) + "_prefix" + std::to_string(n),
                                   sample_bytes(x, n));
        }
        for (const auto& [name, b] : seeds)
            for (const char* sub : {"/acquire/", "/decode/"}) ok &= save(dir + sub + name, b);
    }
    for (size_t n : {size_t{4096}, size_t{40000}}) {
        const Bytes quiet = sample_bytes(std::vector<int16_t>(n, 0), n);
        for (const char* sub : {"/acquire/", "/decode/"})
            ok &= save(dir + sub + "silence" + std::to_string(n), quiet);
    }
    if (!ok) {
        std::fprintf(stderr, "could not write the seeds\n");
        return 1;
    }
    return 0;
}
