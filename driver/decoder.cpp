// The run: start-up checks, the stages in order, the end of run and its outcome.
#include "driver/decoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <new>
#include <stdexcept>

#include "acquisition/lead_trail.h"
#include "blocks/blocks.h"
#include "coding/mode.h"
#include "demod/demod.h"
#include "driver/status.h"
#include "input/recording.h"
#include "spectral/spectra.h"
#include "sync/sync.h"

namespace tolvane {

namespace {

const char kNotice[] = "Demodulates and decodes a recorded multi-carrier data transmission\n"
                       "and recovers the transmitted file.\n"
                       "This program comes with no warranty.";

// Owns a POSIX descriptor for the length of the start-up.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Ends a run with a status: the message, and the outcome.
DecodeOutcome failed(Reporter& rep, int code) {
    rep.flush_report();
    rep.message(erexmsg[code]);
    DecodeOutcome o;
    o.status = code;
    o.exit_value = exit_value(code, 0);
    return o;
}

DemodPlan demod_plan(const Recording& rec, const Acquisition& acq, const SubcarrierPlan& sp) {
    DemodPlan p;
    p.L = acq.leader.samp_idx;
    p.fc = sp.fc;
    p.t_period = rec.t_period();
    p.drift_rate = acq.drift_rate;
    p.ph_acc = acq.ph_acc;
    return p;
}

// The stages after start-up, in order. Returns 0 or the status that ends the run; the block
// stage's outcome goes to `blocks`.
int run_stages(const Recording& rec, int threads, const OutputDir& dir, Reporter& rep,
               int32_t& nblock, BlocksResult& blocks) {
    const SpectralTables tables = make_spectral_tables(rec.t_step());
    Acquisition acq;
    int rc = acquire_leader_trailer(rec, tables, rep, acq);
    if (rc != 0) return rc;
    nblock = acq.nblock;
    SubcarrierPlan plan = plan_subcarriers(acq.leader.fscale, acq.leader.foffset);
    print_block_length(rep, plan.cpb);

    Tracks tracks;
    rc = demodulate(rec, demod_plan(rec, acq, plan), threads, tracks);
    if (rc != 0) return rc;

    Framing framing;
    frame_search(tracks, acq.D, acq.nframe, plan.cpb, threads, rep, framing);
    if (needs_second_pass(framing)) {
        // The block period had to be corrected: demodulate again at the scale the clock line
        // of the best sub-carrier gives.
        const float scale = second_pass_scale(best_clock_slope(framing, acq.nframe));
        acq.leader.fscale = scale;
        rep.print("Starting pass number %1d through the demodulator.\n", 2);
        plan = plan_subcarriers(scale, acq.leader.foffset);
        print_block_length(rep, plan.cpb);
        rc = demodulate(rec, demod_plan(rec, acq, plan), threads, tracks);
        if (rc != 0) return rc;
        frame_search(tracks, acq.D, acq.nframe, plan.cpb, threads, rep, framing);
    }
    fix_framing(tracks, acq.nframe, plan.cpb, threads, rep, framing);

    const ModeDecision mode =
        determine_ec_mode(tracks.dif7n.data(), framing.pos.data(), acq.nframe, rep);
    return decode_blocks(tracks, framing.pos, acq.nblock, mode, rec.id(), threads, dir, rep,
                         blocks);
}

// The run from the point where the recording is known, with its statuses.
DecodeOutcome run(const Recording& rec, int threads, Reporter& rep, const OutputDir& dir) {
    int32_t nblock = 0;
    BlocksResult blocks;
    int rc;
    try {
        rc = run_stages(rec, threads, dir, rep, nblock, blocks);
    } catch (const std::bad_alloc&) {
        rc = kStatusNoMemory;
    } catch (const std::length_error&) { // an array larger than can be allocated at all
        rc = kStatusNoMemory;
    }
    if (rc != 0) {
        DecodeOutcome o = failed(rep, rc);
        o.blocks = nblock;
        return o;
    }
    // End of run: the summary has been written by the block stage, which also settled status.
    if (blocks.status != 0) {
        rep.flush_report();
        rep.message(erexmsg[blocks.status]);
    }
    DecodeOutcome o;
    o.status = blocks.status;
    o.nbad = blocks.nbad;
    o.exit_value = exit_value(blocks.status, blocks.nbad);
    o.blocks = nblock;
    o.recovered = blocks.out_name;
    o.bytes_written = blocks.bytes_written;
    return o;
}

// The sample period of the options, or 0 when the rate is out of range.
double sample_period(const DecodeOptions& opt) {
    if (!opt.sample_rate) return kDefaultTPeriod;
    const double t = 1.0 / *opt.sample_rate;
    // Written so that a NaN rate (every comparison false) is rejected too.
    return (t >= 0.00001 && t <= 0.0005) ? t : 0.0;
}

void print_data_file(Reporter& rep, const std::string& shown, const DecodeOptions& opt) {
    rep.print("For data file: %s\n", shown.c_str());
    rep.print("\tusing version %s of %s program\n", kVersion, opt.program.c_str());
}

// Runs `body` with sinks that keep everything, and puts the text into the outcome.
template <class Body> DecodeOutcome captured(Body&& body) {
    StringSink report, messages;
    DecodeOutcome o = body(report, messages);
    o.report = report.text();
    o.messages = messages.text();
    return o;
}

} // namespace

void print_banner(Reporter& rep) {
    rep.print("\n%s version %s\n%s\n\n", kProgramName, kVersion, kNotice);
}

DecodeOutcome decode_file(const std::string& path, const DecodeOptions& opt, Sink& report,
                          Sink& messages, const OutputDir& dir) {
    Reporter rep(report, messages);
    print_banner(rep);
    const double t_period = sample_period(opt);
    if (t_period == 0.0) return failed(rep, kStatusSampleRate);

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return failed(rep, kStatusStat);
    const int64_t size = static_cast<int64_t>(st.st_size);
    const int64_t nsamp = size > hdr_lenb ? (size - hdr_lenb) / 2 : 0;
    // Sample positions are 32-bit throughout; a longer recording cannot be held in memory anyway
    // (the tracks take 64 bytes per sample).
    if (nsamp > std::numeric_limits<int32_t>::max() - 200000) return failed(rep, kStatusNoMemory);

    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) {
        rep.flush_report();
        rep.message_f("Could not open file %s\n", path.c_str());
        DecodeOutcome o;
        o.status = kStatusOpenInput;
        o.exit_value = -kStatusOpenInput;
        return o;
    }
    print_data_file(rep, path, opt);

    Recording rec;
    try {
        rec = Recording::from_fd(in.fd, size, t_period);
    } catch (const std::bad_alloc&) {
        return failed(rep, kStatusNoMemory);
    } catch (const std::length_error&) {
        return failed(rep, kStatusNoMemory);
    }
    ::close(in.fd); // the recording is held in memory from here on
    in.fd = -1;
    return run(rec, opt.threads, rep, dir);
}

DecodeOutcome decode_samples(const int16_t* x, int64_t n, const std::string& shown_name,
                             const DecodeOptions& opt, Sink& report, Sink& messages,
                             const OutputDir& dir) {
    Reporter rep(report, messages);
    print_banner(rep);
    const double t_period = sample_period(opt);
    if (t_period == 0.0) return failed(rep, kStatusSampleRate);
    if (n > std::numeric_limits<int32_t>::max() - 200000) return failed(rep, kStatusNoMemory);
    print_data_file(rep, shown_name, opt);
    Recording rec;
    try {
        rec = Recording::from_samples(x, n, t_period);
    } catch (const std::bad_alloc&) {
        return failed(rep, kStatusNoMemory);
    }
    return run(rec, opt.threads, rep, dir);
}

DecodeOutcome decode_file(const std::string& path, const DecodeOptions& opt, const OutputDir& dir) {
    return captured([&](Sink& report, Sink& messages) {
        return decode_file(path, opt, report, messages, dir);
    });
}

DecodeOutcome decode_samples(const int16_t* x, int64_t n, const std::string& shown_name,
                             const DecodeOptions& opt, const OutputDir& dir) {
    return captured([&](Sink& report, Sink& messages) {
        return decode_samples(x, n, shown_name, opt, report, messages, dir);
    });
}

} // namespace tolvane
