// In-band file format, outer encoding and the slot levels of a whole transmission.
#include <cmath>

#include "coding/inner_code.h"
#include "coding/modes.h"
#include "coding/outer_code.h"
#include "transmit/tx.h"

namespace tolvane::tx {

// The symbols of a code word left for data once the mode's checks are taken out. A mode outside
// 0..3 gives 0, which build_data_blocks reads as an invalid mode before it divides by this value.
int data_per_block(int mode) {
    if (mode < 0 || mode > 3) return 0;
    return kCodeLen - kx[mode];
}

// Lays header, name and body out as one symbol sequence and cuts it into blocks of M symbols. On
// bad input the result is empty and err is set; on success err is left untouched. An empty body is
// accepted.
std::vector<std::vector<uint16_t>> build_data_blocks(const std::vector<uint8_t>& body,
                                                     const std::string& name, int mode,
                                                     int min_blocks, std::string& err) {
    std::vector<std::vector<uint16_t>> blocks;
    const int M = data_per_block(mode);
    if (M == 0) {
        err = "mode must be 0, 1, 2 or 3";
        return blocks;
    }
    if (name.empty() || name.size() > size_t(kMaxName)) {
        err = "the name must be 1 to 80 bytes long";
        return blocks;
    }
    if (body.size() > size_t(kMaxBody)) {
        err = "the file is longer than 65535 bytes";
        return blocks;
    }
    std::vector<uint16_t> seq;
    seq.reserve(5 + name.size() + body.size());
    seq.push_back(kSoh);
    seq.push_back(static_cast<uint16_t>(name.size()));
    // Body length, low byte first: 1000 bytes give 232, then 3. The size limit above keeps it
    // within two symbols.
    seq.push_back(static_cast<uint16_t>(body.size() & 0xFF));
    seq.push_back(static_cast<uint16_t>(body.size() >> 8));
    // Going through unsigned char keeps a byte such as 0xE9 at 233; a signed char would widen to
    // 65513.
    for (unsigned char c : name) seq.push_back(c);
    seq.push_back(kSod);
    for (uint8_t b : body) seq.push_back(b);

    // Rounds up: with M = 200, 401 symbols take 3 blocks.
    size_t nblock = (seq.size() + size_t(M) - 1) / size_t(M);
    // Only a message that fits one block is lengthened; the blocks added hold nothing but kFill.
    if (nblock == 1 && min_blocks > 1) nblock = size_t(min_blocks);
    seq.resize(nblock * size_t(M), kFill);
    blocks.resize(nblock);
    for (size_t b = 0; b < nblock; ++b)
        blocks[b].assign(seq.begin() + b * M, seq.begin() + (b + 1) * M);
    return blocks;
}

// The mode must be 0..3 and data must hold at least kCodeLen - kx[mode] symbols, as neither is
// checked here.
std::array<uint32_t, kCodeLen> encode_block(const std::vector<uint16_t>& data, int mode) {
    const int nchk = kx[mode];
    std::array<uint32_t, kCodeLen> cw{};
    // The a-th symbol sent sits at index 305 - a: data at the high indices, checks at the low.
    for (int a = 0; a < kCodeLen - nchk; ++a) cw[kCodeLen - 1 - a] = data[a];
    encode1(cw.data(), nchk);
    std::array<uint32_t, kCodeLen> sent{};
    // Undoes the index reversal, so the data symbols come first in sending order and the checks
    // follow.
    for (int a = 0; a < kCodeLen; ++a) sent[a] = cw[kCodeLen - 1 - a];
    return sent;
}

namespace {

// Slot s owns entries 8s to 8s + 7, so slot 2 fills 16..23. The caller must have sized lv.
void put_word(std::vector<int8_t>& lv, int64_t slot, uint32_t value) {
    const float* w = channel_word(value);
    for (int k = 0; k < 8; ++k) lv[slot * 8 + k] = static_cast<int8_t>(std::lround(w[k]));
}

void put_mode_words(std::vector<int8_t>& lv, int64_t first, int mode) {
    if (mode < 0 || mode > 3) return; // no identification words: the levels stay 0
    for (int j = 0; j < kModeSlots; ++j)
        put_word(lv, first + j, (j % 2 == 0) ? ec_mode_id1xxsym[mode] : ec_mode_id2xxsym[mode]);
}

// Within a framing slot all eight sub-carriers carry the same level.
void put_framing(std::vector<int8_t>& lv, int64_t first) {
    for (int j = 0; j < kFramingSlots; ++j)
        for (int k = 0; k < 8; ++k)
            lv[(first + j) * 8 + k] = static_cast<int8_t>(kFramingLevels[j]);
}

} // namespace

std::vector<int8_t> slot_levels(const std::vector<std::array<uint32_t, kCodeLen>>& words,
                                int mode) {
    return slot_levels_announcing(words, mode);
}

// The announced mode affects only the identification words, not the code words, so it may differ
// from the mode they were encoded with.
std::vector<int8_t> slot_levels_announcing(const std::vector<std::array<uint32_t, kCodeLen>>& words,
                                           int announced) {
    const int nb = static_cast<int>(words.size());
    const int64_t nslot = slot_count(nb);
    std::vector<int8_t> lv(size_t(nslot) * 8, 0);
    put_mode_words(lv, kIdleSlots, announced);
    const int64_t first_block = kIdleSlots + kModeSlots;
    for (int b = 0; b < nb; ++b) {
        const int64_t s = first_block + int64_t(kBlockSlots) * b;
        put_framing(lv, s);
        for (int j = 0; j < kCodeLen; ++j) put_word(lv, s + kFramingSlots + j, words[b][j]);
    }
    // The slot just after the last block, where a closing framing and a second set of
    // identification words go.
    const int64_t last = first_block + int64_t(kBlockSlots) * nb;
    put_framing(lv, last);
    put_mode_words(lv, last + kFramingSlots, announced);
    return lv;
}

} // namespace tolvane::tx
