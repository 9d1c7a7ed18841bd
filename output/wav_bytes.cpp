/*
 * Builds a mono 16-bit WAV image in memory: a size check, then the header fields in file order,
 * then the samples, all appended to `out` by small little-endian writers.
 */
#include "output/wav_bytes.h"

#include <cstddef>

namespace tolvane {

bool canonical_wav_bytes(const std::vector<int16_t>& samples, uint32_t rate,
                         std::vector<unsigned char>& out) {
    out.clear();
    const uint64_t data = uint64_t(samples.size()) * 2;
    // The RIFF size field holds 36 + data, so data may reach 4294967259; as it is even, the limit
    // is 2147483629 samples.
    if (data > 0xFFFFFFFFull - 36) return false;
    out.reserve(static_cast<size_t>(44 + data));
    auto tag = [&out](const char* t) { out.insert(out.end(), t, t + 4); };
    auto u32 = [&out](uint32_t v) {
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<unsigned char>(v >> (8 * k)));
    };
    auto u16 = [&out](uint32_t v) {
        out.push_back(static_cast<unsigned char>(v & 0xFF));
        out.push_back(static_cast<unsigned char>(v >> 8));
    };
    tag("RIFF");
    u32(static_cast<uint32_t>(36 + data));
    tag("WAVE");
    tag("fmt ");
    u32(16);
    u16(1); // PCM
    u16(1); // mono
    u32(rate);
    u32(rate * 2); // bytes per second
    u16(2);        // block align
    u16(16);       // bits per sample
    tag("data");
    u32(static_cast<uint32_t>(data));
    // The cast keeps the two's complement bits: -2 becomes 0xFFFE, stored as FE FF.
    for (int16_t v : samples) u16(static_cast<uint16_t>(v));
    return true;
}

} // namespace tolvane
