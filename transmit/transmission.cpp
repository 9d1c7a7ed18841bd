/*
 * Turns a file body and its name into finished 16-bit samples in one pass. Arguments are checked
 * first, so a bad option costs no synthesis. The body then becomes data blocks, code words, slot
 * levels and a pre-compensated waveform, which is padded with silence, optionally peak-limited,
 * and finally scaled and rounded. Any failure returns early with the error text set and no
 * samples.
 */
#include "transmit/transmission.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>

namespace tolvane::tx {

namespace {

constexpr int kPrecompPasses = 5;
constexpr int kPaprPasses = 16;

// The cores this process may run on (its affinity mask: taskset, cgroups), at most 8.
int usable_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // If the mask cannot be read, hardware_concurrency may report 0 for unknown; the clamp below
    // turns that into one thread.
    const int n = sched_getaffinity(0, sizeof set, &set) == 0
                      ? CPU_COUNT(&set)
                      : int(std::thread::hardware_concurrency());
    return std::clamp(n, 1, 8);
}

// Marks the error as the caller's; a failure in pre-compensation sets only the text, leaving
// usage_error false.
Transmission refused(const std::string& why) {
    Transmission t;
    t.error = why;
    t.usage_error = true;
    return t;
}

} // namespace

Transmission make_transmission(const std::vector<uint8_t>& body, const std::string& name,
                               const TransmitOptions& opt) {
    if (opt.mode < 0 || opt.mode > 3) return refused("the mode must be 0, 1, 2 or 3");
    if (opt.min_blocks < 1 || opt.min_blocks > 1000)
        return refused("the least number of blocks must be 1 to 1000");
    // Written so that NaN (every comparison false) is refused too.
    if (!(opt.prefix_s >= 0.0 && opt.prefix_s <= 3600.0 && opt.suffix_s >= 0.0 &&
          opt.suffix_s <= 3600.0))
        return refused("the silence before and after must be 0 to 3600 seconds");
    if (!(opt.level_db >= -90.0 && opt.level_db <= 40.0))
        return refused("the gain must be -90 to 40 dB");
    // Exactly 0 means no limit; NaN differs from 0 and fails the range test, so it is refused.
    if (opt.papr_db != 0.0 && !(opt.papr_db >= 5.0 && opt.papr_db <= 12.0))
        return refused("the peak-to-mean power ratio must be 5 to 12 dB");
    if (name.empty() || name.size() > size_t(kMaxName))
        return refused("the name must be 1 to 80 bytes long (got " + std::to_string(name.size()) +
                       ")");
    if (body.size() > size_t(kMaxBody))
        return refused("the file is longer than 65535 bytes, the largest that can be sent");

    Transmission t;
    std::string err;
    const auto blocks = build_data_blocks(body, name, opt.mode, opt.min_blocks, err);
    if (blocks.empty()) return refused(err);
    std::vector<std::array<uint32_t, kCodeLen>> words;
    for (const auto& b : blocks) words.push_back(encode_block(b, opt.mode));
    t.blocks = int(words.size());
    const std::vector<int8_t> levels = slot_levels(words, opt.mode);

    const int threads = opt.threads > 0 ? opt.threads : usable_threads();
    PrecompResult pc = precompensate(levels, t.blocks, kPrecompPasses, threads, opt.progress);
    // A negative maximum error signals failure, since a real one is a magnitude.
    if (pc.max_err < 0.0) {
        t.error = "the demodulation used for pre-compensation failed";
        return t;
    }
    t.precomp_rms = pc.rms_err;
    t.precomp_max = pc.max_err;

    // llround rounds halves away from zero: 0.5 s is 5512.5 samples, giving 5513.
    const int64_t pre = std::llround(opt.prefix_s * kFs), post = std::llround(opt.suffix_s * kFs);
    std::vector<float> all(size_t(pre), 0.0f);
    all.insert(all.end(), pc.x.begin(), pc.x.end());
    all.resize(all.size() + size_t(post), 0.0f);
    pc.x.clear();
    // clear alone keeps the capacity; this asks for the waveform's memory back before the limiter
    // runs.
    pc.x.shrink_to_fit();
    if (opt.papr_db > 0.0) {
        if (opt.progress) opt.progress("limiting the peak-to-mean ratio", -1);
        t.papr = reduce_papr(all, opt.papr_db, kPaprPasses, threads);
        t.papr_limited = true;
    }
    // Decibels of amplitude: -20 dB gives a factor of 0.1. The gain comes after the limiter, so a
    // high one can still clip.
    t.clipped = to_int16(all, std::pow(10.0, opt.level_db / 20.0), t.samples);
    return t;
}

} // namespace tolvane::tx
