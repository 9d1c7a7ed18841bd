// Writes a small seed corpus for the harnesses into <dir>/{decode2,decode1,block,recovery,wav}:
// channel words of the inner code, code words of the outer code in every mode, the received
// vectors of encoded blocks, the data blocks of a short file and a valid WAV file.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "coding/decode1.h"
#include "coding/decode2.h"
#include "coding/mode.h"
#include "transmit/tx.h"
#include "transmit/wav.h"

namespace {

using Bytes = std::vector<uint8_t>;

template <class T> void put(Bytes& b, T v) {
    const size_t at = b.size();
    b.resize(at + sizeof(T));
    std::memcpy(b.data() + at, &v, sizeof(T));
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
    for (const char* sub : {"", "/decode2", "/decode1", "/recovery", "/wav", "/block"})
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
    if (!ok) {
        std::fprintf(stderr, "could not write the seeds\n");
        return 1;
    }
    return 0;
}
