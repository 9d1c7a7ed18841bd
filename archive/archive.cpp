/*
 * Decodes batches of recordings into an archive folder and keeps a JSON-lines manifest of what was
 * done, so that a stopped run can be taken up again. run_archive gathers the sources, keeps the
 * paths that hash to its shard, drops those whose identity the manifest already holds and gives
 * the rest to worker threads. A worker decodes into a private folder under tmp, syncs and hashes
 * the result, renames it into files and only then appends its line, so a line stands for a folder
 * already in place. Workers share one Shared object, and merge_manifests joins the shards' lines
 * into a single file afterwards.
 */
#include "archive/archive.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "blocks/blocks.h"
#include "design/design.h"
#include "driver/decoder.h"
#include "driver/summary_json.h"
#include "output/output_dir.h"
#include "output/progress.h"
#include "parallel/parallel_for.h"
#include "report/status.h"

namespace tolvane::archive {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 become where char is signed.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool is_list_source(const std::string& s) {
    if (s == "-") return true;
    const std::string ext = lower(fs::path(s).extension().string());
    return ext == ".txt" || ext == ".list" || ext == ".lst";
}

// A path as a relative one: no root, no "." and no ".." parts, and bytes that are not UTF-8
// made "_", so that the manifest's path (JSON, UTF-8 only) names the folder in the archive.
std::string relative_form(const std::string& p) {
    // For example "/data/../a/./b.wav" normalises to "/a/b.wav" and comes out as "a/b.wav".
    fs::path out;
    for (const auto& part : fs::path(p).lexically_normal().relative_path()) {
        const std::string s = part.string();
        // Normalising leaves leading ".." parts in place and a trailing slash as an empty part.
        // Dropping them keeps the result below the archive's files folder; a path made of nothing
        // else comes out empty, which find_recordings reports.
        if (s.empty() || s == "." || s == "..") continue;
        out /= part;
    }
    return utf8_or_underscores(out.string());
}

// Owns the digest context. p is null when the allocation failed, so users test it before the first
// digest call; freeing null does nothing.
struct EvpCtx {
    EVP_MD_CTX* p = EVP_MD_CTX_new();
    ~EvpCtx() { EVP_MD_CTX_free(p); }
};

// High half of each byte first, so 0xa3 becomes "a3" and a 32-byte digest becomes 64 characters.
std::string hex_of(const unsigned char* d, unsigned n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s.push_back(digits[d[i] >> 4]);
        s.push_back(digits[d[i] & 15]);
    }
    return s;
}

// The chain stops at the first step that fails, so md and n mean something only when this returns
// true.
bool sha256_raw(const std::string& bytes, unsigned char (&md)[EVP_MAX_MD_SIZE], unsigned& n) {
    EvpCtx ctx;
    return ctx.p && EVP_DigestInit_ex(ctx.p, EVP_sha256(), nullptr) == 1 &&
           EVP_DigestUpdate(ctx.p, bytes.data(), bytes.size()) == 1 &&
           EVP_DigestFinal_ex(ctx.p, md, &n) == 1;
}

// Owns a descriptor. The result of a failed open may be wrapped directly: callers test fd, and a
// negative one is not closed. Copying is forbidden because a second close could hit a descriptor
// another thread has just been given.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Syncing a file covers its contents, while syncing a folder covers the names in it, so a newly
// placed file needs both. A read-only descriptor is enough for either.
bool fsync_path(const fs::path& p, bool dir) {
    Fd f(::open(p.c_str(), (dir ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC));
    return f.fd >= 0 && ::fsync(f.fd) == 0;
}

// Gives for example "0-of-4". The manifest, the lock file, the tmp folder and the "shard" field
// are all named through this, which keeps them matched.
std::string shard_tag(int shard, int shards) {
    return std::to_string(shard) + "-of-" + std::to_string(shards);
}

// Seconds of audio in a recording: its frames at its rate, or, for a file libsndfile does not
// read, 16-bit samples at 11025 Hz after a 44-byte header (as the receiver reads it).
double audio_seconds_of(const std::string& path, int64_t size) {
    // libsndfile wants the info zeroed before it opens a file for reading.
    SF_INFO info{};
    if (SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info)) {
        sf_close(f);
        if (info.samplerate > 0) return static_cast<double>(info.frames) / info.samplerate;
    }
    // A file of 22094 bytes has (22094 - 44) / 2 = 11025 samples. The test on size keeps a file
    // shorter than the header from giving a negative length.
    return size > 44 ? static_cast<double>((size - 44) / 2) * kDefaultTPeriod : 0.0;
}

// file_written comes first: intact is looked at only for a file that exists. add_line_to_summary
// counts by these same words, so they must change together.
const char* word_of(const DecodeOutcome& t) {
    if (!t.file_written) return "failed";
    return t.intact ? "intact" : "damaged";
}

struct Tally {
    int64_t transmissions = 0, intact = 0, damaged = 0, failed = 0;
};

// The transmissions of an outcome: those a scan found, or the run itself when it found one.
std::vector<const DecodeOutcome*> transmissions_of(const DecodeOutcome& o) {
    // The pointers lead into o, so o must outlive the result and its list must not change
    // meanwhile. An outcome with no scan entries, no file and no blocks gives an empty vector,
    // which is later counted as nothing found.
    std::vector<const DecodeOutcome*> v;
    if (!o.transmissions.empty()) {
        for (const auto& t : o.transmissions) v.push_back(&t);
    } else if (o.file_written || o.blocks > 0) {
        v.push_back(&o);
    }
    return v;
}

// Works on the manifest line itself, so a recording counts the same whether it was just decoded or
// read back by merge_manifests. A result other than "intact" or "damaged" counts as failed.
void add_line_to_summary(const json& j, Summary& s) {
    ++s.recordings;
    const auto& ts = j.value("transmissions", json::array());
    if (ts.empty()) ++s.nothing_found;
    for (const auto& t : ts) {
        ++s.transmissions;
        const std::string r = t.value("result", "");
        if (r == "intact")
            ++s.intact;
        else if (r == "damaged")
            ++s.damaged;
        else
            ++s.failed;
    }
    s.audio_seconds += j.value("audio_seconds", 0.0);
    s.decode_seconds += j.value("decode_seconds", 0.0);
}

// Negative times become zero and the rest is rounded to whole seconds: 125 gives "2m05s", while
// 3725 gives "1h02m" with its seconds dropped.
std::string hms(double sec) {
    const auto t = static_cast<int64_t>(std::llround(std::max(0.0, sec)));
    char b[48];
    if (t >= 3600)
        std::snprintf(b, sizeof b, "%lldh%02lldm", static_cast<long long>(t / 3600),
                      static_cast<long long>(t / 60 % 60));
    else
        std::snprintf(b, sizeof b, "%lldm%02llds", static_cast<long long>(t / 60),
                      static_cast<long long>(t % 60));
    return b;
}

// Appends one line to the shard's manifest and makes it durable. A file that a kill left without
// its final newline gets one first, so that the cut line stays apart from the new one.
bool append_line(int fd, const std::string& line) {
    // The descriptor must be open for reading too, since the last byte is looked at. The caller
    // holds the shared mutex, so no other worker writes between that look and the write.
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        char last = '\n';
        if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') text.push_back('\n');
    }
    text += line;
    text.push_back('\n');
    size_t done = 0;
    // write may take only part of the text or be interrupted by a signal. A return of zero counts
    // as failure, so the loop cannot spin without progress.
    while (done < text.size()) {
        const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    // fdatasync also stores the new file size, which is needed to read the line back, but can
    // leave out metadata such as the modification time.
    return ::fdatasync(fd) == 0;
}

// entry points into the vector that run_archive holds, which must stay alive and unchanged until
// the workers have ended.
struct Job {
    const Entry* entry = nullptr;
    Identity id;
};

// What stands before the mutex, apart from next, is set before the workers start and only read by
// them, so it needs no lock. next hands each job index to one worker.
struct Shared {
    const Options* opt = nullptr;
    fs::path out, tmp;
    std::vector<Job> jobs;
    int threads = 1;
    int manifest_fd = -1;
    std::atomic<size_t> next{0};
    std::mutex m; // guards what follows
    Summary sum;
    // Must go up once for every job, whether it succeeds, fails or is cancelled: the progress loop
    // in run_archive ends only when this reaches the number of jobs.
    size_t done = 0;
    double audio_total = 0.0; // seconds of audio of the jobs
    // Grows only for jobs that got as far as the manifest, so it can stay below audio_total at the
    // end.
    double audio_done = 0.0;
    std::vector<std::string> errors;
};

// Decodes one recording into a private folder, puts it in place whole and appends its line.
void decode_one(Shared& sh, size_t index) {
    // The index also names the work folder, so two workers do not share one.
    const Job& job = sh.jobs[index];
    const Entry& e = *job.entry;
    const fs::path work = sh.tmp / std::to_string(index);
    std::error_code ec;
    // create_directories returns false for a folder that already exists, which the check below
    // takes as a failure, so a leftover has to go first.
    fs::remove_all(work, ec);
    // Takes the mutex itself, so it must not be called with the mutex held. It writes no line,
    // which makes the next run try the recording again, and the raised unreadable count turns the
    // exit value into 1.
    auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> lk(sh.m);
        sh.errors.push_back(e.file + ": " + what);
        ++sh.sum.unreadable;
        ++sh.done;
        fs::remove_all(work, ec);
    };
    if (!fs::create_directories(work, ec) || ec) return fail("cannot make " + work.string());

    DecodeOptions dopt;
    dopt.scan = true;
    dopt.threads = sh.threads;
    dopt.strict = sh.opt->strict;
    // The decoder is told the folder's final name in the archive, since the work folder's name is
    // gone after the rename.
    dopt.output_dir_name = "files/" + e.rel;
    dopt.cancel = sh.opt->cancel;
    const auto t0 = std::chrono::steady_clock::now();
    DecodeOutcome o;
    {
        // The inner scope ends the OutputDir before the folder is listed, hashed and moved.
        OutputDir dir(work.string());
        if (!dir.valid()) return fail("cannot open " + work.string());
        o = decode_file(e.file, dopt, dir);
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double audio = audio_seconds_of(e.file, job.id.size);
    const auto ts = transmissions_of(o);
    // A stopped run leaves the recording without its line; so does a file that could not be
    // written whole (a full disk): the next run decodes it again instead of skipping a result
    // that is not the recording's.
    if (o.cancelled || (sh.opt->cancel && sh.opt->cancel->load())) {
        // Counted as done, so that the progress loop can end, but not as unreadable: being stopped
        // is no fault of the recording.
        std::lock_guard<std::mutex> lk(sh.m);
        ++sh.done;
        fs::remove_all(work, ec);
        return;
    }
    // (Block files are kept only beside a file with bad blocks: when every block was good, one
    // that could not be saved is not missed.)
    for (const DecodeOutcome* t : ts)
        if (t->write_failed || (t->block_files_failed && t->nbad > 0) ||
            t->status == kStatusOpenOutput)
            return fail("its files could not be written (" + t->final_line + ")");
    // The loop above sees the run's own outcome only when it stands in for a transmission, so its
    // status is tested here for the other cases.
    if (o.status == kStatusOpenOutput)
        return fail("its files could not be written (" + o.final_line + ")");

    // What the decode left: every regular file, with its hash, made durable before the folder
    // is put in place.
    std::map<std::string, const DecodeOutcome*> by_name;
    // Links a file name on disk to the transmission it was recovered from. Names not found here
    // are treated as block files below.
    for (const auto* t : ts)
        if (t->file_written) by_name[t->recovered] = t;
    json files = json::array();
    std::vector<std::string> names;
    for (const auto& d : fs::directory_iterator(work, ec))
        if (d.is_regular_file()) names.push_back(d.path().filename().string());
    // Folder order is unspecified; sorting gives the manifest's file list a repeatable order.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        std::string h;
        if (!sha256_file((work / n).string(), h)) return fail("cannot read back " + n);
        if (!fsync_path(work / n, false)) return fail("cannot sync " + n);
        json f;
        f["name"] = n;
        f["size"] = static_cast<int64_t>(fs::file_size(work / n, ec));
        f["sha256"] = h;
        const auto it = by_name.find(n);
        if (it != by_name.end()) {
            f["intact"] = it->second->intact;
            json ranges = json::array();
            for (const auto& r : it->second->bad_ranges)
                ranges.push_back({{"first", r.first}, {"last", r.last}});
            f["damaged_ranges"] = ranges;
        } else {
            f["intact"] = nullptr; // not a recovered file (a block file)
            f["damaged_ranges"] = json::array();
        }
        files.push_back(f);
    }
    // The files were synced one by one above; this stores their names. Both have to come before
    // the rename, because the manifest line will vouch for these files and hashes.
    if (!fsync_path(work, true)) return fail("cannot sync " + work.string());

    const fs::path dest = sh.out / "files" / e.rel;
    // A recording's folder bears the recording's own name: "a/b.wav" ends up as the folder
    // files/a/b.wav, so files/a may have to be made first.
    fs::create_directories(dest.parent_path(), ec);
    // A folder already there is what a run stopped before its line left: this decode replaces it.
    fs::remove_all(dest, ec);
    // The folder appears under its final name in one step, already filled. If the run dies between
    // here and the append, the recording has no line and is decoded again.
    fs::rename(work, dest, ec);
    if (ec) return fail("cannot move into " + dest.string() + ": " + ec.message());
    // The rename changed an entry in the parent, so it is the parent that is synced, ahead of the
    // manifest line.
    fsync_path(dest.parent_path(), true);

    // Other functions read these keys back: identity_of_line needs size, mtime_ns and sha256,
    // read_manifests needs path and decoded_at, and add_line_to_summary needs transmissions,
    // audio_seconds and decode_seconds. Renaming one here means changing it there.
    json line;
    line["path"] = e.rel;
    line["recording"] = e.file;
    // This identity was taken before decoding. If the recording changes in the meantime, the next
    // run finds a different one and decodes it again.
    line["size"] = job.id.size;
    line["mtime_ns"] = job.id.mtime_ns;
    line["sha256"] = job.id.sha256;
    line["shard"] = shard_tag(sh.opt->shard, sh.opt->shards);
    std::string result = "failed";
    if (!ts.empty()) {
        // "intact" needs every transmission written and intact. One intact and one failed give all
        // = false and any = true, hence "damaged"; with no file written, or no transmission found,
        // it stays "failed".
        bool all = true, any = false;
        for (const auto* t : ts) {
            all = all && t->file_written && t->intact;
            any = any || t->file_written;
        }
        result = all ? "intact" : (any ? "damaged" : "failed");
    }
    line["result"] = result;
    line["exit_value"] = o.exit_value;
    line["status"] = o.status;
    json tj = json::array();
    for (const auto* t : ts) {
        // outcome_json returns text; parsing it nests it as an object instead of a quoted string.
        json one = json::parse(outcome_json(*t));
        one["result"] = word_of(*t);
        tj.push_back(one);
    }
    line["transmissions"] = tj;
    line["files"] = files;
    if (o.quality.known)
        line["quality"] = {{"snr_db", o.quality.snr_db}, {"weakest_subcarrier", o.quality.weakest}};
    else
        line["quality"] = nullptr;
    // JSON has no infinity, which is what zero amplitude gives in decibels, so a level that is not
    // finite is stored as null.
    if (o.level.known)
        line["level"] = {{"peak_dbfs", std::isfinite(o.level.peak_dbfs())
                                           ? json(o.level.peak_dbfs())
                                           : json(nullptr)},
                         {"rms_dbfs", std::isfinite(o.level.rms_dbfs()) ? json(o.level.rms_dbfs())
                                                                        : json(nullptr)},
                         {"clipped", o.level.clipped}};
    else
        line["level"] = nullptr;
    line["messages"] = o.messages;
    line["final_line"] = o.final_line;
    line["audio_seconds"] = audio;
    line["decode_seconds"] = took;
    // Wall-clock seconds since the epoch, not the steady clock used for durations, because
    // read_manifests compares this value between runs to find the newest line.
    line["decoded_at"] =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    line["receiver"] = std::string(kProgramName) + " " + TOLVANE_VERSION + " (" + kVersion + ")";
    // An indent of -1 keeps the object on one line, as the manifest format requires. The replace
    // handler substitutes bytes that are not UTF-8, as a file name may hold, where the default
    // would throw inside the worker thread.
    const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);

    // Held through the write and its sync, so that lines from different workers cannot mix even
    // when one goes out in several pieces.
    std::lock_guard<std::mutex> lk(sh.m);
    if (!append_line(sh.manifest_fd, text)) {
        sh.errors.push_back(e.file + ": cannot append to the manifest");
        ++sh.sum.unreadable;
    } else {
        add_line_to_summary(line, sh.sum);
    }
    ++sh.done;
    sh.audio_done += audio;
}

} // namespace

// Ignores case, so "A.WAV" passes. Only files met while walking a folder go through this; files
// named directly or in a list are accepted with other extensions.
bool has_audio_extension(const std::string& name) {
    static constexpr const char* exts[] = {".wav", ".flac", ".ogg",  ".oga", ".opus", ".mp3",
                                           ".aif", ".aiff", ".aifc", ".au",  ".snd",  ".caf",
                                           ".w64", ".rf64", ".raw",  ".pcm", ".voc",  ".wv"};
    const std::string ext = lower(fs::path(name).extension().string());
    return std::any_of(std::begin(exts), std::end(exts), [&](const char* x) { return ext == x; });
}

// Returns entries sorted by archive path with no path twice. A bad source adds to errors and the
// rest still go on.
std::vector<Entry> find_recordings(const std::vector<std::string>& sources,
                                   std::vector<std::string>& errors) {
    std::vector<Entry> all;
    for (const auto& src : sources) {
        std::error_code ec;
        if (is_list_source(src)) {
            std::ifstream file;
            std::istream* in = &std::cin;
            if (src != "-") {
                file.open(src);
                if (!file) {
                    errors.push_back(src + ": cannot read the list");
                    continue;
                }
                in = &file;
            }
            std::string l;
            while (std::getline(*in, l)) {
                while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.pop_back();
                // A line starting with "#" is a comment. Only trailing blanks were trimmed, so
                // leading spaces count as part of the path.
                if (l.empty() || l[0] == '#') continue;
                // A listed path keeps all its folders: "/data/day1/a.wav" becomes
                // "data/day1/a.wav". A file found in a source folder gets its path below that
                // folder, and a file named directly gets just its name.
                all.push_back({l, relative_form(l)});
            }
        } else if (fs::is_directory(src, ec)) {
            std::vector<Entry> found;
            fs::recursive_directory_iterator it(src, fs::directory_options::skip_permission_denied,
                                                ec),
                end;
            // An error in stepping on ends the walk; what was found up to then is kept and the
            // error is reported below.
            for (; !ec && it != end; it.increment(ec)) {
                if (!has_audio_extension(it->path().string())) continue;
                // A link that leads nowhere (or to itself) is kept, so that it is told as a
                // recording that cannot be read; its error must not end the walk.
                std::error_code fec;
                if (!it->is_regular_file(fec) && !(fec && it->is_symlink(fec))) continue;
                found.push_back({it->path().string(),
                                 relative_form(it->path().lexically_relative(src).string())});
            }
            if (ec) errors.push_back(src + ": " + ec.message());
            all.insert(all.end(), found.begin(), found.end());
        } else if (fs::exists(src, ec)) {
            all.push_back({src, relative_form(fs::path(src).filename().string())});
        } else {
            errors.push_back(src + ": no such file or folder");
        }
    }
    // Sorting puts equal paths side by side, which the comparison with out.back() relies on. Being
    // stable, it lets the source given first win.
    std::stable_sort(all.begin(), all.end(),
                     [](const Entry& a, const Entry& b) { return a.rel < b.rel; });
    // A recording's folder in the archive may not be a folder on another one's path (a folder
    // named like a recording): putting the first in place would replace the second's.
    std::set<std::string> rels;
    for (const auto& e : all) rels.insert(e.rel);
    std::vector<Entry> out;
    for (auto& e : all) {
        std::string under;
        // For "x.wav/y.wav" the parent "x.wav" is looked up, and the entry is left out if that is
        // a recording too. The loop ends because these paths are relative; the parent of a root is
        // the root itself.
        for (fs::path p = fs::path(e.rel).parent_path(); !p.empty(); p = p.parent_path())
            if (rels.count(p.string())) under = p.string();
        if (!under.empty()) {
            errors.push_back(e.file + ": left out, its path in the archive (" + e.rel +
                             ") lies in the folder of the recording " + under);
            continue;
        }
        if (e.rel.empty()) {
            errors.push_back(e.file + ": not a recording's path");
        } else if (!out.empty() && out.back().rel == e.rel) {
            // The same file given twice is dropped silently. Two files such as day1/a.wav and
            // day2/a.wav, each named directly, both map to "a.wav", and the later one is reported.
            if (out.back().file != e.file)
                errors.push_back(e.file + ": left out, " + out.back().file +
                                 " has the same path in the archive (" + e.rel + ")");
        } else {
            out.push_back(std::move(e));
        }
    }
    return out;
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    // An empty string means the digest failed.
    return sha256_raw(bytes, md, n) ? hex_of(md, n) : std::string();
}

// Depends only on the path and n, so separate runs split the work without talking to each other.
// The first eight digest bytes form a big-endian number, taken modulo n: a value of 10 with 4
// shards gives shard 2. A failed digest gives shard 0.
int shard_of(const std::string& rel, int n) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (n <= 1 || !sha256_raw(rel, md, len)) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | md[i];
    return static_cast<int>(v % static_cast<uint64_t>(n));
}

// Reads in pieces of 1 MiB, so memory use does not grow with the recording. hex is set only on
// success.
bool sha256_file(const std::string& path, std::string& hex) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EvpCtx ctx;
    if (f.fd < 0 || !ctx.p || EVP_DigestInit_ex(ctx.p, EVP_sha256(), nullptr) != 1) return false;
    std::vector<char> buf(1 << 20);
    for (;;) {
        const ssize_t r = ::read(f.fd, buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        if (EVP_DigestUpdate(ctx.p, buf.data(), static_cast<size_t>(r)) != 1) return false;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (EVP_DigestFinal_ex(ctx.p, md, &n) != 1) return false;
    hex = hex_of(md, n);
    return true;
}

// Maps each path to its raw manifest line, over all shards. A missing manifest folder gives an
// empty map, and the .lock files beside the manifests are passed over.
std::map<std::string, std::string> read_manifests(const std::string& dir) {
    std::map<std::string, std::string> lines;
    std::error_code ec;
    std::vector<fs::path> shards;
    for (const auto& d : fs::directory_iterator(fs::path(dir) / "manifest", ec))
        if (d.path().extension() == ".jsonl") shards.push_back(d.path());
    std::sort(shards.begin(), shards.end());
    // The line decoded last wins when a path is in several.
    std::map<std::string, double> when;
    for (const auto& p : shards) {
        std::ifstream in(p);
        std::string l;
        double order = 0;
        while (std::getline(in, l)) {
            // Parses without exceptions: a line cut short by a kill comes back discarded and is
            // skipped, so its recording counts as not yet done.
            const json j = json::parse(l, nullptr, false);
            if (j.is_discarded() || !j.is_object() || !j.contains("path") ||
                !j["path"].is_string() || !j.contains("decoded_at"))
                continue;
            const std::string path = j["path"];
            const double t = j.value("decoded_at", 0.0) + 1e-9 * (order += 1);
            auto w = when.find(path);
            // An equal time goes to the line read later, which within one shard's file is the one
            // appended later.
            if (w == when.end() || t >= w->second) {
                when[path] = t;
                lines[path] = l;
            }
        }
    }
    return lines;
}

// No value makes run_archive decode the recording again instead of skipping it.
std::optional<Identity> identity_of_line(const std::string& line) {
    const json j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    Identity id;
    // at throws for a missing key and get for a wrong type; json::exception is the base of both.
    try {
        id.size = j.at("size").get<int64_t>();
        id.mtime_ns = j.at("mtime_ns").get<int64_t>();
        id.sha256 = j.at("sha256").get<std::string>();
    } catch (const json::exception&) {
        return std::nullopt;
    }
    return id;
}

// The merged form leaves out the skipped and unreadable counts, which belong to a single run and
// are not in the manifest lines.
std::string summary_text(const Summary& s, bool merged) {
    char b[512];
    std::string t;
    std::snprintf(b, sizeof b, "recordings: %lld%s", static_cast<long long>(s.recordings),
                  merged ? "" : " decoded");
    t += b;
    if (!merged) {
        std::snprintf(b, sizeof b, ", %lld already in the manifest, %lld unreadable",
                      static_cast<long long>(s.skipped), static_cast<long long>(s.unreadable));
        t += b;
    }
    std::snprintf(b, sizeof b, ", %lld with no transmission\n",
                  static_cast<long long>(s.nothing_found));
    t += b;
    std::snprintf(b, sizeof b, "transmissions: %lld (intact %lld, damaged %lld, failed %lld)\n",
                  static_cast<long long>(s.transmissions), static_cast<long long>(s.intact),
                  static_cast<long long>(s.damaged), static_cast<long long>(s.failed));
    t += b;
    // One hour of audio decoded in 120 s gives 3600 / 120 = 30.0x. After a run the divisor is
    // elapsed time, so parallel work raises the factor; after a merge it is the sum over
    // recordings.
    const double rtf = s.decode_seconds > 0 ? s.audio_seconds / s.decode_seconds : 0.0;
    std::snprintf(b, sizeof b, "audio: %.3f hours in %.1f s%s, real-time factor %.1fx\n",
                  s.audio_seconds / 3600.0, s.decode_seconds,
                  merged ? " of decoding (sum over recordings)" : "", rtf);
    t += b;
    return t;
}

// Each shard has a folder of its own, so clearing it at the start of a run leaves other shards'
// work alone.
std::string shard_tmp(const std::string& dir, int shard, int shards) {
    return (fs::path(dir) / "tmp" / shard_tag(shard, shards)).string();
}

// Returns 3 when the run cannot start, 1 when a source or recording gave an error, and 0
// otherwise. A cancelled run has no value of its own.
int run_archive(const Options& opt, Summary& summary) {
    const auto t_start = std::chrono::steady_clock::now();
    const fs::path out(opt.out);
    const std::string tag = shard_tag(opt.shard, opt.shards);
    std::error_code ec;
    fs::create_directories(out / "manifest", ec);
    fs::create_directories(out / "files", ec);
    if (!fs::is_directory(out / "manifest") || !fs::is_directory(out / "files")) {
        std::fprintf(stderr, "Tolvane-decode-archive: cannot make the archive folder %s\n",
                     opt.out.c_str());
        return 3;
    }
    const fs::path manifest = out / "manifest" / (tag + ".jsonl");
    // Read as well as appended to: a line a stopped run cut short is looked for at its end.
    Fd mfd(::open(manifest.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    // The lock is held as long as this descriptor is open, that is until the function returns or
    // the process dies, so a leftover lock file does not block the next run.
    Fd lock(
        ::open((out / "manifest" / (tag + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (mfd.fd < 0 || lock.fd < 0) {
        std::fprintf(stderr, "Tolvane-decode-archive: cannot open %s: %s\n", manifest.c_str(),
                     std::strerror(errno));
        return 3;
    }
    // LOCK_NB makes a second run of the same shard give up at once instead of waiting.
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "Tolvane-decode-archive: another run is working on shard %s of %s\n",
                     tag.c_str(), opt.out.c_str());
        return 3;
    }
    if (opt.holds_shard) opt.holds_shard->store(true);
    // What a run of this shard stopped in the middle left behind.
    const fs::path tmp = shard_tmp(opt.out, opt.shard, opt.shards);
    // Must come after the lock is taken, or it would delete the work folders of a run still going.
    fs::remove_all(tmp, ec);
    fs::create_directories(tmp, ec);
    if (!fs::is_directory(tmp)) {
        std::fprintf(stderr, "Tolvane-decode-archive: cannot make %s\n", tmp.c_str());
        return 3;
    }

    Shared sh;
    sh.opt = &opt;
    sh.out = out;
    sh.tmp = tmp;
    sh.manifest_fd = mfd.fd;
    std::vector<std::string> errors;
    // Jobs point at elements of this vector, so it must stay as it is until the workers have been
    // joined.
    const std::vector<Entry> entries = find_recordings(opt.sources, errors);
    for (const auto& m : errors) std::fprintf(stderr, "Tolvane-decode-archive: %s\n", m.c_str());
    // The archive folder itself, when it lies in a source folder, holds no recordings.
    const fs::path out_real = fs::weakly_canonical(out, ec);
    const auto inside_out = [&](const std::string& file) {
        // Links are resolved on both sides before comparing. With the archive at /a/arch,
        // /a/arch/files/x.wav gives "files/x.wav" and is inside, while /a/b.wav gives "../b.wav"
        // and is not.
        const fs::path f = fs::weakly_canonical(file, ec);
        const auto rel = f.lexically_relative(out_real);
        return !out_real.empty() && !rel.empty() && *rel.begin() != "..";
    };
    // Covers every shard's manifest, so recordings done under another shard count are still
    // recognised.
    const auto done = read_manifests(opt.out);
    int64_t unreadable = 0;
    for (const auto& e : entries) {
        if (opt.cancel && opt.cancel->load()) break;
        // These cheap tests come before the hash, which reads the whole recording.
        if (shard_of(e.rel, opt.shards) != opt.shard || inside_out(e.file)) continue;
        struct stat st {};
        Job job{&e, {}};
        // stat follows links, so a link that leads nowhere, kept by find_recordings, fails here
        // and is reported.
        if (::stat(e.file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            !sha256_file(e.file, job.id.sha256)) {
            std::fprintf(stderr, "Tolvane-decode-archive: %s: cannot read it\n", e.file.c_str());
            ++unreadable;
            continue;
        }
        job.id.size = st.st_size;
        job.id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        const auto it = done.find(e.rel);
        if (it != done.end()) {
            const auto have = identity_of_line(it->second);
            // Only the identity decides, not the recorded result: an unchanged recording that
            // yielded nothing is skipped too.
            if (have && *have == job.id) {
                ++sh.sum.skipped;
                continue;
            }
        }
        sh.jobs.push_back(job);
    }
    // Set before the workers start, since they add their own failures to it.
    sh.sum.unreadable = unreadable;
    for (const auto& j : sh.jobs) sh.audio_total += audio_seconds_of(j.entry->file, j.id.size);

    const int cpus = resolve_threads(0);
    // No more jobs than recordings, and at least one. With 16 from resolve_threads, no options set
    // and 4 recordings, there are 4 jobs of 16 / 4 = 4 threads each.
    const int jobs =
        std::max(1, std::min<int>(opt.jobs > 0 ? opt.jobs : cpus,
                                  static_cast<int>(std::max<size_t>(1, sh.jobs.size()))));
    sh.threads = opt.threads > 0 ? opt.threads : std::max(1, cpus / jobs);

    const bool show = progress_wanted(opt.progress, 2);
    ProgressLine line(stderr);
    {
        // The jthreads join when the pool goes out of scope, so the code after the block reads sh
        // without the lock.
        std::vector<std::jthread> pool;
        for (int w = 0; w < jobs; ++w)
            pool.emplace_back([&sh] {
                for (size_t i; (i = sh.next.fetch_add(1)) < sh.jobs.size();) {
                    // After a cancel the remaining indexes are still drawn and counted, so that
                    // done reaches the total.
                    if (sh.opt->cancel && sh.opt->cancel->load()) {
                        std::lock_guard<std::mutex> lk(sh.m);
                        ++sh.done;
                        continue;
                    }
                    decode_one(sh, i);
                }
            });
        if (show) {
            for (;;) {
                size_t d;
                double a;
                {
                    std::lock_guard<std::mutex> lk(sh.m);
                    d = sh.done;
                    a = sh.audio_done;
                }
                const double el =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t_start)
                        .count();
                char b[200];
                // Assumes the pace so far holds: 60 s spent on 1 of 4 audio hours leaves 60 * 3 /
                // 1 = 180 s, shown as "3m00s left".
                const std::string left =
                    a > 0 ? hms(el * (sh.audio_total - a) / a) + " left" : "time left not known";
                std::snprintf(b, sizeof b, "%zu/%zu recordings, %.2f of %.2f audio hours, %s", d,
                              sh.jobs.size(), a / 3600, sh.audio_total / 3600, left.c_str());
                const bool all = d >= sh.jobs.size();
                // Stays at 99 at most until every job is counted, and is -1 when there is no audio
                // total to measure against.
                const int pct =
                    all ? 100
                        : (sh.audio_total > 0
                               ? std::min(99, static_cast<int>(100 * a / sh.audio_total))
                               : -1);
                line.show(b, pct);
                if (d >= sh.jobs.size()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
            line.clear();
        }
    }
    for (const auto& m : sh.errors) std::fprintf(stderr, "Tolvane-decode-archive: %s\n", m.c_str());
    fs::remove_all(tmp, ec);
    summary = sh.sum;
    // Replaces the sum of the workers' decode times with the time elapsed since the start, hashing
    // included.
    summary.decode_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t_start).count();
    return (summary.unreadable > 0 || !errors.empty()) ? 1 : 0;
}

// Adds to summary without clearing it, so the caller passes a fresh one. The new file is written
// under a temporary name and renamed, so a reader meets the old manifest or the whole new one.
int merge_manifests(const std::string& dir, Summary& summary, std::string& err) {
    const auto lines = read_manifests(dir);
    if (lines.empty()) {
        err = "no manifest lines under " + dir + "/manifest";
        return 3;
    }
    const fs::path dest = fs::path(dir) / "manifest.jsonl";
    // The process id keeps two merges running at once from writing to the same part file.
    const fs::path part = fs::path(dir) / ("manifest.jsonl.part-" + std::to_string(::getpid()));
    {
        Fd f(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (f.fd < 0) {
            err = "cannot write " + part.string() + ": " + std::strerror(errno);
            return 3;
        }
        std::string text;
        // The map is ordered, so the merged manifest is sorted by path, with one line for each.
        for (const auto& [path, l] : lines) {
            text += l;
            text.push_back('\n');
            add_line_to_summary(json::parse(l), summary);
        }
        bool ok = true;
        for (size_t done = 0; ok && done < text.size();) {
            const ssize_t w = ::write(f.fd, text.data() + done, text.size() - done);
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            if (ok) done += static_cast<size_t>(w);
        }
        // The sync comes before the rename; otherwise a crash could leave the final name on a file
        // whose contents never reached the disk.
        if (!ok || ::fsync(f.fd) != 0) {
            err = "cannot write " + part.string();
            std::error_code ec;
            fs::remove(part, ec);
            return 3;
        }
    }
    std::error_code ec;
    fs::rename(part, dest, ec);
    if (ec) {
        // The message is built first because the remove below overwrites ec.
        err = "cannot rename into " + dest.string() + ": " + ec.message();
        fs::remove(part, ec);
        return 3;
    }
    fsync_path(dir, true);
    return 0;
}

} // namespace tolvane::archive
