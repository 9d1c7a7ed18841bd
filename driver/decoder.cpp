// The run: start-up checks, the stages in order, the end of run and its outcome.
#include "driver/decoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "acquisition/lead_trail.h"
#include "acquisition/scan.h"
#include "blocks/blocks.h"
#include "blocks/ec_mode.h"
#include "blocks/mode_check.h"
#include "demod/demod.h"
#include "driver/scan.h"
#include "driver/stages.h"
#include "input/audio_file.h"
#include "input/recording.h"
#include "quality/quality.h"
#include "report/status.h"
#include "spectral/spectra.h"
#include "sync/sync.h"

namespace tolvane {

// (Outside the unnamed namespace, so that its vtable is shared read-only data like the other
// sinks'.) Passes the report on and, once the block stage has begun, counts its per-block lines
// (the only report lines with "||") to tell the progress callback how far it is.
class DecodeProgressTap : public Sink {
  public:
    DecodeProgressTap(Sink& to, const DecodeOptions& opt) : to_(to), opt_(opt) {}
    void write(const char* text, size_t n) override {
        to_.write(text, n);
        if (total_ <= 0) return;
        for (size_t k = 0; k < n; ++k) {
            if (text[k] == '|' && k + 1 < n && text[k + 1] == '|') {
                ++done_;
                opt_.progress("decoding blocks", static_cast<int>(100 * done_ / total_));
                ++k;
            }
        }
    }
    void flush() override { to_.flush(); }
    void begin_blocks(int32_t total) {
        total_ = total;
        done_ = 0;
        if (opt_.progress) opt_.progress("decoding blocks", 0);
    }

  private:
    Sink& to_;
    const DecodeOptions& opt_;
    int64_t total_ = 0, done_ = 0;
};

namespace {
DecodeOutcome run(Recording rec, const DecodeOptions& opt, Reporter& rep, const OutputDir& dir,
                  DecodeProgressTap& tap, bool may_scan, const Recording::ReadWatch& watch = {});
} // namespace

// (Outside the unnamed namespace too, for the same reason.) Runs the stages on one section of a
// scanned recording, without scanning again.
class ScanSections : public SectionRunner {
  public:
    ScanSections(const DecodeOptions& opt, Reporter& rep, const OutputDir& dir,
                 DecodeProgressTap& tap)
        : opt_(opt), rep_(rep), dir_(dir), tap_(tap) {}
    DecodeOutcome run(Recording section) override {
        return tolvane::run(std::move(section), opt_, rep_, dir_, tap_, false);
    }
    std::optional<DecodeOutcome> run_to_end(Recording section, const std::string& heading) override;
    bool decodes_to_end() const override { return !opt_.strict; }

  private:
    const DecodeOptions& opt_;
    Reporter& rep_;
    const OutputDir& dir_;
    DecodeProgressTap& tap_;
};

// (Outside the unnamed namespace too, so that the state of the thread it runs on is shared
// read-only data.) The demodulation stage run on a thread of its own, counting its progress, for a
// caller that tells the count meanwhile.
struct DemodulationThread {
    DemodulationThread(const Recording& r, const DemodPlan& p, int t, Tracks& tr,
                       const DemodSchedule* s, const std::atomic<bool>* c)
        : rec(r), plan(p), threads(t), tracks(tr), schedule(s), cancel(c) {}
    const Recording& rec;
    const DemodPlan& plan;
    int threads;
    Tracks& tracks;
    const DemodSchedule* schedule;
    const std::atomic<bool>* cancel;
    DemodProgress progress;
    std::mutex m;
    std::condition_variable cv;
    bool finished = false; // under m, with rc and error
    int rc = 0;
    std::exception_ptr error;

    void run() {
        int r = 0;
        std::exception_ptr e;
        try {
            r = demodulate(rec, plan, threads, tracks, &progress, schedule, cancel);
        } catch (...) {
            e = std::current_exception();
        }
        const std::lock_guard<std::mutex> lock(m);
        rc = r;
        error = e;
        finished = true;
        cv.notify_one();
    }
};

// The first pass's forecast of a second, for a one-thread demodulation (DemodSchedule): sub-carrier
// 1's own framing search, kept in `known` for the search of the pass. (A named type, not a
// lambda: the receiver library holds no local type information.)
struct SecondPassForecast {
    int32_t d, nframe;
    float cpb;
    KnownInitialSearch* known;
    AmpTracks operator()(const Tracks& t) const {
        return own_clock_adjust(t, 1, d, nframe, cpb, *known) != 0 ? AmpTracks::deferred
                                                                   : AmpTracks::derived;
    }
};

namespace {

using ProgressTap = DecodeProgressTap;

// Sample positions are 32-bit throughout, with room for the stages' margins.
constexpr int64_t kMaxSamples = std::numeric_limits<int32_t>::max() - 200000;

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

void tell(const DecodeOptions& opt, const char* stage, int percent) {
    if (opt.progress) opt.progress(stage, percent);
}

// The demodulation stage, with its percent done told as `stage` when progress is wanted: the
// stage then runs on a thread of its own while this one tells the count every 50 ms, so the
// callback stays on the decoding thread whichever threads do the work.
int demodulate_told(const Recording& rec, const DemodPlan& plan, const DecodeOptions& opt,
                    const char* stage, Tracks& tracks, const DemodSchedule* schedule = nullptr) {
    if (!opt.progress)
        return demodulate(rec, plan, opt.threads, tracks, nullptr, schedule, opt.cancel);
    opt.progress(stage, 0);
    DemodulationThread job(rec, plan, opt.threads, tracks, schedule, opt.cancel);
    std::thread worker;
    try {
        worker = std::thread(&DemodulationThread::run, &job);
    } catch (const std::system_error&) {
        // No thread to spare: no percent.
        return demodulate(rec, plan, opt.threads, tracks, nullptr, schedule, opt.cancel);
    }
    int shown = 0;
    std::unique_lock<std::mutex> lock(job.m);
    while (!job.cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return job.finished; })) {
        const int64_t total = job.progress.total.load();
        const int pct = total > 0 ? static_cast<int>(100 * job.progress.done.load() / total) : 0;
        if (pct > shown) {
            lock.unlock();
            opt.progress(stage, pct);
            shown = pct;
            lock.lock();
        }
    }
    lock.unlock();
    worker.join();
    if (job.error) std::rethrow_exception(job.error);
    if (job.rc == 0 && shown < 100) opt.progress(stage, 100);
    return job.rc;
}

// One line for each framing sequence the timing check re-timed.
void report_retiming(Reporter& rep, const TimingCheck& tc) {
    for (size_t f = 0; f < tc.retimed.size(); ++f) {
        if (!tc.retimed[f]) continue;
        rep.flush_report();
        if (tc.wide[f])
            rep.message_f("framing sequence %d re-timed from a wider search (%d sub-carriers)\n",
                          static_cast<int>(f), tc.support[f]);
        else
            rep.message_f("framing sequence %d re-timed from %d sub-carrier%s confirmation\n",
                          static_cast<int>(f), tc.support[f], tc.support[f] == 1 ? "'s" : "s'");
    }
}

// run_stages' result for a run stopped through DecodeOptions::cancel (never a status code).
constexpr int kCancelledRun = -1;

// run_stages' result when the leader or trailer search failed and the recording is to be scanned
// for its transmissions instead (the search's report is then in StageResults::acq_report).
constexpr int kScanInstead = -2;

// What the stages leave for the outcome.
struct StageResults {
    int32_t nblock = 0;
    int acq_status = 0;     // the search's status, with kScanInstead
    std::string acq_report; // and its report, not yet printed
    bool mode_known = false;
    ModeCheck mode;
    BlocksResult blocks;
    SignalQuality quality;
    AudioLevel level;                // of the samples decoded, measured before the stages
    bool from_leader = false;        // no trailer: the blocks were laid from the leader
    std::vector<Section> sections;   // with kScanInstead: the transmissions, when already found
    double ends_at = 0.0;            // and the recording ends this many seconds in
    std::shared_ptr<RunTrace> trace; // when DecodeOptions::observe asks for it
    DecodeOutcome::Tuning tuning;    // once the leader and the trailer were found
};

// When asked, what a picture of the run needs, from the levels at the blocks' own slots (each
// block decided as the block stage first decides it); the levels are replaced by those the block
// stage read once it has run.
void observe_run(const Recording& rec, const Acquisition& acq, const SubcarrierPlan& plan,
                 const Framing& framing, const LevelObservations& obs, const DecodeOptions& opt,
                 StageResults& res) {
    if (!opt.observe) return;
    auto t = std::make_shared<RunTrace>();
    t->samples.resize(static_cast<size_t>(rec.nsamp()));
    rec.read_samples(0, rec.nsamp(), t->samples.data());
    t->t_period = rec.t_period();
    t->leader = acq.leader.samp_idx;
    t->trailer = acq.trailer.samp_idx;
    t->foffset = acq.leader.foffset;
    t->fscale = acq.leader.fscale;
    t->fc = plan.fc;
    // Track entry i belongs to sample L + 2149 + i (see derive_tracks).
    constexpr int64_t kTrackStart = 2149;
    for (int32_t p : framing.pos[0])
        t->boundaries.push_back(int64_t{acq.leader.samp_idx} + kTrackStart + p);
    std::vector<std::array<float, kNumSub>> vecs(kCodeLen);
    std::vector<uint32_t> cw(kCodeLen);
    for (int32_t b = 0; b < obs.nblock; ++b) {
        for (int j = 0; j < kCodeLen; ++j)
            for (int k = 0; k < kNumSub; ++k)
                vecs[static_cast<size_t>(j)][static_cast<size_t>(k)] =
                    obs.levels[static_cast<size_t>(k)]
                              [static_cast<size_t>(b) * kCodeLen + static_cast<size_t>(j)];
        BlockOutcome bo;
        RunTrace::Block tb;
        tb.flag = decode_block_vectors(vecs.data(), cw.data(), res.mode.used, bo);
        tb.changes = bo.tally.changes;
        tb.erasures = {bo.tally.n1, bo.tally.n2, bo.tally.n3, bo.tally.n4};
        tb.outer = bo.oc;
        t->blocks.push_back(tb);
    }
    t->levels = obs;
    res.trace = std::move(t);
}

// The stages after the leader and trailer search, from its acquisition `acq`, in order.
int decode_acquired(Recording& rec, const DecodeOptions& opt, const OutputDir& dir, Reporter& rep,
                    StageResults& res, ProgressTap& tap, Acquisition& acq) {
    int32_t& nblock = res.nblock;
    auto stop = [&] { return opt.cancel && opt.cancel->load(); };
    int rc = 0;
    res.tuning = {true, acq.leader.foffset, acq.leader.fscale};
    nblock = acq.nblock;
    SubcarrierPlan plan = plan_subcarriers(acq.leader.fscale, acq.leader.foffset);
    print_block_length(rep, plan.cpb);

    Tracks own_tracks;
    Tracks& tracks = opt.track_storage ? *opt.track_storage : own_tracks;
    if (stop()) return kCancelledRun;
    // On one thread, sub-carrier 1 goes first and its own framing search tells whether the block
    // period will need correcting: if so, a second pass is likely, and the other sub-carriers
    // leave their amplitude tracks (which the search does not read) to be formed only if this
    // pass turns out to be the last. Either way the tracks come out the same.
    KnownInitialSearch known;
    const DemodSchedule schedule{1, SecondPassForecast{acq.D, acq.nframe, plan.cpb, &known}};
    rc = demodulate_told(rec, demod_plan(rec, acq, plan), opt, "demodulating", tracks, &schedule);
    // A stage stopped part-way by the flag leaves its results unfinished: never used.
    if (stop()) return kCancelledRun;
    if (rc != 0) return rc;

    Framing framing;
    frame_search(tracks, acq.D, acq.nframe, plan.cpb, opt.threads, rep, framing, &known,
                 opt.cancel);
    if (stop()) return kCancelledRun;
    if (needs_second_pass(framing)) {
        // The block period had to be corrected: demodulate again at the scale the clock line
        // of the best sub-carrier gives.
        const float scale = second_pass_scale(best_clock_slope(framing, acq.nframe));
        acq.leader.fscale = scale;
        res.tuning.clock_scale = scale;
        rep.print("Starting pass number %1d through the demodulator.\n", 2);
        plan = plan_subcarriers(scale, acq.leader.foffset);
        print_block_length(rep, plan.cpb);
        if (stop()) return kCancelledRun;
        rc = demodulate_told(rec, demod_plan(rec, acq, plan), opt, "demodulating (second pass)",
                             tracks);
        if (stop()) return kCancelledRun;
        if (rc != 0) return rc;
        frame_search(tracks, acq.D, acq.nframe, plan.cpb, opt.threads, rep, framing, nullptr,
                     opt.cancel);
        if (stop()) return kCancelledRun;
    } else {
        finish_amplitudes(tracks, opt.threads);
    }
    // No stage after the demodulator reads the samples, except the picture's record of the run:
    // without it, their memory goes back before the blocks' grids take theirs.
    if (!opt.observe) rec.release_samples();
    // Decoding aid: a train that drifted from its confirmed sequences' line is confirmed again.
    fix_framing(tracks, acq.nframe, plan.cpb, opt.threads, rep, framing, !opt.strict);
    // Framing timing checked across the sub-carriers (sample slips). Re-timing is a decoding
    // aid; the doubts it leaves are a safeguard and apply with --strict too.
    const TimingCheck timing = check_timing(tracks, framing, acq.nframe);
    const bool retime = !opt.strict && timing.any_suspect;
    if (!opt.strict) report_retiming(rep, timing);

    // A run with suspect timing reads the mode where the re-timed positions put the symbols.
    const auto& mode_pos = retime ? timing.pos : framing.pos;
    const ModeDecision vote =
        determine_ec_mode(tracks.dif7n.data(), mode_pos.data(), acq.nframe, rep);
    res.mode.used = vote;
    res.mode.voted = vote.mode;
    if (!opt.strict) {
        // Decoding aid: the vote checked against block 0.
        res.mode = check_mode_against_block0(tracks, mode_pos, acq.nblock, vote);
        if (res.mode.changed) {
            rep.flush_report();
            rep.message(mode_change_message(res.mode).c_str());
        }
    }
    // Safeguard (with --strict too): a weak, unclear vote that block 0 confirms in no mode leaves
    // the mode in doubt, and with it every block but a good block 0 (BlockOptions::mode_in_doubt).
    const bool mode_in_doubt =
        unclear_vote(vote) &&
        (opt.strict ? check_mode_against_block0(tracks, mode_pos, acq.nblock, vote).block0_mode
                    : res.mode.block0_mode) < 0;
    res.mode_known = true;
    if (stop()) return kCancelledRun;
    // The blocks' slots, placed once for the quality estimate and the block loop.
    const BlockGrids grids =
        sample_blocks(framing.pos, tracks.dmamp, acq.nblock, opt.threads, opt.cancel);
    if (stop()) return kCancelledRun;
    LevelObservations levels = observe_levels(tracks, grids);
    observe_run(rec, acq, plan, framing, levels, opt, res);
    if (opt.progress) tap.begin_blocks(acq.nblock);
    BlockOptions bopt;
    bopt.overwrite = opt.overwrite;
    bopt.taken_names = opt.taken_names;
    bopt.cancel = opt.cancel;
    bopt.files = opt.files;
    bopt.threads = opt.threads;
    if (retime) {
        bopt.retimed = &timing.pos;
        bopt.suspect = &timing.suspect;
    }
    bopt.doubt = &timing.doubt;
    bopt.doubt_pos = &timing.doubt_pos;
    bopt.second_chance = !opt.strict;  // decoding aid: amplitude erasures for blocks that fail
    bopt.soft_decisions = !opt.strict; // decoding aid: soft decisions for blocks that still fail
    bopt.slip_rescue = !opt.strict;    // decoding aid: blocks with a slip inside decoded again
    const std::vector<uint8_t> moved = moved_blocks(mode_pos, acq.nframe, int64_t{acq.D});
    bopt.moved = &moved;
    // Safeguards, with --strict too, on the blocks' numbers: the train starts where the
    // transmission's first framing sequence is, and no slip could have changed the number of
    // blocks, or block 0 must decode into the header (whose file length then checks the number).
    const TrainStart start = check_train_start(tracks, mode_pos, acq.nframe, plan.cpb);
    // The identification words come just before the transmission's first framing sequence: a
    // train whose first sequence has hardly any of them before it (a word of data reads as one
    // now and then), where its last has most of them after it, may start at a later sequence
    // (the first ones lost with the start of the recording). Unless block 0 decodes there into
    // the header, which only the first block carries, no block is counted good.
    const IdentificationWords ids =
        identification_words(tracks.dif7n.data(), mode_pos.data(), acq.nframe, res.mode.used.mode);
    const bool no_ids = ids.before <= kIdentificationChance && ids.after >= kIdentificationSeen;
    // A slip of more than two slots may have changed the number of blocks by whole blocks as well
    // (the timing shows it only modulo a block): without block 0's file length nothing settles it.
    const int64_t slip = largest_slip(timing, framing, acq.nframe);
    bopt.unplaced_without_header = start.misplaced || no_ids || slip > kTrainStartTolerance;
    bopt.mode_in_doubt = mode_in_doubt;
    if (!start.misplaced && no_ids) {
        rep.flush_report();
        rep.message_f("%d of the 6 identification words before the framing train's first "
                      "sequence read as such, %d of the 6 after its last: the train may start at "
                      "a later sequence than the first\n",
                      ids.before, ids.after);
    }
    if (start.misplaced) {
        rep.flush_report();
        if (start.train < 0)
            rep.message_f("the framing train starts %lld samples before the demodulated "
                          "signal (a slip of the recording changed the number of blocks)\n",
                          static_cast<long long>(-start.train));
        else
            rep.message_f("the framing train starts %lld samples %s the first framing sequence "
                          "found after the leader (a slip of the recording may have changed the "
                          "number of blocks)\n",
                          static_cast<long long>(std::llabs(start.train - start.first)),
                          start.train > start.first ? "after" : "before");
    }
    if (res.from_leader) {
        // Without a trailer only block 0's header counts the blocks: with the blocks' numbers or
        // the mode in doubt, or the timing showing sections moved, nothing would check them.
        if (bopt.unplaced_without_header || mode_in_doubt ||
            std::any_of(moved.begin(), moved.end(), [](uint8_t m) { return m != 0; }))
            return kStatusNoTrailer;
        bopt.from_leader = true;
        rep.flush_report();
        rep.message_f("no trailer: the recording ends at %.1f s, before the transmission does; "
                      "the %d blocks it holds after the leader are decoded\n",
                      res.ends_at, static_cast<int>(acq.nblock));
    }
    bopt.grids = &grids;
    rc = decode_blocks(tracks, framing.pos, acq.nblock, res.mode.used, rec.id(), dir, rep,
                       res.blocks, bopt);
    // The quality where the blocks were read: a block decoded from re-timed positions is measured
    // there, not at the slots its decoding did not use.
    levels = levels_as_read(std::move(levels), res.blocks);
    res.quality = estimate_quality(levels);
    if (res.trace) res.trace->levels = std::move(levels);
    if (res.blocks.cancelled) return kCancelledRun;
    return res.blocks.abandoned ? kStatusNoTrailer : rc;
}

// The stages after start-up, in order. Returns 0 or the status that ends the run (with
// `scan_on_failure`, kScanInstead when the leader or trailer search fails); the stages' results
// go to `res`. With `from_leader`, a recording whose trailer is not found is decoded as far as
// it goes: the blocks it holds after the leader, counted by block 0's header (the status of the
// missing trailer when that cannot be done).
int run_stages(Recording& rec, const DecodeOptions& opt, const OutputDir& dir, Reporter& rep,
               StageResults& res, ProgressTap& tap, bool scan_on_failure,
               bool from_leader = false) {
    auto stop = [&] { return opt.cancel && opt.cancel->load(); };
    res.level = measure_audio_level(rec);
    tell(opt, "locating leader and trailer", -1);
    const SpectralTables tables = make_spectral_tables(rec.t_step());
    Acquisition acq;
    StringSink acq_text;
    Reporter acq_rep(acq_text, acq_text);
    int rc = acquire_leader_trailer(rec, tables, acq_rep, acq);
    if (stop()) return kCancelledRun;
    // No leader, no trailer, or the two too far apart to be one transmission: the recording is
    // searched for every transmission it holds instead.
    if ((rc == kStatusNoLeader || rc == kStatusNoTrailer || rc == kStatusTooFarApart) &&
        scan_on_failure) {
        res.acq_status = rc;
        res.acq_report = acq_text.text();
        return kScanInstead;
    }
    // Decoding aid: the leader and the trailer found may belong to different transmissions (a
    // recording of several, or of a retry after a transmission cut short): when the scan finds
    // more than one, each is decoded from its own section.
    if (rc == 0 && scan_on_failure) {
        std::vector<Section> found = find_transmissions(rec, tables, opt.cancel);
        if (stop()) return kCancelledRun;
        const bool paired = std::any_of(found.begin(), found.end(),
                                        [](const Section& sec) { return sec.trailer >= 0; });
        if (found.size() > 1 && paired) {
            res.acq_status = rc;
            res.acq_report = acq_text.text();
            res.sections = std::move(found);
            return kScanInstead;
        }
    }
    rep.put(acq_text.text());
    if (rc == kStatusNoTrailer && from_leader) {
        const int32_t held = blocks_held_after_leader(rec.nsamp(), acq.leader);
        if (held < 1) return rc;
        lay_from_leader(acq, held);
        // What follows is kept aside until it is known to stand: a run that cannot be made so
        // ends as a run without trailer does, its report and messages unchanged.
        StringSink text, msgs;
        Reporter held_rep(text, msgs);
        StageResults cut = res;
        cut.from_leader = true;
        cut.ends_at = static_cast<double>(rec.nsamp()) * rec.t_period();
        held_rep.print("\tno trailer: %d code blocks after the leader lie in the recording\n",
                       static_cast<int>(held));
        rc = decode_acquired(rec, opt, dir, held_rep, cut, tap, acq);
        if (rc == kCancelledRun) return rc;
        // Only a file that cannot be created is said as such; otherwise the trailer is missing.
        if (rc != 0 && rc != kStatusOpenOutput) return kStatusNoTrailer;
        rep.put(text.text());
        rep.put_messages(msgs.text());
        res = std::move(cut);
        return rc;
    }
    if (rc != 0) return rc;
    return decode_acquired(rec, opt, dir, rep, res, tap, acq);
}

void set_mode(DecodeOutcome& o, const StageResults& res) {
    o.tuning = res.tuning;
    o.quality = res.quality;
    o.level = res.level;
    o.trace = res.trace;
    if (!res.mode_known) return;
    o.mode_voted = res.mode.voted;
    o.mode_used = res.mode.used.mode;
    o.mode_weights = res.mode.used.weights;
}

// The file's state in the outcome, and the line that says it plainly. `ends_at` (seconds, 0:
// not so) says where a recording that stopped before its trailer ends, as the reason for bytes
// missing.
void set_file(DecodeOutcome& o, const BlocksResult& b, double ends_at) {
    if (!b.file_written) return;
    o.file_written = true;
    o.file_len = b.header_good ? b.file_len : -1;
    o.blocks_used = static_cast<int32_t>(b.spans.size());
    o.blocks_ignored = o.blocks > b.decoded ? o.blocks - b.decoded : 0;
    o.write_failed = b.write_failed;
    o.block_files_failed = b.block_files_failed;
    for (const BlockSpan& s : b.spans)
        if (!s.good && s.end > s.begin) o.bad_ranges.push_back({s.block, s.begin, s.end - 1});
    const bool missing = b.header_good && !b.write_failed && b.bytes_written < b.file_len;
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
    if (missing) {
        why.push_back("bytes " + std::to_string(b.bytes_written) + "-" +
                      std::to_string(b.file_len - 1) + " of " + std::to_string(b.file_len) +
                      " are missing");
        if (ends_at > 0.0) {
            char at[64];
            std::snprintf(at, sizeof at, ": the recording ends at %.1f s", ends_at);
            why.back() += at;
        }
    }
    if (why.empty()) why.push_back("it did not reach its end");
    o.final_line = file + (b.write_failed ? " is incomplete: " : " is damaged: ");
    for (size_t i = 0; i < why.size(); ++i) o.final_line += (i == 0 ? "" : "; ") + why[i];
}

// One line more after a failure whose message alone does not say where to look.
void print_hint(Reporter& rep, int rc, const Recording& rec, const OutputDir& dir,
                const DecodeOptions& opt) {
    const double seconds = static_cast<double>(rec.nsamp()) * rec.t_period();
    if (rc == kStatusNoLeader)
        rep.message_f("no leader tones in the first %.1f s of %.1f s; is this a recording of a "
                      "transmission?\n",
                      seconds / 2, seconds);
    if (rc == kStatusNoTrailer)
        rep.message_f("no trailer tones in the last %.1f s of %.1f s; did the recording stop "
                      "before the transmission ended?\n",
                      seconds / 2, seconds);
    if (rc == kStatusOpenOutput && dir.valid()) {
        // Ask the directory itself why files cannot be made there.
        if (::faccessat(dir.fd(), ".", W_OK | X_OK, AT_EACCESS) != 0)
            rep.message_f("cannot create files in the output directory %s: %s\n",
                          opt.output_dir_name.c_str(), std::strerror(errno));
    }
}

// The outcome of a run stopped from outside: the files of the run are gone; no message, the
// caller says why.
DecodeOutcome cancelled_run(Reporter& rep, const DecodeOptions& opt) {
    rep.flush_report();
    DecodeOutcome o;
    o.cancelled = true;
    o.status = kStatusUnknown;
    const int sig = opt.cancel_signal ? opt.cancel_signal->load() : 0;
    o.exit_value = 128 + (sig > 0 ? sig : SIGINT);
    return o;
}

bool cancel_asked(const DecodeOptions& opt) {
    return opt.cancel && opt.cancel->load();
}

// The quality line and the audio level line, first of the messages that close a run that reached
// the block stage.
void print_quality(Reporter& rep, const StageResults& res) {
    if (!res.quality.known) return;
    rep.flush_report();
    rep.message(quality_line(res.quality).c_str());
    if (res.level.known) rep.message(level_line(res.level).c_str());
}

// Every transmission of the recording, each decoded from its section; none when no leader was
// followed by a trailer.
std::optional<DecodeOutcome> scan_run(const Recording& rec, const DecodeOptions& opt, Reporter& rep,
                                      const OutputDir& dir, ProgressTap& tap) {
    tell(opt, "scanning for transmissions", -1);
    std::vector<Section> sections;
    try {
        sections =
            find_transmissions(rec, make_spectral_tables(rec.t_step()), opt.cancel, !opt.strict);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    if (cancel_asked(opt)) return cancelled_run(rep, opt);
    bool paired = false;
    for (const Section& s : sections) paired = paired || s.trailer >= 0;
    if (!paired) return std::nullopt;
    // The sections are decoded one after another, each into the tracks of the one before.
    Tracks storage;
    DecodeOptions section_opt = opt;
    if (!section_opt.track_storage) section_opt.track_storage = &storage;
    ScanSections runner(section_opt, rep, dir, tap);
    return decode_scan(rec, sections, rep, runner);
}

// The run from the point where the recording is known, with its statuses. `may_scan`: the
// recording may be scanned for its transmissions (with --scan, or when the search fails).
DecodeOutcome run(Recording rec, const DecodeOptions& opt, Reporter& rep, const OutputDir& dir,
                  ProgressTap& tap, bool may_scan, const Recording::ReadWatch& watch) {
    // A file that could not be read to its end (a failing disk, a file cut short while the run
    // read it) was decoded without what lay beyond: said before the outcome, whatever it is.
    auto say_shortfall = [&] {
        const auto s = watch.shortfall();
        if (!s) return;
        rep.flush_report();
        if (s->err != 0)
            rep.message_f("reading the recording failed at byte %lld (%s): the samples from there "
                          "on were taken as missing\n",
                          static_cast<long long>(s->offset), std::strerror(s->err));
        else
            rep.message_f("the recording ended at byte %lld while it was read, shorter than when "
                          "the run began: the samples from there on were taken as missing\n",
                          static_cast<long long>(s->offset));
    };
    if (may_scan && opt.scan) {
        if (auto o = scan_run(rec, opt, rep, dir, tap)) {
            if (!o->cancelled) say_shortfall();
            return std::move(*o);
        }
    }
    StageResults res;
    const int32_t& nblock = res.nblock;
    const BlocksResult& blocks = res.blocks;
    int rc;
    try {
        // A run that scanned already (or a section of a scan) does not scan again.
        // Decoding aid: a recording that stops before its trailer is decoded from its leader.
        rc = run_stages(rec, opt, dir, rep, res, tap, may_scan && !opt.scan && !opt.strict,
                        !opt.strict);
        if (rc == kScanInstead && !res.sections.empty()) {
            // The leader and trailer of the plain search are not one transmission's.
            const double T = rec.t_period();
            std::string at;
            size_t shown = 0;
            for (const Section& sec : res.sections) {
                if (shown == 4) {
                    at += ", ...";
                    break;
                }
                char one[32];
                std::snprintf(one, sizeof one, "%s%.1f s", shown == 0 ? "" : ", ",
                              static_cast<double>(sec.leader) * T);
                at += one;
                ++shown;
            }
            rep.flush_report();
            rep.message_f("the recording holds %zu transmissions (leaders at %s), not one: each "
                          "is decoded from its own section, as with --scan\n",
                          res.sections.size(), at.c_str());
            ScanSections runner(opt, rep, dir, tap);
            DecodeOutcome o = decode_scan(rec, res.sections, rep, runner);
            if (!o.cancelled) say_shortfall();
            return o;
        }
        if (rc == kScanInstead) {
            if (auto o = scan_run(rec, opt, rep, dir, tap)) {
                if (!o->cancelled) say_shortfall();
                return std::move(*o);
            }
            if (res.acq_status == kStatusNoTrailer) {
                // No transmission with its trailer anywhere: the plain search's leader, as far
                // as the recording goes (the search's report comes again from its stages).
                res = StageResults{};
                rc = run_stages(rec, opt, dir, rep, res, tap, false, true);
            } else {
                rep.put(res.acq_report);
                rc = res.acq_status;
            }
        }
    } catch (const std::bad_alloc&) {
        rc = kStatusNoMemory;
    } catch (const std::length_error&) { // an array larger than can be allocated at all
        rc = kStatusNoMemory;
    }
    if (rc == kCancelledRun) {
        DecodeOutcome o = cancelled_run(rep, opt);
        o.blocks = nblock;
        set_mode(o, res);
        return o;
    }
    if (rc != 0) {
        print_quality(rep, res);
        say_shortfall();
        DecodeOutcome o = failed(rep, rc);
        print_hint(rep, rc, rec, dir, opt);
        o.blocks = nblock;
        set_mode(o, res);
        return o;
    }
    // End of run: the summary has been written by the block stage, which also settled status.
    print_quality(rep, res);
    say_shortfall();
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
    set_file(o, blocks, res.from_leader ? res.ends_at : 0.0);
    if (!o.final_line.empty()) {
        rep.flush_report();
        rep.message(o.final_line.c_str());
    }
    return o;
}

} // namespace

std::optional<DecodeOutcome> ScanSections::run_to_end(Recording section,
                                                      const std::string& heading) {
    if (opt_.strict) return std::nullopt;
    // Kept aside until the decoding stands: a run without trailer says nothing of its own here.
    StringSink text, msgs;
    Reporter held(text, msgs);
    held.put(heading);
    DecodeOutcome o = tolvane::run(std::move(section), opt_, held, dir_, tap_, false);
    if (!o.cancelled && !o.file_written) return std::nullopt;
    rep_.put(text.text());
    rep_.put_messages(msgs.text());
    return o;
}

namespace {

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

// The open failure's status line, then the path and the reason.
DecodeOutcome open_failed(Reporter& rep, const std::string& path, int err) {
    rep.flush_report();
    rep.message_f("Could not open file %s\n", path.c_str());
    rep.message_f("%s: %s\n", path.c_str(), std::strerror(err));
    DecodeOutcome o;
    o.status = kStatusOpenInput;
    o.exit_value = -kStatusOpenInput;
    return o;
}

// A recording that was opened but could not be read or decoded.
DecodeOutcome read_failed(Reporter& rep, const std::string& path, const AudioReadResult& ar,
                          const DecodeOptions& opt) {
    switch (ar.error) {
    case AudioError::kNoChannel: {
        rep.flush_report();
        rep.message_f("%s: --channel %d asked for, but the recording has %d channel%s\n",
                      path.c_str(), opt.channel, ar.channels, ar.channels == 1 ? "" : "s");
        DecodeOutcome o;
        o.status = kStatusUsage;
        o.exit_value = -kStatusUsage;
        return o;
    }
    case AudioError::kResample: {
        DecodeOutcome o = failed(rep, kStatusFilterMemory);
        rep.message_f("%s: resampling from %lld Hz to 11025 Hz failed: %s\n", path.c_str(),
                      static_cast<long long>(ar.file_rate), ar.detail.c_str());
        return o;
    }
    case AudioError::kRate: {
        DecodeOutcome o = failed(rep, kStatusSampleRate);
        rep.message_f("%s: %s\n", path.c_str(), refused_rate_detail(ar.file_rate).c_str());
        return o;
    }
    case AudioError::kTooLong: {
        DecodeOutcome o = failed(rep, kStatusTooLong);
        const double rate = static_cast<double>(ar.file_rate > 0 ? ar.file_rate : 11025);
        rep.message_f("%s: at least %lld frames (%.1f minutes at %.0f Hz), and a recording "
                      "that is decoded or resampled is held in memory, at most %lld frames; save "
                      "it as a 16-bit mono WAV at 11025 Hz (read from the file as it is needed), "
                      "or decode it as it comes with --listen\n",
                      path.c_str(), static_cast<long long>(ar.frames),
                      static_cast<double>(ar.frames) / rate / 60.0, rate,
                      static_cast<long long>(opt.max_held_frames));
        return o;
    }
    case AudioError::kRead: {
        DecodeOutcome o = failed(rep, kStatusOpenInput);
        rep.message_f("%s: read failed: %s\n", path.c_str(), ar.detail.c_str());
        return o;
    }
    default:
        return failed(rep, kStatusNoMemory);
    }
}

// Bytes of a stream held at most: a header and max_held_frames 16-bit samples.
int64_t stream_bound(const DecodeOptions& opt) {
    const int64_t frames = std::clamp<int64_t>(opt.max_held_frames, 0, int64_t{1} << 40);
    return hdr_lenb + 2 * frames;
}

DecodeOutcome stream_too_long(Reporter& rep, const std::string& path, int64_t max_bytes) {
    DecodeOutcome o = failed(rep, kStatusTooLong);
    const double minutes = static_cast<double>(max_bytes - hdr_lenb) / 2.0 / 11025.0 / 60.0;
    rep.message_f("%s: a stream that cannot be read again is held in memory, at most %lld bytes "
                  "(%.1f minutes of 16-bit mono samples at 11025 Hz), and this one goes on "
                  "beyond them; decode it as it comes with --listen, or save it to a file first\n",
                  path.c_str(), static_cast<long long>(max_bytes), minutes);
    return o;
}

DecodeOutcome too_many_samples(Reporter& rep, const std::string& path, int64_t nsamp) {
    DecodeOutcome o = failed(rep, kStatusTooLong);
    rep.message_f("%s: %lld samples, and sample positions reach at most %lld (%.1f hours at "
                  "11025 Hz)\n",
                  path.c_str(), static_cast<long long>(nsamp), static_cast<long long>(kMaxSamples),
                  static_cast<double>(kMaxSamples) / 11025.0 / 3600.0);
    return o;
}

// What the reader did that the user should know: a file read raw, the channel used of several,
// a rate converted.
void print_input_notes(Reporter& rep, const std::string& path, const AudioReadResult& ar) {
    if (ar.kind == AudioKind::kRaw)
        rep.message_f("%s: not a recognised audio file (%s); read as raw 16-bit little-endian "
                      "mono samples after a 44-byte header\n",
                      path.c_str(), ar.detail.c_str());
    if (ar.channels > 1)
        rep.message_f("%s: %d channels; decoding channel %d (--channel N picks another)\n",
                      path.c_str(), ar.channels, ar.channel);
    if (ar.resampled)
        rep.message_f("%s: resampled from %lld Hz to 11025 Hz\n", path.c_str(),
                      static_cast<long long>(ar.file_rate));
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
    ProgressTap tap(report, opt);
    Reporter rep(tap, messages);
    print_banner(rep);
    const double t_period = sample_period(opt);
    if (t_period == 0.0) return failed(rep, kStatusSampleRate);

    const bool std_in = path == "-";
    struct stat st {};
    if ((std_in ? ::fstat(STDIN_FILENO, &st) : ::stat(path.c_str(), &st)) != 0) {
        const int e = errno;
        DecodeOutcome o = failed(rep, kStatusStat);
        rep.message_f("%s: %s\n", path.c_str(), std::strerror(e));
        return o;
    }
    if (S_ISDIR(st.st_mode)) return open_failed(rep, path, EISDIR);
    const bool regular = S_ISREG(st.st_mode);
    const int64_t size = regular ? static_cast<int64_t>(st.st_size) : 0;
    const int64_t nsamp = size > hdr_lenb ? (size - hdr_lenb) / 2 : 0;
    // Sample positions are 32-bit throughout.
    if (nsamp > kMaxSamples) return too_many_samples(rep, path, nsamp);

    Fd in(std_in ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return open_failed(rep, path, errno);
    print_data_file(rep, path, opt);

    AudioReadOptions ro;
    ro.t_period = t_period;
    ro.rate_given = opt.sample_rate.has_value();
    ro.channel = opt.channel;
    ro.max_frames = opt.max_held_frames;
    tell(opt, "reading the recording", -1);
    AudioReadResult ar;
    if (regular) {
        ar = read_audio_fd(in.fd, size, ro);
    } else {
        // A pipe, FIFO, terminal or device: read until its writer closes it, then decode from
        // memory. It cannot be read again, so it is held, up to a bound.
        std::vector<unsigned char> bytes;
        int err = 0;
        bool ok = false, too_long = false;
        const int64_t max_bytes = stream_bound(opt);
        try {
            ok = read_stream(in.fd, max_bytes, bytes, err, too_long, opt.cancel);
        } catch (const std::bad_alloc&) {
            return failed(rep, kStatusNoMemory);
        } catch (const std::length_error&) {
            return failed(rep, kStatusNoMemory);
        }
        if (cancel_asked(opt)) return cancelled_run(rep, opt);
        if (too_long) return stream_too_long(rep, path, max_bytes);
        if (!ok) ar.error = AudioError::kRead, ar.detail = std::strerror(err);
        struct stat fst {};
        const bool have_id = ::fstat(in.fd, &fst) == 0;
        if (ok) ar = read_audio_bytes(std::move(bytes), ro);
        if (ok && have_id && S_ISREG(fst.st_mode))
            ar.rec.set_id(FileId{true, fst.st_dev, fst.st_ino});
    }
    ::close(in.fd); // a recording read from the file keeps a descriptor of its own
    in.fd = -1;
    if (cancel_asked(opt)) return cancelled_run(rep, opt);
    if (ar.error != AudioError::kNone) return read_failed(rep, path, ar, opt);
    print_input_notes(rep, path, ar);
    if (ar.rec.nsamp() > kMaxSamples) return too_many_samples(rep, path, ar.rec.nsamp());
    const int file_rate = ar.file_rate;
    const double seconds = static_cast<double>(ar.rec.nsamp()) * ar.rec.t_period();
    const int64_t rate = file_rate > 0 ? file_rate : std::llround(1.0 / ar.rec.t_period());
    DecodeOutcome o = run(std::move(ar.rec), opt, rep, dir, tap, true, ar.watch);
    o.input_seconds = seconds;
    o.input_rate = rate;
    // The file's own rate given as sample_freq turns resampling off; say so when that failed.
    if (opt.sample_rate && file_rate > 0 && file_rate != 11025 && *opt.sample_rate == file_rate &&
        o.exit_value != 0 && !o.cancelled) {
        rep.flush_report();
        rep.message_f("%s: sample_freq %d takes the samples at %d Hz as they are; without it the "
                      "recording would be resampled from its own %d Hz to 11025 Hz\n",
                      path.c_str(), file_rate, file_rate, file_rate);
    }
    return o;
}

DecodeOutcome decode_samples(const int16_t* x, int64_t n, const std::string& shown_name,
                             const DecodeOptions& opt, Sink& report, Sink& messages,
                             const OutputDir& dir) {
    ProgressTap tap(report, opt);
    Reporter rep(tap, messages);
    print_banner(rep);
    const double t_period = sample_period(opt);
    if (t_period == 0.0) return failed(rep, kStatusSampleRate);
    if (n > kMaxSamples) return failed(rep, kStatusNoMemory);
    print_data_file(rep, shown_name, opt);
    Recording rec;
    try {
        rec = Recording::from_samples(x, n, t_period);
    } catch (const std::bad_alloc&) {
        return failed(rep, kStatusNoMemory);
    }
    DecodeOutcome o = run(std::move(rec), opt, rep, dir, tap, !opt.one_section);
    o.input_seconds = static_cast<double>(n) * t_period;
    o.input_rate = std::llround(1.0 / t_period);
    return o;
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
