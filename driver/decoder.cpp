// The run: start-up checks, the stages in order, the end of run and its outcome.
#include "driver/decoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "acquisition/lead_trail.h"
#include "blocks/blocks.h"
#include "blocks/mode_check.h"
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

// run_stages' result for a run stopped through DecodeOptions::cancel (never a status code).
constexpr int kCancelledRun = -1;

// What the stages leave for the outcome.
struct StageResults {
    int32_t nblock = 0;
    bool mode_known = false;
    ModeCheck mode;
    BlocksResult blocks;
};

// The stages after start-up, in order. Returns 0 or the status that ends the run; the stages'
// results go to `res`.
int run_stages(const Recording& rec, const DecodeOptions& opt, const OutputDir& dir, Reporter& rep,
               StageResults& res) {
    int32_t& nblock = res.nblock;
    auto stop = [&] { return opt.cancel && opt.cancel->load(); };
    const SpectralTables tables = make_spectral_tables(rec.t_step());
    Acquisition acq;
    int rc = acquire_leader_trailer(rec, tables, rep, acq);
    if (rc != 0) return rc;
    nblock = acq.nblock;
    SubcarrierPlan plan = plan_subcarriers(acq.leader.fscale, acq.leader.foffset);
    print_block_length(rep, plan.cpb);

    Tracks tracks;
    if (stop()) return kCancelledRun;
    rc = demodulate(rec, demod_plan(rec, acq, plan), dir, rep, tracks);
    if (rc != 0) return rc;
    if (stop()) return kCancelledRun;

    Framing framing;
    frame_search(tracks, acq.D, acq.nframe, plan.cpb, rep, framing);
    if (needs_second_pass(framing)) {
        // The block period had to be corrected: demodulate again at the scale the clock line
        // of the best sub-carrier gives.
        const float scale = second_pass_scale(best_clock_slope(framing, acq.nframe));
        acq.leader.fscale = scale;
        rep.print("Starting pass number %1d through the demodulator.\n", 2);
        plan = plan_subcarriers(scale, acq.leader.foffset);
        print_block_length(rep, plan.cpb);
        if (stop()) return kCancelledRun;
        rc = demodulate(rec, demod_plan(rec, acq, plan), dir, rep, tracks);
        if (rc != 0) return rc;
        if (stop()) return kCancelledRun;
        frame_search(tracks, acq.D, acq.nframe, plan.cpb, rep, framing);
    }
    fix_framing(tracks, acq.nframe, plan.cpb, rep, framing);

    const ModeDecision vote =
        determine_ec_mode(tracks.dif7n.data(), framing.pos.data(), acq.nframe, rep);
    res.mode.used = vote;
    res.mode.voted = vote.mode;
    if (!opt.strict) {
        // Decoding aid: the vote checked against block 0.
        res.mode = check_mode_against_block0(tracks, framing.pos, acq.nblock, vote);
        if (res.mode.changed) {
            rep.flush_report();
            rep.message(mode_change_message(res.mode).c_str());
        }
    }
    res.mode_known = true;
    if (stop()) return kCancelledRun;
    BlockOptions bopt;
    bopt.overwrite = opt.overwrite;
    bopt.cancel = opt.cancel;
    rc = decode_blocks(tracks, framing.pos, acq.nblock, res.mode.used, rec.id(), dir, rep,
                       res.blocks, bopt);
    return (rc == 0 && res.blocks.cancelled) ? kCancelledRun : rc;
}

void set_mode(DecodeOutcome& o, const StageResults& res) {
    if (!res.mode_known) return;
    o.mode_voted = res.mode.voted;
    o.mode_used = res.mode.used.mode;
    o.mode_weights = res.mode.used.weights;
}

// The file's state in the outcome, and the line that says it plainly.
void set_file(DecodeOutcome& o, const BlocksResult& b) {
    if (!b.file_written) return;
    o.file_written = true;
    o.file_len = b.header_good ? b.file_len : -1;
    o.blocks_used = static_cast<int32_t>(b.spans.size());
    o.blocks_ignored = o.blocks > b.decoded ? o.blocks - b.decoded : 0;
    o.write_failed = b.write_failed;
    for (const BlockSpan& s : b.spans)
        if (!s.good && s.end > s.begin) o.bad_ranges.push_back({s.block, s.begin, s.end - 1});
    const bool missing = b.header_good && b.bytes_written < b.file_len;
    o.intact = b.header_good && b.complete && !missing && o.nbad == 0 && !b.write_failed;

    const std::string file = "file " + o.recovered;
    if (o.intact) {
        o.final_line = file + " is complete: " +
                       (o.blocks_used == 1 ? std::string("the 1 block")
                                           : "all " + std::to_string(o.blocks_used) + " blocks") +
                       " it was built from decoded";
        if (o.blocks_ignored > 0)
            o.final_line += " (" + std::to_string(o.blocks_ignored) +
                            (o.blocks_ignored == 1 ? " later block" : " later blocks") +
                            " ignored)";
        return;
    }
    std::vector<std::string> why;
    if (b.write_failed)
        why.push_back("writing it failed after " + std::to_string(b.bytes_written) + " bytes");
    if (o.nbad > 0) {
        std::string s = std::to_string(o.nbad) + " of its " + std::to_string(o.blocks_used) +
                        (o.blocks_used == 1 ? " block" : " blocks") +
                        (o.nbad == 1 ? " was bad" : " were bad");
        // Bad blocks one after the other make one range.
        std::vector<std::pair<int64_t, int64_t>> merged;
        for (const auto& r : o.bad_ranges) {
            if (!merged.empty() && merged.back().second + 1 == r.first) {
                merged.back().second = r.last;
            } else {
                merged.emplace_back(r.first, r.last);
            }
        }
        for (size_t i = 0; i < merged.size(); ++i)
            s += (i == 0 ? ", bytes " : ", ") + std::to_string(merged[i].first) + "-" +
                 std::to_string(merged[i].second);
        why.push_back(s);
    }
    if (!b.header_good) why.push_back("its name and length are unknown (block 0 was bad)");
    if (missing)
        why.push_back("bytes " + std::to_string(b.bytes_written) + "-" +
                      std::to_string(b.file_len - 1) + " of " + std::to_string(b.file_len) +
                      " are missing");
    if (why.empty()) why.push_back("it did not reach its end");
    o.final_line = file + (b.write_failed ? " is incomplete: " : " is damaged: ");
    for (size_t i = 0; i < why.size(); ++i) o.final_line += (i == 0 ? "" : "; ") + why[i];
}

// The run from the point where the recording is known, with its statuses.
DecodeOutcome run(const Recording& rec, const DecodeOptions& opt, Reporter& rep,
                  const OutputDir& dir) {
    StageResults res;
    const int32_t& nblock = res.nblock;
    const BlocksResult& blocks = res.blocks;
    int rc;
    try {
        rc = run_stages(rec, opt, dir, rep, res);
    } catch (const std::bad_alloc&) {
        rc = kStatusNoMemory;
    } catch (const std::length_error&) { // an array larger than can be allocated at all
        rc = kStatusNoMemory;
    }
    if (rc == kCancelledRun) {
        // Stopped from outside: the files of the run are gone; no message, the caller says why.
        rep.flush_report();
        DecodeOutcome o;
        o.cancelled = true;
        o.status = kStatusUnknown;
        o.exit_value = -kStatusUnknown;
        o.blocks = nblock;
        set_mode(o, res);
        return o;
    }
    if (rc != 0) {
        DecodeOutcome o = failed(rep, rc);
        o.blocks = nblock;
        set_mode(o, res);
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
    set_mode(o, res);
    set_file(o, blocks);
    if (!o.final_line.empty()) {
        rep.flush_report();
        rep.message(o.final_line.c_str());
    }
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
    return run(rec, opt, rep, dir);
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
    return run(rec, opt, rep, dir);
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
