// Tolvane-channel: applies a simulated audio channel to a recording.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "channel/options.h"
#include "input/audio_file.h"
#include "transmit/cli.h"
#include "transmit/sound_file.h"
#include "transmit/temp_cleanup.h"

namespace {

// Turns a command line into one ChannelParams, runs a recording through apply_channel and writes
// the result. Control runs straight down main: options are parsed and range-checked, the two file
// names are checked against each other and the disk, and only then is the input read. Checks that
// need the sample rate follow the read, and the output is written last. Each refusal goes through
// fail, with 1 for usage or input and 2 for output. The closing report goes to standard error
// because standard output may carry the WAV itself.
constexpr const char* kProg = "Tolvane-channel";

const char* const kUsage =
    "Usage: Tolvane-channel [options] IN.wav OUT.wav\n"
    "Reads a mono recording (WAV or any format libsndfile reads, as 16-bit samples), applies the\n"
    "impairments asked for and writes it at the same sample rate in the format OUT's extension\n"
    "names: .wav (or no extension) 16-bit PCM with the canonical 44-byte header, .flac, .ogg or\n"
    ".oga (Vorbis), .opus (at 48000 Hz unless the rate is one Opus takes), .mp3 (where the\n"
    "installed libsndfile writes them). '-' as IN reads standard input, as OUT writes a WAV to\n"
    "standard output. Without options the recording is copied unchanged. The same options and\n"
    "seed always give the same output.\n"
    "\n"
    "Order: clock, fading, shift (offset and drift), band-pass, swing, noise, hum, gain, clicks,\n"
    "dropouts, then rounding to 16 bits. So the band-pass shapes the signal but not the noise,\n"
    "the swing changes the SNR, and clicks and dropouts are written at full scale and as exact\n"
    "silence whatever the gain. Times and lengths refer to the output recording.\n"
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
    "  --fading PROFILE\n"
    "                 two-path fading: two paths of equal power, the second delayed, each\n"
    "                 multiplied by its own complex Gaussian tap (Rayleigh envelope) whose\n"
    "                 Doppler power spectrum is Gaussian with a two-sided spread of SPREAD Hz\n"
    "                 (standard deviation SPREAD/2); applied to the analytic signal, the real\n"
    "                 part kept. Each tap is scaled so its mean power over the recording is\n"
    "                 exactly 1/2, which keeps the mean power. PROFILE is good (0.5 ms,\n"
    "                 0.1 Hz), moderate (1 ms, 0.5 Hz), poor (2 ms, 1 Hz) or DELAY_MS:SPREAD_HZ\n"
    "                 (delay 0 to 20 ms, spread 0.01 to 50 Hz)\n"
    "  --bandpass LO:HI\n"
    "                 audio path: 4th-order Butterworth band-pass (the 2nd-order Butterworth\n"
    "                 low-pass prototype moved to the band, bilinear transform with prewarped\n"
    "                 edges): -3 dB at LO and HI, 0 dB at their geometric mean, falling\n"
    "                 12 dB per octave far outside; 0 < LO < HI < rate/2\n"
    "  --swing DB:HZ  slow level variation: a gain of DB*sin(2 pi HZ t) dB, t in seconds from\n"
    "                 the first sample (DB up to 40, HZ up to 50); before the noise, so the SNR\n"
    "                 swings by +-DB\n"
    "  --hum DB       mains hum: 50 Hz and its harmonics 100, 150, 200, 250 Hz with amplitudes\n"
    "                 1, 1/2, 1/3, 1/4, 1/5 (sines at phase 0 at the first sample) over the\n"
    "                 whole recording, total power DB relative to the mean signal power as\n"
    "                 --snr measures it (-120 to 20 dB)\n"
    "  --gain DB      overall gain of the signal, noise and hum\n"
    "  --clicks RATE  clicks at Poisson arrivals, RATE per second on average (up to 1000): each\n"
    "                 replaces round(rate/1000) samples (1 ms) by full scale, +32767 or -32767\n"
    "                 at random\n"
    "  --dropout START:MS\n"
    "                 silence: round(MS*rate/1000) samples set to 0 from sample\n"
    "                 round(START*rate), START in seconds (0 or more), MS up to 3600000;\n"
    "                 may be given several times\n"
    "  --seed N       seed of the noise, the fading and the clicks (default 1)\n"
    "  --overwrite    replace OUT when it exists (without it an existing file is never replaced)\n"
    "  --help         show this text and exit\n"
    "  --version      show the version and exit\n"
    "  --             end of options\n"
    "\n"
    "The number of samples clipped to 16 bits is reported on standard error (clicks and\n"
    "dropouts are not counted), with the numbers of clicks and dropped samples when asked for.\n"
    "Nothing else goes to standard output. OUT appears only complete (a temporary file renamed;\n"
    "a failure or a signal removes the temporary). Exit value 0 on success, 1 on bad usage or an\n"
    "unreadable input, 2 when the output cannot be written (an existing file without\n"
    "--overwrite, an extension that cannot be written, a directory that takes no files). OUT\n"
    "must not be IN (under any name).\n";

const char* const kUsageLine =
    "Usage: Tolvane-channel [options] IN.wav OUT.wav   (--help lists the options)\n";

// Binds the program name so callers give just the exit code and the message. The result is what
// main returns; the two callers that also print the short usage line keep it in rc first, so the
// message comes before that line.
int fail(int code, const std::string& msg) {
    return tolvane::cli::fail(kProg, code, msg);
}

using tolvane::cli::parse_double;

} // namespace

// Options are checked as they are met, so the first bad one ends the run, and --help or --version
// takes effect only if nothing before it failed. A repeated option overwrites its earlier setting,
// except --dropout, which adds to a list.
int main(int argc, char** argv) {
    // Before any thread starts: the same resampler on every machine (Opus output), and a signal
    // removes the temporary output.
    tolvane::use_portable_resampling();
    tolvane::remove_temp_output_on_signals();
    tolvane::ch::ChannelParams p;
    bool overwrite = false;
    // Operands are gathered here wherever they stand among the options and counted after the loop,
    // so "IN.wav --gain 3 OUT.wav" works as well as options first.
    std::vector<std::string> pos;
    // Once "--" has been seen, each later argument is an operand, which lets a file name begin
    // with a dash.
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (options_done) {
            pos.push_back(a);
            continue;
        }
        if (a == "--") {
            options_done = true;
            continue;
        }
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("%s %s\n", kProg, TOLVANE_VERSION);
            return 0;
        }
        if (a == "--overwrite") {
            overwrite = true;
            continue;
        }
        double v = 0.0;
        // Tests only that a further argument exists, not what it looks like. A negative value such
        // as the -6 in "--gain -6" is therefore taken as the number and not mistaken for an
        // option.
        const bool has_value = i + 1 < argc;
        if (a == "--snr" || a == "--offset" || a == "--drift" || a == "--clock" || a == "--gain") {
            if (!has_value || !parse_double(argv[i + 1], v)) return fail(1, a + " needs a number");
            // Steps past the value just parsed; without this the next turn of the loop would treat
            // it as an operand or an unknown option.
            ++i;
            if (a == "--snr") {
                if (v < -30.0 || v > 150.0) return fail(1, "--snr must lie from -30 to 150 dB");
                // A flag of its own is needed because 0 dB is a valid ratio, so no value of snr_db
                // near the usual range could stand for "no noise". add_hum plays the same part for
                // hum_db.
                p.add_noise = true;
                p.snr_db = v;
            } else if (a == "--offset") {
                // The sign gives the direction of the shift, so the limit is on the magnitude;
                // -2000 and 2000 are both accepted.
                if (std::fabs(v) > 2000.0) return fail(1, "--offset must lie within +-2000 Hz");
                p.offset_hz = v;
            } else if (a == "--drift") {
                // Limited separately from --offset: an offset of 500 with a drift of -200 starts
                // at a shift of 500 Hz and ends at 300 Hz.
                if (std::fabs(v) > 2000.0) return fail(1, "--drift must lie within +-2000 Hz");
                p.drift_hz = v;
            } else if (a == "--clock") {
                if (v < 0.5 || v > 2.0) return fail(1, "--clock must lie from 0.5 to 2");
                p.clock = v;
            } else {
                if (v < -120.0 || v > 60.0) return fail(1, "--gain must lie from -120 to 60 dB");
                p.gain_db = v;
            }
        } else if (a == "--fading") {
            // Parsed into a local and copied to p only after both limits hold. The limits apply to
            // whatever parse_fading delivers, whether a named profile or a pair; "3:2" means a
            // delay of 3 ms and a spread of 2 Hz.
            tolvane::ch::FadingProfile f;
            if (!has_value || !tolvane::ch::parse_fading(argv[i + 1], f))
                return fail(1, "--fading needs good, moderate, poor or DELAY_MS:SPREAD_HZ");
            ++i;
            if (f.delay_ms < 0.0 || f.delay_ms > 20.0)
                return fail(1, "--fading delay must lie from 0 to 20 ms");
            if (f.spread_hz < 0.01 || f.spread_hz > 50.0)
                return fail(1, "--fading spread must lie from 0.01 to 50 Hz");
            p.fading = f;
        } else if (a == "--bandpass" || a == "--swing" || a == "--dropout") {
            // Takes the number after the colon, while v takes the one before it. "--bandpass
            // 300:2700" gives v = 300 and u = 2700; for --swing they are level and rate, for
            // --dropout start in seconds and length in milliseconds.
            double u = 0.0;
            if (!has_value || !tolvane::ch::parse_pair(argv[i + 1], v, u))
                return fail(1, a + " needs two numbers A:B");
            ++i;
            if (a == "--bandpass") {
                // Written as a negated condition so that a NaN, which fails every comparison, is
                // refused too. HI can't be held against half the sample rate yet, because the
                // recording has not been read; that test follows the read.
                if (!(v > 0.0 && v < u)) return fail(1, "--bandpass needs 0 < LO < HI");
                p.bandpass = true;
                p.bandpass_lo_hz = v;
                p.bandpass_hi_hz = u;
            } else if (a == "--swing") {
                if (v <= 0.0 || v > 40.0) return fail(1, "--swing level must lie in (0, 40] dB");
                if (u <= 0.0 || u > 50.0) return fail(1, "--swing rate must lie in (0, 50] Hz");
                p.swing = true;
                p.swing_db = v;
                p.swing_hz = u;
            } else {
                // Only the general range is tested here, since the length of the recording is
                // still unknown.
                if (v < 0.0 || v > 1e6) return fail(1, "--dropout start must lie from 0 to 1e6 s");
                if (u <= 0.0 || u > 3.6e6)
                    return fail(1, "--dropout length must lie in (0, 3600000] ms");
                // Entries keep command-line order. With "1.5:20" at 8000 Hz the silence begins at
                // sample 12000 and lasts 160 samples.
                p.dropouts.push_back({v, u});
            }
        } else if (a == "--hum" || a == "--clicks") {
            if (!has_value || !parse_double(argv[i + 1], v)) return fail(1, a + " needs a number");
            ++i;
            if (a == "--hum") {
                if (v < -120.0 || v > 20.0) return fail(1, "--hum must lie from -120 to 20 dB");
                p.add_hum = true;
                p.hum_db = v;
            } else {
                // Zero is refused rather than taken as "no clicks": a click_rate above 0 is what
                // marks clicks as asked for when the report is printed.
                if (v <= 0.0 || v > 1000.0)
                    return fail(1, "--clicks must lie in (0, 1000] per second");
                p.click_rate = v;
            }
        } else if (a == "--seed") {
            char* end = nullptr;
            // strtoull sets errno on overflow but never clears it, so an older error would
            // otherwise make a good seed look bad.
            errno = 0;
            if (!has_value) return fail(1, "--seed needs a number");
            const unsigned long long s = std::strtoull(argv[i + 1], &end, 10);
            // Four ways to fail: a value too large for 64 bits, no digits at all (end has not
            // moved), text after the digits as in "12x", and a leading minus. The minus needs its
            // own test because strtoull accepts "-1" and wraps it to the largest unsigned value.
            if (errno != 0 || end == argv[i + 1] || *end != '\0' || argv[i + 1][0] == '-')
                return fail(1, "--seed needs a non-negative whole number");
            p.seed = s;
            ++i;
        } else if (a.size() > 1 && a[0] == '-') {
            // Only arguments longer than one character come here; a lone "-" falls through to the
            // operands, where it names standard input or output.
            const int rc = fail(1, "unknown option " + a);
            std::fputs(kUsageLine, stderr);
            return rc;
        } else {
            pos.push_back(a);
        }
    }
    if (pos.size() != 2) {
        const int rc = fail(1, "expected IN.wav and OUT.wav");
        std::fputs(kUsageLine, stderr);
        return rc;
    }
    // Writing the output would destroy the input: refused before anything is read or written.
    const bool from_stdin = pos[0] == "-", to_stdout = pos[1] == "-";
    // Used in messages only, so that they read "standard input" where the operand was "-".
    const std::string in_name = from_stdin ? "standard input" : pos[0];
    // Stands before check_output so that naming the input as output ends with 1 and this message,
    // with or without --overwrite, and not with the 2 of an existing file.
    if (tolvane::same_file(pos[0], pos[1]))
        return fail(1, pos[1] + " is the input file " + in_name + "; choose another output");
    // An empty string means the output can be written. Asking now spares reading and processing a
    // long recording whose result could not be stored.
    const std::string out_problem = tolvane::check_output(pos[1], overwrite);
    if (!out_problem.empty()) return fail(2, pos[1] + ": " + out_problem);
    std::vector<int16_t> in;
    uint32_t rate = 0;
    std::string err;
    if (!tolvane::read_sound_file(pos[0], in, rate, err)) return fail(1, err);
    // Both bounds are inclusive. At 1000 Hz a click of round(rate/1000) samples is still one
    // sample long.
    if (rate < 1000 || rate > 400000) return fail(1, in_name + ": unusable sample rate");
    // Possible only now that the rate is known. At 8000 Hz an upper edge of 3999 passes and 4000
    // is refused, since the edge must lie strictly below half the rate.
    if (p.bandpass && p.bandpass_hi_hz >= rate / 2.0)
        return fail(1, "--bandpass HI must lie below half the sample rate");
    tolvane::ch::ChannelReport rep;
    // The output may differ in length from the input when --clock is used, yet it is written at
    // the input's rate; that is what makes the clock error audible as a change of pitch and
    // duration. rep receives the figures printed below.
    const std::vector<int16_t> out = tolvane::ch::apply_channel(in, double(rate), p, rep);
    // overwrite is passed again because a file may have appeared under that name while the channel
    // was being applied. g_temp_output ties the temporary file to the signal handling set up at
    // the start of main; the standard output branch has no use for it.
    if (!(to_stdout ? tolvane::write_sound_stdout(out, rate, err)
                    : tolvane::write_sound_file(pos[1], out, rate, overwrite, err,
                                                &tolvane::g_temp_output)))
        return fail(2, err);
    // Starts a single report line that the following calls extend; just the last one ends it, so
    // anything printed in between would land in the middle.
    std::fprintf(stderr, "%s: %zu samples in, %zu out; signal power %.1f", kProg, in.size(),
                 out.size(), rep.signal_power);
    if (p.add_noise)
        std::fprintf(stderr, ", noise sigma %.3f (SNR %.2f dB in 3 kHz, seed %llu)",
                     rep.noise_sigma, p.snr_db, static_cast<unsigned long long>(p.seed));
    if (p.click_rate > 0.0)
        std::fprintf(stderr, "; %lld clicks", static_cast<long long>(rep.clicks));
    if (!p.dropouts.empty())
        std::fprintf(stderr, "; %lld samples dropped", static_cast<long long>(rep.dropped));
    // Printed on each successful run, even at 0, and it carries the newline that completes the
    // line.
    std::fprintf(stderr, "; %lld samples clipped\n", static_cast<long long>(rep.clipped));
    return 0;
}
