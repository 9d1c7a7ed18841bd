// Tolvane-encode-modulate: encodes a file into the modem's waveform and writes it as a sound file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "input/audio_file.h"
#include "output/progress.h"
#include "transmit/cli.h"
#include "transmit/sound_file.h"
#include "transmit/temp_cleanup.h"
#include "transmit/transmission.h"
#include "transmit/tx.h"

namespace {

// Turns one input file into one sound file in a single straight pass. main gathers the options
// into local variables, refuses bad usage and an unusable output before it reads the input, then
// loads the whole body, has make_transmission build all the samples in memory and writes them out
// last. The helpers before it load the input and derive the default name to send. A failing step
// ends the run at once with exit value 1 for usage or input, or 2 for output. Summary and warnings
// go to standard error, because standard output may be carrying the WAV.
constexpr const char* kProg = "Tolvane-encode-modulate";

// The limits and defaults quoted here are typed again in main's option checks and initial values,
// so a change to one needs the same change in the other. In each of the four modes the check and
// data symbols add up to 306, for example 32 + 274 or 214 + 92.
const char* const kUsage =
    "Usage: Tolvane-encode-modulate [options] INPUT OUTPUT.wav\n"
    "Encodes INPUT (a file of at most 65535 bytes; '-' reads standard input) into the modem's\n"
    "waveform and writes it to OUTPUT, mono at 11025 Hz, in the format its extension names:\n"
    ".wav (or no extension) 16-bit PCM with the canonical 44-byte header, .flac, .ogg or .oga\n"
    "(Vorbis), .opus (resampled to 48000 Hz), .mp3 (where the installed libsndfile writes them;\n"
    "another extension is refused). '-' writes a WAV to standard output. A summary goes to\n"
    "standard error.\n"
    "\n"
    "Options:\n"
    "  --mode N         error-correction mode 0..3 (default 0): 32, 64, 128 or 214 check\n"
    "                   symbols per block, carrying 274, 242, 178 or 92 data symbols\n"
    "  --name NAME      file name sent with the data, 1 to 80 bytes (default: INPUT's base\n"
    "                   name; \"stdin\" when INPUT is '-')\n"
    "  --prefix SECONDS silence before the leader (default 0.5)\n"
    "  --suffix SECONDS silence after the trailer (default 0.5)\n"
    "  --level DB       overall gain in dB (default 0; the data section is about 5070 RMS,\n"
    "                   peaks near 19000, so more than about +4 dB clips)\n"
    "  --papr DB        limit the peak-to-mean power ratio to about DB (5 to 12; default off,\n"
    "                   about 11.4 dB) for radios that limit the peak: clips the peaks and keeps\n"
    "                   only the in-band part of the cut (440-2320 Hz), so nothing spills\n"
    "                   outside the signal's band; the in-band part is distortion. 9 keeps the\n"
    "                   receiver's margins of a clean signal\n"
    "  --min-blocks N   send at least N blocks (default 3, 1..1000). A file that fits in\n"
    "                   block 0 is followed by filler blocks up to N: the receiver stops after\n"
    "                   block 0 without a warning, and its framing search is much more\n"
    "                   reliable in noise with 4 framing sequences (3 blocks) than with 2 or 3.\n"
    "                   A file that needs 2 or more blocks is never padded (the receiver would\n"
    "                   report the extra blocks as ignored).\n"
    "  --overwrite      replace OUTPUT when it exists (without it an existing file is never\n"
    "                   replaced)\n"
    "  --progress       show a progress line on standard error even when it is not a terminal\n"
    "  --no-progress    never show progress (default: shown when standard error is a terminal)\n"
    "  --help           show this text and exit\n"
    "  --version        show the version and exit\n"
    "  --               end of options\n"
    "\n"
    "The output appears only when it is complete: it is written to a temporary file in the\n"
    "output's directory and renamed; a failure or a signal removes the temporary. Exit value 0\n"
    "on success, 1 on bad usage or input, 2 when the output cannot be written (an existing\n"
    "file without --overwrite, an extension that cannot be written, a directory that takes no\n"
    "files). OUTPUT must not be INPUT (under any name).\n";

// Follows the error message for an unknown option or a wrong count of paths; a bad option value
// gets its own message alone.
const char* const kUsageLine =
    "Usage: Tolvane-encode-modulate [options] INPUT OUTPUT.wav   (--help lists the options)\n";

// Puts the program name in front of the shared helper's arguments. Callers in main return its
// result directly, so it becomes the exit value.
int fail(int code, const std::string& msg) {
    return tolvane::cli::fail(kProg, code, msg);
}

using tolvane::cli::parse_double;

using tolvane::cli::parse_int;

// Reads at most 65536 bytes, enough to tell that a longer file is too long.
bool read_input(const std::string& path, std::vector<uint8_t>& data, std::string& err) {
    // Standard input is used as it stands and is not closed below; only a file opened here is.
    std::FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (!f) {
        err = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // The buffer is one byte larger than the largest body, so a file of exactly 65535 bytes passes
    // main's size check while a longer one fills all 65536 and is refused, without being read to
    // its end.
    data.resize(tolvane::tx::kMaxBody + 1);
    size_t got = 0;
    while (got < data.size()) {
        const size_t r = std::fread(data.data() + got, 1, data.size() - got, f);
        // A zero count means end of input or a read error alike; ferror after the loop tells the
        // two apart.
        if (r == 0) break;
        got += r;
    }
    // Taken before fclose, after which the stream may no longer be queried.
    const bool bad = std::ferror(f) != 0;
    if (f != stdin) std::fclose(f);
    if (bad) {
        err = "cannot read " + path;
        return false;
    }
    // Cuts the buffer to what arrived. An empty input gives an empty body and still counts as
    // success.
    data.resize(got);
    return true;
}

// Trailing slashes are dropped first, so "/a/b/" becomes "/a/b" and then "b". A bare "/" keeps its
// one character in the loop and yields an empty name, which main refuses.
std::string base_name(const std::string& path) {
    if (path == "-") return "stdin";
    std::string s = path;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    const size_t p = s.rfind('/');
    return p == std::string::npos ? s : s.substr(p + 1);
}

} // namespace

int main(int argc, char** argv) {
    namespace tx = tolvane::tx;
    // Before any thread starts: the same resampler on every machine (Opus output), and a signal
    // removes the temporary output.
    tolvane::use_portable_resampling();
    tolvane::remove_temp_output_on_signals();
    long mode = 0, min_blocks = 3;
    // A papr of 0 lies outside the 5 to 12 that the option accepts, so it can only mean that
    // --papr was not given.
    double prefix = 0.5, suffix = 0.5, level = 0.0, papr = 0.0;
    std::string name;
    bool have_name = false, overwrite = false;
    std::optional<bool> progress_forced; // none: when standard error is a terminal
    std::vector<std::string> pos;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (options_done) {
            pos.push_back(a);
            continue;
        }
        // Takes the next argument and moves the loop past it, whatever it looks like, so "--level
        // -3" reads -3 as a value and not as an option. At the end of the arguments it returns
        // false and leaves the pointer null, which is why each check calls it before parsing.
        auto value = [&](const char** v) {
            if (i + 1 >= argc) return false;
            *v = argv[++i];
            return true;
        };
        const char* v = nullptr;
        if (a == "--") {
            // From here on each argument is a path, so a file whose name begins with a dash can be
            // given.
            options_done = true;
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("%s %s\n", kProg, TOLVANE_VERSION);
            return 0;
        } else if (a == "--mode") {
            if (!value(&v) || !parse_int(v, mode) || mode < 0 || mode > 3)
                return fail(1, "--mode needs a mode 0, 1, 2 or 3");
        } else if (a == "--name") {
            if (!value(&v)) return fail(1, "--name needs a name");
            name = v;
            have_name = true;
        } else if (a == "--prefix" || a == "--suffix") {
            double s = 0.0;
            if (!value(&v) || !parse_double(v, s) || s < 0.0 || s > 3600.0)
                return fail(1, a + " needs a number of seconds from 0 to 3600");
            (a == "--prefix" ? prefix : suffix) = s;
        } else if (a == "--level") {
            if (!value(&v) || !parse_double(v, level) || level < -90.0 || level > 40.0)
                return fail(1, "--level needs a gain in dB from -90 to 40");
        } else if (a == "--papr") {
            if (!value(&v) || !parse_double(v, papr) || papr < 5.0 || papr > 12.0)
                return fail(1, "--papr needs a peak-to-mean power ratio in dB from 5 to 12");
        } else if (a == "--min-blocks") {
            if (!value(&v) || !parse_int(v, min_blocks) || min_blocks < 1 || min_blocks > 1000)
                return fail(1, "--min-blocks needs a number of blocks from 1 to 1000");
        } else if (a == "--overwrite") {
            overwrite = true;
        } else if (a == "--progress" || a == "--no-progress") {
            // The last of the two options wins; with neither, the optional stays empty.
            progress_forced = a == "--progress";
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" does not reach this branch: the length test lets it through as a path,
            // meaning standard input or output.
            const int rc = fail(1, "unknown option " + a);
            std::fputs(kUsageLine, stderr);
            return rc;
        } else {
            pos.push_back(a);
        }
    }
    // Also catches a run without arguments.
    if (pos.size() != 2) {
        const int rc = fail(1, "expected INPUT and OUTPUT.wav");
        std::fputs(kUsageLine, stderr);
        return rc;
    }
    // Writing the output would destroy the input: refused before anything is read or written.
    if (tolvane::same_file(pos[0], pos[1]))
        return fail(1, pos[1] + " is the input file " + pos[0] + "; choose another output");
    // Checked before the work, so that a name that will be refused costs no modulation.
    const std::string out_problem = tolvane::check_output(pos[1], overwrite);
    if (!out_problem.empty()) return fail(2, pos[1] + ": " + out_problem);
    // The flag is tested, not the name, so that an explicit empty --name is refused below and not
    // quietly replaced by the default.
    if (!have_name) name = base_name(pos[0]);
    if (name.empty() || name.size() > size_t(tx::kMaxName))
        return fail(1, "the name must be 1 to 80 bytes long (got " + std::to_string(name.size()) +
                           ")");

    std::vector<uint8_t> body;
    std::string err;
    // Comes after the output checks, so a run refused for its output has not consumed anything
    // from standard input.
    if (!read_input(pos[0], body, err)) return fail(1, err);
    if (body.size() > size_t(tx::kMaxBody))
        return fail(1, pos[0] + " is longer than 65535 bytes, the largest file that can be sent");

    // One updating line for the long steps; cleared before any message.
    tolvane::ProgressLine line(stderr);
    const bool show_progress = tolvane::progress_wanted(progress_forced, STDERR_FILENO);
    tx::TransmitOptions topt;
    topt.mode = int(mode);
    topt.min_blocks = int(min_blocks);
    topt.prefix_s = prefix;
    topt.suffix_s = suffix;
    topt.level_db = level;
    topt.papr_db = papr;
    // The callback holds a reference to the progress line, which is declared earlier and so
    // outlives the call. Without progress the callback stays unset.
    if (show_progress)
        topt.progress = [&line](const char* stage, int pct) { line.show(stage, pct); };
    const tx::Transmission t = tx::make_transmission(body, name, topt);
    line.clear();
    // A failure blamed on the request exits with 1, any other with 2. Nothing has been written to
    // the output yet.
    if (!t.ok()) return fail(t.usage_error ? 1 : 2, t.error);
    const int nb = t.blocks;
    const std::vector<int16_t>& pcm = t.samples;
    if (t.papr_limited)
        std::fprintf(stderr, "%s: peak-to-mean power ratio %.2f dB -> %.2f dB in %d passes\n",
                     kProg, t.papr.before_db, t.papr.after_db, t.papr.iterations);
    // Clipping only warns: the samples are still written and the exit value stays 0.
    if (t.clipped > 0)
        std::fprintf(stderr, "%s: warning: %lld samples clipped at --level %.1f dB\n", kProg,
                     static_cast<long long>(t.clipped), level);
    const bool to_stdout = pos[1] == "-";
    if (!(to_stdout ? tolvane::write_sound_stdout(pcm, 11025, err)
                    : tolvane::write_sound_file(pos[1], pcm, 11025, overwrite, err,
                                                &tolvane::g_temp_output)))
        return fail(2, err);
    // The seconds are worked out from kFs, while the writers above are given 11025 as a literal;
    // the two must agree for the printed duration to match the file.
    std::fprintf(stderr,
                 "%s: %zu bytes as \"%s\", mode %ld, %d blocks, %zu samples (%.2f s) -> %s\n",
                 kProg, body.size(), name.c_str(), mode, nb, pcm.size(),
                 double(pcm.size()) / tx::kFs, to_stdout ? "standard output" : pos[1].c_str());
    // For information only: these figures do not affect the exit value.
    std::fprintf(stderr,
                 "%s: pre-compensation check: sent levels read back within rms %.4f, max %.4f of "
                 "their targets\n",
                 kProg, t.precomp_rms, t.precomp_max);
    return 0;
}
