// Decoding an archive of recordings: finding the recordings of the sources, sharing them between
// independent processes, decoding each one into a folder of its own that appears whole, and a
// manifest of one JSON line a recording that makes a run resumable.
//
// Layout of an archive folder DIR:
//   DIR/files/<path>/          what the recording at <path> (relative to its source) gave
//   DIR/manifest/<I>-of-<N>.jsonl   the lines of shard I of N, appended as recordings finish
//   DIR/manifest.jsonl         the shards' lines merged (--merge), sorted by path
//   DIR/tmp/<I>-of-<N>/        the decodes in progress of that shard (removed when it starts)
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::archive {

// A recording found in the sources.
struct Entry {
    std::string file; // where it is read from
    std::string rel;  // its path relative to its source: the manifest's key
};

// The recordings of `sources` (recordings, folders searched recursively for audio files, text
// files listing recordings, "-" for a list on standard input), sorted by relative path. A source
// that cannot be read, or a second recording under a relative path already taken, adds a line to
// `errors`.
std::vector<Entry> find_recordings(const std::vector<std::string>& sources,
                                   std::vector<std::string>& errors);

// Whether a file name has one of the audio extensions a folder search takes.
bool has_audio_extension(const std::string& name);

// The shard (0 .. n-1) of a relative path: the first 8 bytes of its SHA-256, big-endian, mod n.
int shard_of(const std::string& rel, int n);

// SHA-256 of a file's bytes as lowercase hex; false when it cannot be read.
bool sha256_file(const std::string& path, std::string& hex);
std::string sha256_hex(const std::string& bytes);

// What identifies a recording already decoded.
struct Identity {
    int64_t size = -1;
    int64_t mtime_ns = 0;
    std::string sha256;
    bool operator==(const Identity&) const = default;
};

// The last valid line for each path in every DIR/manifest/*.jsonl (a line cut short by a kill is
// ignored), as the JSON text of the line.
std::map<std::string, std::string> read_manifests(const std::string& dir);

// The identity a manifest line records.
std::optional<Identity> identity_of_line(const std::string& line);

struct Options {
    std::string out;
    std::vector<std::string> sources;
    int jobs = 0;    // 0: the CPUs the process may use
    int shard = 0;   // this process's shard ...
    int shards = 1;  // ... of this many
    int threads = 0; // threads of each decode; 0: max(1, CPUs / jobs)
    bool strict = false;
    std::optional<bool> progress; // forced on or off; none: when standard error is a terminal
    // When it reads true the run stops: the decodes in progress end and remove their files, no
    // further recording is started, and the shard's private folder is emptied. May be null.
    const std::atomic<bool>* cancel = nullptr;
    // Set once the run holds its shard, so that the shard's private folder DIR/tmp/I-of-N is its
    // own to remove. May be null.
    std::atomic<bool>* holds_shard = nullptr;
};

// The private folder of a shard's decodes in progress: DIR/tmp/I-of-N.
std::string shard_tmp(const std::string& dir, int shard, int shards);

// The figures of a run or of a merged manifest.
struct Summary {
    int64_t recordings = 0; // recordings decoded (or listed, for a manifest)
    int64_t skipped = 0;    // already in a manifest with the same identity
    int64_t unreadable = 0; // could not be read or placed
    int64_t transmissions = 0;
    int64_t intact = 0;
    int64_t damaged = 0;
    int64_t failed = 0;        // transmissions found whose file was not recovered
    int64_t nothing_found = 0; // recordings in which no transmission was found
    double audio_seconds = 0.0;
    double decode_seconds = 0.0; // wall time of the run (the sum of the decodes, for a manifest)
};

// The summary's text (a few lines, each with its newline).
std::string summary_text(const Summary& s, bool merged);

// Decodes this shard's recordings that the manifests do not already hold. Returns the process's
// exit value: 0 when every recording has its line, 1 when some could not be read or placed
// (or the run was stopped through Options::cancel), 3 when the archive folder cannot be used or
// another run holds this shard.
int run_archive(const Options& opt, Summary& summary);

// Folds the shards' lines into DIR/manifest.jsonl (written whole, then renamed into place).
// Returns the exit value: 0, or 3 when the folder holds no manifest or the file cannot be written.
int merge_manifests(const std::string& dir, Summary& summary, std::string& err);

} // namespace tolvane::archive
