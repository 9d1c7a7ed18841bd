// Tolvane-channel: applies a simulated audio channel to a recording.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "transmit/cli.h"
#include "transmit/wav.h"

namespace {

constexpr const char* kProg = "Tolvane-channel";

// Limits enforced in main are repeated here, such as 0.5 to 2 for --clock, so a changed check
// needs its sentence changed too.
const char* const kUsage =
    "Usage: Tolvane-channel [options] IN.wav OUT.wav\n"
    "Reads a 16-bit mono WAV, applies the impairments asked for, in the order clock, shift,\n"
    "noise, gain, and writes a 16-bit mono WAV at the same sample rate. Without options the\n"
    "recording is copied unchanged. The same options and seed always give the same output.\n"
    "\n"
    "Options:\n"
    "  --snr DB       add white Gaussian noise: DB is the mean signal power (over the span\n"
    "                 from the first to the last non-zero input sample) divided by the noise\n"
    "                 power in a 3 kHz bandwidth, so the noise variance is\n"
    "                 P_signal / 10^(DB/10) * (rate/2) / 3000\n"
    "  --offset HZ    shift every frequency by HZ (single-sideband shift of the analytic signal)\n"
    "  --drift HZ     let the shift change linearly by HZ from the first to the last sample\n"
    "  --clock RATIO  sample-clock error: resample as if the receiver's clock ran RATIO times\n"
    "                 the transmitter's (band-limited interpolation; 0.5 to 2); a tone of f Hz\n"
    "                 then reads as f / RATIO Hz and the recording is RATIO times longer\n"
    "  --gain DB      overall gain (applied last)\n"
    "  --seed N       seed of the noise (default 1)\n"
    "  --help         show this text and exit\n"
    "\n"
    "The number of samples clipped to 16 bits is reported on standard error. Exit value 0 on\n"
    "success, 1 on bad usage or an unreadable input, 2 when the output cannot be written.\n";

// Puts the program name in front of the shared helper; main returns the result directly, so it
// becomes the exit status.
int fail(int code, const std::string& msg) {
    return tolvane::cli::fail(kProg, code, msg);
}

using tolvane::cli::parse_double;

} // namespace

// Parses and checks the whole command line before any file is touched, then reads, processes and
// writes in that order. Arguments are handled left to right: a repeated option keeps its last
// value, and --help only wins over a bad option that comes after it.
int main(int argc, char** argv) {
    tolvane::ch::ChannelParams p;
    std::vector<std::string> pos;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        double v = 0.0;
        const bool has_value = i + 1 < argc;
        if (a == "--snr" || a == "--offset" || a == "--drift" || a == "--clock" || a == "--gain") {
            if (!has_value || !parse_double(argv[i + 1], v)) return fail(1, a + " needs a number");
            // Steps over the value just read. Without this, the -6 of "--gain -6" would come round
            // again and be refused as an unknown option.
            ++i;
            if (a == "--snr") {
                if (v < -30.0 || v > 150.0) return fail(1, "--snr must lie from -30 to 150 dB");
                // A separate flag is needed because 0 dB is a valid ratio, so no value of snr_db
                // could mean "no noise".
                p.add_noise = true;
                p.snr_db = v;
            } else if (a == "--offset") {
                if (std::fabs(v) > 2000.0) return fail(1, "--offset must lie within +-2000 Hz");
                p.offset_hz = v;
            } else if (a == "--drift") {
                // Offset and drift are bounded separately, so 2000 for both is accepted.
                if (std::fabs(v) > 2000.0) return fail(1, "--drift must lie within +-2000 Hz");
                p.drift_hz = v;
            } else if (a == "--clock") {
                if (v < 0.5 || v > 2.0) return fail(1, "--clock must lie from 0.5 to 2");
                p.clock = v;
            } else {
                // Only --gain is left here. A new name added to the outer condition needs its own
                // branch, or its value would be stored as the gain.
                if (v < -120.0 || v > 60.0) return fail(1, "--gain must lie from -120 to 60 dB");
                p.gain_db = v;
            }
        } else if (a == "--seed") {
            char* end = nullptr;
            // strtoull sets errno on overflow but never clears it, so a stale value would reject a
            // good seed.
            errno = 0;
            if (!has_value) return fail(1, "--seed needs a number");
            const unsigned long long s = std::strtoull(argv[i + 1], &end, 10);
            // Refuses overflow, text without digits, trailing characters as in "12x", and a
            // leading minus, which strtoull would accept by wrapping -1 to 2^64 - 1.
            if (errno != 0 || end == argv[i + 1] || *end != '\0' || argv[i + 1][0] == '-')
                return fail(1, "--seed needs a non-negative whole number");
            p.seed = s;
            ++i;
        } else if (a.size() > 1 && a[0] == '-') {
            std::fputs(kUsage, stderr);
            return fail(1, "unknown option " + a);
        } else {
            // Paths may stand before, between or after options; their order alone decides which is
            // input and which output. A lone "-" also counts as a path.
            pos.push_back(a);
        }
    }
    if (pos.size() != 2) {
        std::fputs(kUsage, stderr);
        return fail(1, "expected IN.wav and OUT.wav");
    }
    std::vector<int16_t> in;
    uint32_t rate = 0;
    std::string err;
    if (!tolvane::read_wav(pos[0], in, rate, err)) return fail(1, err);
    if (rate < 1000 || rate > 400000) return fail(1, pos[0] + ": unusable sample rate");
    tolvane::ch::ChannelReport rep;
    const std::vector<int16_t> out = tolvane::ch::apply_channel(in, double(rate), p, rep);
    // The input rate is passed on unchanged, so a clock error shows up in the number of samples,
    // not in the header.
    if (!tolvane::write_wav_replace(pos[1], out, rate, err)) return fail(2, err);
    std::fprintf(stderr, "%s: %zu samples in, %zu out; signal power %.1f", kProg, in.size(),
                 out.size(), rep.signal_power);
    if (p.add_noise)
        std::fprintf(stderr, ", noise sigma %.3f (SNR %.2f dB in 3 kHz, seed %llu)",
                     rep.noise_sigma, p.snr_db, static_cast<unsigned long long>(p.seed));
    // Ends the single report line, which is printed only after the output was written.
    std::fprintf(stderr, "; %lld samples clipped\n", static_cast<long long>(rep.clipped));
    return 0;
}
