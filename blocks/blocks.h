// Block decoding and file recovery.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "blocks/ec_mode.h"
#include "demod/demod.h"
#include "design/design.h"
#include "input/recording.h"
#include "output/output_dir.h"
#include "output/run_files.h"
#include "output/sink.h"

namespace tolvane {

// The bytes [begin, end) of the recovered file that block `block` contributed.
struct BlockSpan {
    int32_t block = 0;
    int64_t begin = 0;
    int64_t end = 0;
    bool good = false;
};

// What the block stage leaves: the run's status and bad-block count, and the recovered file.
struct BlocksResult {
    int status = 0;            // StatusCode settled at the end of the loop
    int nbad = 0;              // bad code blocks
    int32_t decoded = 0;       // blocks the loop went through
    std::string out_name;      // name the recovered file was written under ("" if none was opened)
    int64_t bytes_written = 0; // bytes of the recovered file that reached it
    bool file_written = false; // a recovered file was opened (and left under out_name)
    bool header_good = false;  // block 0 decoded: its length can be trusted
    int32_t file_len = -1;     // the length block 0 announced (-1 when block 0 was never read)
    bool complete = false;     // the file reached its length (or its end mark)
    bool write_failed = false; // writing the recovered file failed
    bool block_files_failed = false; // some good blocks' files could not be saved
    std::vector<BlockSpan> spans;    // per block the file was built from, in order
    bool cancelled = false;          // stopped through the cancel flag; its files were removed
    // With BlockOptions::from_leader: block 0 gave no good header to count the blocks by, so the
    // stage stopped after it and removed its files.
    bool abandoned = false;
    int saved = 0;      // blocks a second chance with amplitude erasures saved
    int soft_saved = 0; // blocks the soft decisions saved
    // The blocks whose decoding was read elsewhere than at their own slots (re-timed framing
    // positions, the two sides of a slip), in order, with the levels read there; every other
    // block the loop reached was read at the slots its grid gives.
    struct LevelsRead {
        int32_t block = 0;
        std::array<std::array<float, kNumSub>, kCodeLen> levels{};
    };
    std::vector<LevelsRead> read_elsewhere;
};

// The state the block loop carries from block to block: where its text and files go, the flag
// of the current block, the status raised so far and the bad blocks counted.
struct BlockRun {
    Reporter& rep;
    const OutputDir& dir;
    char block_flag = '+'; // report flag of the current block: '+' decoded, '-' not, '*' a message
    // The current block is counted bad once its bytes have been read as a decoded block's are
    // (the header block's name and length among them): a verdict on its decoding that changes
    // nothing else.
    bool counted_bad_late = false;
    int status = 0;
    int nbad = 0;
    BlockRun(Reporter& r, const OutputDir& d) : rep(r), dir(d) {}
    // Records a status and writes its message; raise() also flags the current block '*'.
    void raise(int code);
    void raise_unflagged(int code);
};

// The block loop, its report, the recovered file (written into `dir`, never over `input`) and
// the summary. Returns 0 when the run goes on to its end (`out` then holds the outcome), or the
// StatusCode that ends the run at once.
// How the block stage treats existing files, and the flag that stops it (may be null).
// The symbol sampling of the blocks (sample_blocks, unless the options give it) runs on up to
// `threads` threads (0: the machine's hardware threads); decoding, recovery and the report follow
// block by block in order.
struct BlockGrids;
struct BlockOptions {
    bool overwrite = false;
    const std::atomic<bool>* cancel = nullptr;
    // The files the stage makes are listed there while they are its own (may be null).
    RunFiles* files = nullptr;
    int threads = 0;
    // Decoding aid for blocks decoded under suspect timing (both null: none). A block b with
    // suspect[b] set is decoded again with the framing positions `retimed`; the better of the
    // two decodings stands, and one the inner code changed in most of its symbols is bad.
    const std::array<std::vector<int32_t>, kNumSub>* retimed = nullptr;
    const std::vector<uint8_t>* suspect = nullptr;
    // A block that fails is tried once more with its amplitude erasures (off: the plain procedure).
    bool second_chance = true;
    // A block that fails both is decoded once more from soft decisions (soft_decode_block; off:
    // the plain procedure).
    bool soft_decisions = true;
    // A block whose decoding shows a slip inside it (slip_signature) is decoded again with its
    // two sides timed from their own ends (off: it is only counted bad).
    bool slip_rescue = true;
    // The blocks' grids, sampled beforehand from the same framing positions (null, or fewer
    // than the blocks: the loop samples them itself).
    const BlockGrids* grids = nullptr;
    // Per block: the timing around it leaves its line and comes back (see moved_blocks), so its
    // audio may come from elsewhere in the transmission: such a block is never counted good.
    const std::vector<uint8_t>* moved = nullptr;
    // Safeguard (null: none): per framing sequence, doubt[f] kDoubtFew when a confirmation put it
    // away from its place on too few sub-carriers to re-time it, kDoubtMoved when it was found
    // moved, at the positions doubt_pos. A block beside such a sequence that decodes, and is not
    // suspect (see `suspect`), is decoded again timed wholly from that place; an accepted
    // decoding there to other data makes it bad, since its timing cannot tell which is right.
    const std::vector<uint8_t>* doubt = nullptr;
    const std::array<std::vector<int32_t>, kNumSub>* doubt_pos = nullptr;
    // Names in the output directory that other files of the run will take (the summary, the
    // picture): the recovered file and its block files keep off them.
    std::vector<std::string> taken_names;
    // Safeguard: the blocks' numbers are in doubt (the train may not start at the transmission's
    // first framing sequence, or a slip may have changed the number of blocks): unless block 0
    // decodes into a good header (which only the first block carries; its file length then
    // checks the number of blocks), no later block is counted good.
    bool unplaced_without_header = false;
    // Safeguard: the error-correction mode is in doubt (a weak vote that block 0 confirms in no
    // mode): unless block 0 decodes into a good header in it, no later block is counted good (a
    // block decoded in a wrong mode can come out as a clean-looking code word of other data).
    bool mode_in_doubt = false;
    // The recording stops before the trailer, and the blocks are those it holds after the leader:
    // fewer than the file needs is expected then. Unless block 0 decodes into a good header (the
    // only count of the transmission's blocks there is), the stage stops after it, removes its
    // files and sets BlocksResult::abandoned.
    bool from_leader = false;
};
// (Whatever the options, the file length that a good block 0 gives is checked against the
// blocks between the leader and the trailer: where they differ, a slip of a block or more
// changed the count, the blocks after block 0 may carry other blocks' numbers, and none of them
// is counted good.)
int decode_blocks(const Tracks& tracks, const std::array<std::vector<int32_t>, kNumSub>& frame_pos,
                  int32_t nblock, const ModeDecision& mode, const FileId& input,
                  const OutputDir& dir, Reporter& rep, BlocksResult& out,
                  const BlockOptions& opt = {});

// ---------------------------------------------------------------------------------------------
// Symbol sampling and position refinement
// ---------------------------------------------------------------------------------------------
inline constexpr int kAmRefLen = 181;   // amplitude reference, two symbol periods
inline constexpr int kClimbSteps = 18;  // hill-climb steps per slot
inline constexpr int kClimbBefore = 18; // samples read before the climb's start sample
inline constexpr int kClimbAfter = 199; // samples read after it
inline constexpr int kClimbWindow = kClimbBefore + 1 + kClimbAfter;
extern const std::array<float, kAmRefLen + 3> am_ref;

// Interpolation walk: slots still unrefined are placed evenly between their refined neighbours
// (mark 3). Returns 0 or the walk's status.
int interpolate_slots(double* pos, uint8_t* mark);
// Slot positions and marks of one block on every sub-carrier.
struct SlotGrid {
    double pos[kNumSub][kSlots] = {};
    uint8_t mark[kNumSub][kSlots] = {};
};
// All four steps for block b on every sub-carrier, from the framing positions and the amplitude
// tracks. Returns 0, or the status of a walk that reached an impossible state.
int sample_block(int32_t b, const std::array<std::vector<int32_t>, kNumSub>& frame_pos,
                 const std::array<Track, kNumSub>& dmamp, SlotGrid& grid);
// The same steps on sub-carrier k alone: writes only grid.pos[k] and grid.mark[k]. Returns 0 or
// the status of its last walk to fail; sample_block's status is the last non-zero one over k.
int sample_subcarrier(int32_t b, int k, const std::array<std::vector<int32_t>, kNumSub>& frame_pos,
                      const std::array<Track, kNumSub>& dmamp, SlotGrid& grid);
// The slot grids of blocks 0 .. nblock - 1 and the status of each (block, sub-carrier) walk,
// sampled once for the stages that read them (the block loop and the quality estimate), every
// (block, sub-carrier) pair a piece of its own on up to `threads` threads: the same for every
// count. Once `cancel` (may be null) reads true the pieces not yet begun are skipped and the
// grids are not to be used.
struct BlockGrids {
    std::vector<SlotGrid> grid;
    std::vector<std::array<int, kNumSub>> walk;
};
BlockGrids sample_blocks(const std::array<std::vector<int32_t>, kNumSub>& frame_pos,
                         const std::array<Track, kNumSub>& dmamp, int32_t nblock, int threads,
                         const std::atomic<bool>* cancel = nullptr);
// Received vector of channel symbol j (0..305) from the phase-difference tracks at the block's
// slot positions.
void read_chan_val(const SlotGrid& grid, const std::array<Track, kNumSub>& dif7n, int j, float* cv);

// ---------------------------------------------------------------------------------------------
// Amplitude erasures: a second chance for a block that failed
// ---------------------------------------------------------------------------------------------
// The amplitude of each channel symbol's stretch on each sub-carrier, relative to the median of
// the block's symbol centres on that sub-carrier (0 when that median is 0).
struct SlotRatios {
    std::array<std::array<float, kNumSub>, kCodeLen> low{};  // smallest over the stretch
    std::array<std::array<float, kNumSub>, kCodeLen> high{}; // largest over the stretch
    std::array<std::array<float, kNumSub>, kCodeLen> peak{}; // the same, not relative
    std::array<float, kNumSub> median{};
};
// A sub-carrier reads as gone below kAmpGoneRatio, swamped above kAmpSwampRatio; a channel
// symbol is damaged when at least kAmpDamagedSubs sub-carriers read the same way.
inline constexpr float kAmpGoneRatio = 0.15f;
inline constexpr float kAmpSwampRatio = 3.5f;
inline constexpr int kAmpDamagedSubs = 2;
bool slot_damaged(const SlotRatios& r, int j);
// Code word positions (305 - j) of the damaged channel symbols j, in rising j, with one symbol
// more on each side of a run of at least kAmpRunWiden damaged symbols (a dropout's edges are
// half-damaged on some sub-carriers); returns their number.
inline constexpr int kAmpRunWiden = 3;
int amplitude_erasures(const SlotGrid& grid, const std::array<Track, kNumSub>& dmamp,
                       uint32_t* list);

// The transmission's level on each sub-carrier: the median of its amplitude track between its
// first and last framing positions, read every 64th sample (0 where there is nothing to read).
std::array<float, kNumSub>
transmission_levels(const std::array<Track, kNumSub>& dmamp,
                    const std::array<std::vector<int32_t>, kNumSub>& frame_pos);
// The channel symbols of a block that carry no signal: on at least kAmpSilentSubs sub-carriers
// the amplitude stays below kAmpGoneRatio of the transmission's level over the symbol's whole
// stretch. Such a symbol reads as whatever the silence gives (one channel word throughout a
// silent stretch, and a constant word is a code word).
inline constexpr int kAmpSilentSubs = 6;
// Into silent[j], for each channel symbol j, whether it carries no signal.
void silent_flags(const SlotGrid& grid, const std::array<Track, kNumSub>& dmamp,
                  const std::array<float, kNumSub>& levels, std::array<bool, kCodeLen>& silent);

// ---------------------------------------------------------------------------------------------
// Symbol decisions, erasure lists and outer decoding of one block
// ---------------------------------------------------------------------------------------------
inline constexpr std::array<int32_t, 4> err_margin = {8, 12, 20, 48};
inline constexpr std::array<int, 5> sort_gaps = {1, 4, 13, 40, 121};

struct ErasureEntry {
    uint32_t pos;
    float dist; // distance of the 4-erasure decoding (list 4 only)
};

// Per-block decision tallies.
struct BlockTally {
    std::array<uint32_t, kCodeLen> list1{};
    std::array<uint32_t, kCodeLen> list2{};
    std::array<uint32_t, kCodeLen> list3{};
    std::array<ErasureEntry, kCodeLen> list4{};
    int n1 = 0, n2 = 0, n3 = 0, n4 = 0;
    int changes = 0;
    std::array<int, 5> hist{};
    std::array<uint8_t, kCodeLen> clean{}; // by code word position: decided with no inner change
};

// Outcome of one block's decoding.
struct BlockOutcome {
    BlockTally tally;
    std::array<uint32_t, kCodeLen> elist{}; // erasures given to the outer decoder
    int n = 0;                              // their number
    int oc = 0;                             // outer decoder result
    bool accepted = false;
    int ndata = 0; // 306 - iidx_mn1
    std::array<uint16_t, kCodeLen> received{};
    std::array<uint16_t, kCodeLen> corrected{};
    std::array<uint32_t, kCodeLen> decided{}; // the code word as decided, before outer decoding
    std::array<uint32_t, kCodeLen> word{};    // the accepted code word (as decided when refused)
    int amp_erasures = 0;   // amplitude erasures of a block a second chance saved (0: none)
    int soft_erasures = -1; // erasures of a block the soft decisions saved (-1: not saved so)
    int soft_changes = 0;   // and the changes its outer decoding made outside them
    // The received vectors it was decided from: levels[j][k], channel symbol j, sub-carrier k.
    std::array<std::array<float, kNumSub>, kCodeLen> levels{};
};

// Decides all 306 symbols from vecs[j][0..7], assembles the erasures, runs the outer decoder on
// cw under `mode` and applies the acceptance rule. Returns the block's flag, '+' or '-'.
char decode_block_vectors(const std::array<float, kNumSub>* vecs, uint32_t* cw,
                          const ModeDecision& mode, BlockOutcome& out);
// The second chance of a block decode_block_vectors refused: the outer decoder runs once more on
// out.decided with the amplitude erasures amp[0..namp) ahead of the four lists (no position
// twice, at most k1 - kRetryRoom in all). Accepted only when the changes outside the erasures are
// at most a quarter of the check symbols left over (a stricter rule than the first attempt's, so
// that a word far from the truth is not taken for it); then `out` holds the retry's erasures,
// result and corrected data, amp_erasures = namp, and the result is true. Otherwise `out` is left
// as it was. No retry without amplitude erasures or with more than the room.
inline constexpr int kRetryRoom = 4;
bool retry_with_amplitude_erasures(const uint32_t* amp, int namp, const ModeDecision& mode,
                                   BlockOutcome& out);
// ---------------------------------------------------------------------------------------------
// Soft decisions: a last chance for a block that failed
// ---------------------------------------------------------------------------------------------
// One channel symbol read softly: the row of the nearest channel word among the first `count`
// (clamped to 1..307) by the weighted squared distance over the sub-carriers (each term
// weight[k] (x_k - level)^2, capped, so that one sub-carrier read far off does not decide alone;
// a value that is not finite counts nothing), and its margin, the runner-up's distance minus the
// nearest's (0 with one candidate): how sure the reading is.
struct SoftSymbol {
    uint32_t value = 0;
    double margin = 0.0;
};
SoftSymbol soft_symbol(const float* cv, const std::array<double, kNumSub>& weight, int count);
// Per sub-carrier, the inverse of its noise variance in the block vecs[0..305]: the mean squared
// miss (each capped at one level) of the values from the nearest channel words, found once with
// equal weights and once more with the weights so found; 0 for a sub-carrier whose variance is
// more than 1.6 times the median of the eight (read at the wrong times, or lost).
std::array<double, kNumSub> subcarrier_weights(const std::array<float, kNumSub>* vecs);
// Whether the outer code vouches for a decoding with `spare` check symbols left over by its
// erasures and `changes` changes among the `unerased` other positions: two changes less than the
// spare symbols at least, and a word unrelated to any code word would decode so with a chance
// below 1 / margin.
bool soft_vouches(int spare, int changes, int unerased, double margin);
// A channel symbol is the phase step between two symbol centres, so the noise at each centre
// enters two neighbouring readings with opposite signs. Given decisions `word` (code word order)
// of the readings vecs[0..305], refined[j] = vecs[j] + (m[j-1] + m[j+1]) / 2, m the misses of
// the neighbours' decisions (reading minus level, each limited to +-0.75, 0 where not finite;
// a missing neighbour at the block's ends counts 0): where the neighbours are decided right, the
// noise of the step is half what it was (the mean of two readings of each centre's phase).
void refine_from_neighbours(const std::array<float, kNumSub>* vecs,
                            const std::array<uint32_t, kCodeLen>& word,
                            std::array<float, kNumSub>* refined);
// The soft decoding of a block: every symbol read softly (the data symbols among the first 261
// rows), read again from the refined readings of those decisions (refine_from_neighbours), then
// the outer decoder tried with 0 and more of the least reliable symbols erased, in
// at most kSoftTrials equal steps up to k1 - err_margin[mode]; the first decoding the outer code
// vouches for beyond kSoftOdds times the number of trials stands. Then `out` holds its erasures,
// result, soft decisions (as `decided`), code word and corrected data, soft_erasures and
// soft_changes, accepted, and the result is true; otherwise `out` is left as it was. The tally
// (and so the block's report line) stays the plain decoding's.
inline constexpr int kSoftTrials = 16;
inline constexpr double kSoftOdds = 0x1p30;
bool soft_decode_block(const std::array<float, kNumSub>* vecs, const ModeDecision& mode,
                       BlockOutcome& out);

// ---------------------------------------------------------------------------------------------
// Slips inside a block
// ---------------------------------------------------------------------------------------------
// A slip of the recording's samples inside a block leaves the symbols on one side of it read a
// whole number of slots off: there the received symbols are the block's own symbols shifted. The
// outer code cannot tell the two sides apart (a cyclic shift of a code word is a code word), so a
// decoding may have "corrected" the side that was read right, giving the data shifted. The
// signature of a decoding: the longest stretch of its corrections, in channel order, where each
// corrected symbol was received as the decoded symbol `shift` positions away (|shift| at most
// kSlipMaxShift), with no symbol in the stretch received as decoded unless its shifted neighbour
// has the same value, no more than kSlipNoiseGap corrections in a row unexplained, and at least
// kSlipValues distinct received values (silence reads as one value throughout).
inline constexpr int kSlipMaxShift = 24;
inline constexpr int kSlipNoiseGap = 2;
inline constexpr int kSlipValues = 3;
// A decoding with a stretch of at least kSlipRun such corrections is not trusted.
inline constexpr int kSlipRun = 6;
struct SlipSignature {
    int run = 0;    // explained corrections in the stretch
    int shift = 0;  // the shift explaining them (channel positions; 0: none)
    int first = -1; // channel position of the stretch's first explained correction
    bool slipped() const { return run >= kSlipRun; }
};
// The signature of the decoding of `decided` into `word` (both in code word order, position
// 305 - j for channel symbol j).
SlipSignature slip_signature(const std::array<uint32_t, kCodeLen>& decided,
                             const std::array<uint32_t, kCodeLen>& word);

// Audio from elsewhere inside a block (sections of the recording moved or swapped, or a split
// decoding that joined two places): a stretch of symbols received cleanly (decided with no inner
// change) that the outer decoder nevertheless changed. Noise and fading make their errors
// scattered or doubtful. The longest such stretch, in channel order: a symbol the outer decoder
// kept ends it, doubtful symbols neither end nor extend it unless more than kSlipNoiseGap come in
// a row; it needs at least kSlipValues distinct received values. A decoding with one of at least
// kForeignRun symbols is not trusted.
inline constexpr int kForeignRun = 16;
int foreign_run(const BlockOutcome& out);

// Where a block's grid puts its framing sequences. Every block starts with the four framing slots
// (levels 0, +3, +3, 0 on every sub-carrier) and the next block's follow its last slot, so a grid
// that holds the block's code word has them at slots 0..3 and 310..313. A grid a whole number of
// slots off at either end reads a shifted code word, and a shift of a code word by whole slots is
// still nearly a code word: it decodes cleanly to other data. On each sub-carrier the misfit of
// the framing levels at the grid's own place (the four slots' differences, each counted up to 3)
// is compared with the misfits at places up to kFramingReach slots either way (slots beyond the
// grid at its spacing there): the sub-carrier shows a shift when one fits as a framing sequence
// does (at most kFramingFit) and the grid's own place misfits by kFramingGap more. (A slot off
// misfits by 6 or more on a clean signal: 0, +3, +3, 0 against its neighbours.) The grid is off
// when at least kFramingSubs sub-carriers show a shift at one end and fewer than kFramingSubs
// fit at the other: a slip beside a framing sequence moves the grid at that end only, and the
// block decoded so is right.
inline constexpr int kFramingReach = 6;
inline constexpr float kFramingFit = 2.0f;
inline constexpr float kFramingGap = 4.0f;
inline constexpr int kFramingSubs = 5;
struct FramingPlaces {
    int start_shift = 0; // slots between the grid's start and the framing sequence found (0: none)
    int end_shift = 0;   // the same at the next framing sequence
    bool misplaced() const { return start_shift != 0 || end_shift != 0; }
};
FramingPlaces framing_places(const SlotGrid& grid, const std::array<Track, kNumSub>& dif7n);

// Report line of block b up to and including the change histogram (no flag, no newline).
std::string block_line(int32_t b, const BlockOutcome& out);
// The four header lines of the block report.
inline constexpr char block_report_header[] =
    "Block inner  |      outer code      | outer   |       inner code\n"
    "  #   code   |       erasures       | code    |         changes\n"
    "      changes|1st   2nd   3rd   4th | changes |    0   1   2   3   4\n"
    "----  ------ |---   ---   ---   --- |   ---   |  --- --- --- --- ---\n";

// An owned POSIX file descriptor, closed on destruction.
struct OwnedFd {
    int fd = -1;
    OwnedFd() = default;
    explicit OwnedFd(int f) : fd(f) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd();
    // Closes the descriptor; returns false when the close reported an error.
    bool close();
};

// A failure that may repeat block after block: said once at the end, with how many blocks it hit,
// the file and the system's reason of the first.
struct RepeatedFailure {
    int blocks = 0;     // blocks whose bytes it cost
    bool other = false; // a failure that was no block's (closing the file)
    int err = 0;        // errno of the first
    std::string path;   // the file of the first
    bool any() const { return blocks > 0 || other; }
    void note(int e, const std::string& file, bool block) {
        if (!any()) {
            err = e;
            path = file;
        }
        if (block)
            ++blocks;
        else
            other = true;
    }
};

struct Recovery {
    std::string out_name = kDefaultOutName; // name actually used for the output file
    std::string blk_name = kDefaultOutName; // base name of the block files
    int name_len = 26;
    int32_t file_len = 0;
    int64_t nwritten = 0; // bytes the blocks gave the file
    int64_t stored = 0;   // of them, bytes that reached it (fewer when a write failed)
    bool hdr_good = false;
    // Block 0 decoded cleanly into a code word without a file header's marks (its start, its
    // name's length, the start of its data): it is another block of the transmission (its
    // start lost) or a word of other data, not the first block.
    bool not_a_header = false;
    bool complete = false;
    bool write_failed = false;            // a write, flush or close of the output file failed
    bool opened = false;                  // the output file was opened
    std::vector<BlockSpan> spans;         // bytes each block contributed
    bool overwrite = false;               // an existing regular file of the name may be replaced
    std::string tmp_name;                 // the temporary file the data goes to ("" if none)
    bool reserved = false;                // out_name is an empty file this run created
    OwnedFd out;                          // the open output file
    OwnedFd lock;                         // the temporary's lock, held until it is in place
    RunFiles* files = nullptr;            // where the files made are listed (may be null)
    FileId input;                         // never overwritten
    std::vector<std::string> taken_names; // names other files of the run will take
    int32_t nblock = 0;                   // blocks of the run (the block files it may write)
    struct stat tmp_id {};                // the temporary's identity (st_ino 0: unknown)
    std::vector<std::string> block_files; // block files this run wrote
    RepeatedFailure output_failure;       // writes of the recovered file (status 26)
    RepeatedFailure block_file_failure;   // block files not saved (status 28)
};

// Removes what this run left in the output directory: the temporary file, the reserved name and
// the block files (a cancelled run).
void discard_recovery(const OutputDir& dir, Recovery& rc);

// Closes the output file if still open; returns false when the close failed.
bool close_output(Recovery& rc);

// `s` with every byte that is not part of well-formed UTF-8 made "_" (as in the names of the
// recovered files), so that the text can be written where only UTF-8 is allowed and still name
// the same file.
std::string utf8_or_underscores(const std::string& s);

// Hands the data symbols of block b (ndata of them) to the file recovery, with run.block_flag
// telling whether the block is good. Returns 1 when the file is complete, 0 when not, -1 when the
// output file could not be opened (status 8 recorded; the run ends).
int recover_block(BlockRun& run, Recovery& rc, const uint16_t* data, int ndata, int32_t b,
                  int32_t nblk);

// The summary after the loop: closes the output file if still open, records status 16 for a
// trusted length not reached, prints the two summary lines, settles status and removes this run's
// block files when no block was bad. last_b is the block the loop stopped at (-1 if none).
void summarise_recovery(BlockRun& run, Recovery& rc, int32_t nblk, int32_t last_b);

} // namespace tolvane
