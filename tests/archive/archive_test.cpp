// Decoding an archive of recordings: the manifest against what was sent, resumption, sharding
// and merging, and runs killed at random moments.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive/archive.h"
#include "tests/common/test_util.h"

#if defined(TOLVANE_TX_BIN) && defined(TOLVANE_ARCHIVE_BIN)

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tolvane::archive::sha256_hex;

// What a recording of the fixture holds.
struct Truth {
    // A manifest line may list further files beside these; they must then carry a null "intact".
    std::map<std::string, std::string> files; // recovered name -> the bytes sent
    std::string result;                       // intact, damaged or failed
    int transmissions = 0;
};

std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    // The low byte of each generator output is taken. The mt19937 sequence is fixed by the C++
    // standard, so a seed gives the same bytes on any platform.
    for (auto& c : s) c = static_cast<char>(g() & 0xFF);
    return s;
}

std::string samples_part(const std::string& wav) {
    // Assumes a header of exactly 44 bytes, the layout wav_of writes. A shorter string, such as an
    // empty one after a failed transmission, makes substr throw.
    return wav.substr(44);
}

void put32(std::string& s, uint32_t v) {
    // Lowest byte first, as RIFF fields require: 11025 is 0x2B11 and is stored as 11 2B 00 00.
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string wav_of(const std::string& data) {
    std::string s = "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
    // for the data header make 36, plus the samples.
    put32(s, static_cast<uint32_t>(36 + data.size()));
    s += "WAVEfmt ";
    put32(s, 16);
    // Two 16-bit fields are packed into one 32-bit write: the low half is format 1 (PCM), the high
    // half one channel. The last format field below does the same with 2 bytes a frame and 16 bits
    // a sample.
    put32(s, 1 | (1 << 16));
    put32(s, 11025);
    put32(s, 2 * 11025);
    put32(s, 2 | (16 << 16));
    s += "data";
    put32(s, static_cast<uint32_t>(data.size()));
    return s + data;
}

// The transmitter's recording of `body` sent as `name`.
std::string transmit(const std::string& root, const std::string& name, const std::string& body,
                     int mode) {
    const std::string in = root + "/" + name + ".in", out = root + "/" + name + ".tx.wav";
    // The checks in this helper are EXPECT because ASSERT returns without a value and so cannot be
    // used in a function that returns a string.
    EXPECT_TRUE(tvtest::write_file(in, body));
    const auto r = tvtest::run_program(
        {TOLVANE_TX_BIN, "--mode", std::to_string(mode), "--name", name, "--no-progress", in, out},
        root);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string wav = tvtest::read_file(out);
    fs::remove(in);
    fs::remove(out);
    return wav;
}

void put(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    // A failed ASSERT leaves this helper only; the calling test goes on with the file absent.
    ASSERT_TRUE(tvtest::write_file(path, bytes)) << path;
}

// An archive: a folder with nested recordings (one transmission, two in one recording, a damaged
// one, junk, a file with an audio name that is not audio, a text file that is not taken) and a
// list naming a recording outside it. `copies` more single transmissions make a longer run.
struct Fixture {
    std::string root, folder, list;
    std::map<std::string, Truth> truth; // relative path -> what it holds

    Fixture(const std::string& r, int copies) : root(r), folder(r + "/rec"), list(r + "/more.lst") {
        const std::string a = random_bytes(700, 1), b = random_bytes(300, 2),
                          c = random_bytes(500, 3);
        // Each body is sent in a different mode, so the fixture covers modes 0, 1 and 2. The
        // recordings are made once and their bytes reused, which keeps a fixture with many copies
        // cheap to build.
        const std::string wa = transmit(root, "a.bin", a, 0), wb = transmit(root, "b.bin", b, 1),
                          wc = transmit(root, "c.dat", c, 2);
        put(folder + "/night1/one.wav", wa);
        truth["night1/one.wav"] = {{{"a.bin", a}}, "intact", 1};
        // The 22050 zero bytes are 11025 samples, one second of silence between the two
        // transmissions. Both headers are stripped and one new header covers the joined samples.
        put(folder + "/night1/late/two.wav",
            wav_of(samples_part(wa) + std::string(22050, '\0') + samples_part(wb)));
        truth["night1/late/two.wav"] = {{{"a.bin", a}, {"b.bin", b}}, "intact", 2};
        // 6000 samples of silence in the middle of the data: a block or two lost.
        std::string hurt = samples_part(wa);
        // Dividing by 4 before doubling makes the position even, so the cut starts on a 16-bit
        // sample: a size of 1002 gives 500, where plain halving gives 501. The replacement has the
        // same length, so later samples keep their place.
        const size_t mid = (hurt.size() / 4) * 2;
        hurt.replace(mid, 12000, std::string(12000, '\0'));
        put(folder + "/night2/damaged.wav", wav_of(hurt));
        truth["night2/damaged.wav"] = {{{"a.bin", a}}, "damaged", 1};
        // A valid header over 30000 samples of noise, about 2.7 seconds. It can be read as audio
        // but holds no transmission, which makes it "failed" rather than unreadable.
        put(folder + "/junk.wav", wav_of(random_bytes(60000, 9)));
        truth["junk.wav"] = {{}, "failed", 0};
        put(folder + "/night2/notes.flac", std::string(3000, 'x'));
        truth["night2/notes.flac"] = {{}, "failed", 0};
        // Has no entry in truth, so a manifest line for it would fail check_against_truth.
        put(folder + "/readme.txt", "not a recording\n");
        for (int i = 0; i < copies; ++i) {
            const std::string rel = "copies/c" + std::to_string(i) + ".wav";
            // The copies hold identical bytes under different paths, and each still needs its own
            // line and folder; equal contents must not be merged into one.
            put(folder + "/" + rel, wc);
            truth[rel] = {{{"c.dat", c}}, "intact", 1};
        }
        put(root + "/elsewhere/three.wav", wb);
        put(list, "# recordings kept elsewhere\n" + root + "/elsewhere/three.wav\n\n");
        // A listed path keeps its folders, less the root.
        truth[fs::path(root + "/elsewhere/three.wav").relative_path().string()] = {
            {{"b.bin", b}}, "intact", 1};
    }
    std::vector<std::string> sources() const { return {folder, list}; }
};

tvtest::RunResult run_archive(const std::vector<std::string>& args, const std::string& cwd) {
    // The fixed option comes first, so a "--progress" given in args stands after it and takes
    // effect.
    std::vector<std::string> argv = {TOLVANE_ARCHIVE_BIN, "--no-progress"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tvtest::run_program(argv, cwd);
}

// Every valid line of a manifest file.
std::vector<json> lines_of(const std::string& path) {
    std::vector<json> v;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) {
        // With exceptions turned off, a line that does not parse comes back discarded and is
        // skipped. A killed run can leave such a half-written last line, and the tests read the
        // manifest while a run is still writing.
        json j = json::parse(l, nullptr, false);
        if (!j.is_discarded()) v.push_back(j);
    }
    return v;
}

// Every valid line of every shard (none before a run has made the folder).
std::vector<json> all_shard_lines(const std::string& out) {
    std::vector<json> v;
    std::error_code ec;
    // With an error code, a missing folder gives an empty iteration instead of an exception. The
    // extension filter passes over the lock files that lie beside the shard manifests.
    for (const auto& d : fs::directory_iterator(out + "/manifest", ec))
        if (d.path().extension() == ".jsonl")
            for (auto& j : lines_of(d.path().string())) v.push_back(j);
    return v;
}

// Hash of every file under a folder, by relative path.
std::map<std::string, std::string> tree_hashes(const std::string& dir) {
    // Only relative paths and contents go in, so two equal maps mean that no file was added,
    // removed or changed; file times are not covered.
    std::map<std::string, std::string> h;
    for (const auto& d : fs::recursive_directory_iterator(dir))
        if (d.is_regular_file())
            h[d.path().lexically_relative(dir).string()] =
                sha256_hex(tvtest::read_file(d.path().string()));
    return h;
}

// Checks the merged manifest (or one shard's lines) against the truth: every recording once, its
// identity, its transmissions, and every file on disk as the line says and as it was sent.
void check_against_truth(const Fixture& fx, const std::string& out,
                         const std::vector<json>& lines) {
    std::map<std::string, int> seen;
    for (const auto& j : lines) {
        const std::string path = j.at("path");
        SCOPED_TRACE(path);
        ++seen[path];
        ASSERT_TRUE(fx.truth.count(path)) << "not a recording of the fixture";
        const Truth& t = fx.truth.at(path);
        // The recording is opened through the line's own "recording" field, because a listed
        // recording lies outside the fixture's folder and cannot be found from its path in the
        // archive.
        const std::string rec = tvtest::read_file(j.at("recording").get<std::string>());
        EXPECT_EQ(j.at("size").get<int64_t>(), static_cast<int64_t>(rec.size()));
        EXPECT_EQ(j.at("sha256").get<std::string>(), sha256_hex(rec));
        EXPECT_EQ(j.at("result").get<std::string>(), t.result);
        EXPECT_EQ(j.at("transmissions").size(), static_cast<size_t>(t.transmissions));
        // The exit value must be 0 for an intact recording and nonzero for both a damaged and a
        // failed one.
        EXPECT_EQ(j.at("exit_value").get<int>() == 0, t.result == "intact");
        EXPECT_NE(j.at("receiver").get<std::string>().find("Tolvane-demod-decode"),
                  std::string::npos);
        const std::string dir = out + "/files/" + path;
        // A folder is required even for a recording with no transmission.
        ASSERT_TRUE(fs::is_directory(dir));
        std::set<std::string> listed;
        for (const auto& f : j.at("files")) {
            const std::string name = f.at("name");
            listed.insert(name);
            const std::string got = tvtest::read_file(dir + "/" + name);
            EXPECT_EQ(f.at("size").get<int64_t>(), static_cast<int64_t>(got.size())) << name;
            EXPECT_EQ(f.at("sha256").get<std::string>(), sha256_hex(got)) << name;
            if (!t.files.count(name)) {
                EXPECT_TRUE(f.at("intact").is_null()) << name << " is no recovered file";
                continue;
            }
            const std::string& sent = t.files.at(name);
            // Equal length is made a condition here because the comparison below indexes both
            // strings with the same i.
            ASSERT_EQ(got.size(), sent.size()) << name;
            if (t.result == "intact") {
                EXPECT_TRUE(f.at("intact").get<bool>()) << name;
                EXPECT_TRUE(f.at("damaged_ranges").empty()) << name;
                EXPECT_EQ(got, sent) << name;
            } else {
                // Damage is said where it is, and every byte outside it is what was sent.
                EXPECT_FALSE(f.at("intact").get<bool>()) << name;
                ASSERT_FALSE(f.at("damaged_ranges").empty()) << name;
                // Ranges include both ends: first 3 and last 5 mark bytes 3, 4 and 5. The checked
                // at() throws if a range runs past the end of the file.
                std::vector<bool> bad(got.size(), false);
                for (const auto& r : f.at("damaged_ranges"))
                    for (int64_t i = r.at("first"); i <= r.at("last").get<int64_t>(); ++i)
                        bad.at(static_cast<size_t>(i)) = true;
                // A byte inside a damaged range may still be right by chance, so one difference
                // there is enough. Outside the ranges none is allowed, since a reader of the
                // manifest relies on those bytes.
                size_t differing_outside = 0, differing_inside = 0;
                for (size_t i = 0; i < got.size(); ++i)
                    if (got[i] != sent[i]) ++(bad[i] ? differing_inside : differing_outside);
                EXPECT_EQ(differing_outside, 0u) << name;
                EXPECT_GT(differing_inside, 0u) << name;
            }
        }
        // The loop above checks what the line lists; this one catches a sent file that the line
        // leaves out.
        for (const auto& [name, bytes] : t.files) EXPECT_TRUE(listed.count(name)) << name;
        // Nothing on disk that the line does not list.
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_TRUE(listed.count(e.path().filename().string())) << e.path();
    }
    // A recording without a line reads as 0 here, because the map creates the missing entry, and
    // one listed twice reads as 2. Both fail.
    for (const auto& [path, t] : fx.truth) EXPECT_EQ(seen[path], 1) << path;
}

bool tmp_is_empty(const std::string& out) {
    if (!fs::exists(out + "/tmp")) return true;
    // Empty directories may stay behind; any other entry counts as unfinished work.
    for (const auto& d : fs::recursive_directory_iterator(out + "/tmp"))
        if (!d.is_directory()) return false;
    return true;
}

TEST(Archive, ManifestAndFilesMatchWhatWasSent) {
    tvtest::TempDir td;
    // Without copies the fixture has six recordings: four with transmissions, adding up to 1 + 2 +
    // 1 + 1 = 5, and two without any.
    Fixture fx(td.path(), 0);
    const auto before = tree_hashes(fx.folder);
    const std::string out = td.file("out");
    auto args = fx.sources();
    args.insert(args.begin(), {"--out", out, "--jobs", "3"});
    const auto r = run_archive(args, td.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The expected text ends with the program's own output from "audio: " on, so this pins the
    // first two lines exactly and leaves the rest free. If "audio: " is absent, substr throws and
    // the test fails.
    EXPECT_EQ(r.out, "recordings: 6 decoded, 0 already in the manifest, 0 unreadable, 2 with no "
                     "transmission\ntransmissions: 5 (intact 4, damaged 1, failed 0)\n" +
                         r.out.substr(r.out.find("audio: ")));
    EXPECT_NE(r.out.find("audio: 0.01"), std::string::npos) << r.out;
    check_against_truth(fx, out, lines_of(out + "/manifest/0-of-1.jsonl"));
    EXPECT_EQ(tree_hashes(fx.folder), before) << "the recordings were changed";
    EXPECT_TRUE(tmp_is_empty(out));

    const auto m = run_archive({"--merge", out}, td.path());
    ASSERT_EQ(m.exit_code, 0) << m.err;
    EXPECT_EQ(m.out.substr(0, m.out.find("audio: ")),
              "recordings: 6, 2 with no transmission\n"
              "transmissions: 5 (intact 4, damaged 1, failed 0)\n");
    const auto merged = lines_of(out + "/manifest.jsonl");
    check_against_truth(fx, out, merged);
    // Strictly rising paths prove the order of the merged manifest and also that no path occurs
    // twice.
    for (size_t i = 1; i < merged.size(); ++i)
        EXPECT_LT(merged[i - 1].at("path").get<std::string>(),
                  merged[i].at("path").get<std::string>());
}

TEST(Archive, ProgressLineOnlyWhenAskedOrOnATerminal) {
    tvtest::TempDir td;
    Fixture fx(td.path(), 0);
    auto args = fx.sources();
    // The later lines replace args[1] and args[2] by position, so the folder and the progress
    // option have to stay directly after "--out".
    args.insert(args.begin(), {"--out", td.file("shown"), "--progress"});
    const auto shown = run_archive(args, td.path());
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    // The last state drawn (with the percent of the audio done), then the line cleared.
    EXPECT_NE(shown.err.find("\r6/6 recordings, 0.01 of 0.01 audio hours, 0m00s left 100%\x1b[K"),
              std::string::npos)
        << shown.err;
    // The sequence is four bytes: carriage return, escape, "[" and "K".
    EXPECT_EQ(shown.err.substr(shown.err.size() - 4), "\r\x1b[K");
    args[1] = td.file("quiet");
    args[2] = "--no-progress";
    const auto quiet = run_archive(args, td.path());
    ASSERT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.err, "");
    // Only the counts before "audio: " are compared, and they must not depend on whether progress
    // is drawn.
    EXPECT_EQ(quiet.out.substr(0, quiet.out.find("audio: ")),
              shown.out.substr(0, shown.out.find("audio: ")));
}

TEST(Archive, SecondRunSkipsWhatIsDoneAndRedoesAChangedRecording) {
    tvtest::TempDir td;
    Fixture fx(td.path(), 0);
    const std::string out = td.file("out");
    auto args = fx.sources();
    args.insert(args.begin(), {"--out", out});
    ASSERT_EQ(run_archive(args, td.path()).exit_code, 0);
    const auto first = tvtest::read_file(out + "/manifest/0-of-1.jsonl");

    auto again = run_archive(args, td.path());
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out.substr(0, again.out.find('\n')),
              "recordings: 0 decoded, 6 already in the manifest, 0 unreadable, 0 with no "
              "transmission");
    // Byte for byte the same: a run with nothing to do appends no line and rewrites none.
    EXPECT_EQ(tvtest::read_file(out + "/manifest/0-of-1.jsonl"), first);

    // The same bytes with another time, then the junk replaced by a transmission: both redone.
    const std::string one = fx.folder + "/night1/one.wav";
    // Moving the time back one hour leaves size and hash alone, yet the recording is expected to
    // be decoded again. So a skip depends on the file's time as well.
    fs::last_write_time(one, fs::last_write_time(one) - std::chrono::hours(1));
    ASSERT_TRUE(tvtest::write_file(fx.folder + "/junk.wav", tvtest::read_file(one)));
    again = run_archive(args, td.path());
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out.substr(0, again.out.find('\n')),
              "recordings: 2 decoded, 4 already in the manifest, 0 unreadable, 0 with no "
              "transmission");
    // junk.wav now holds the bytes of one.wav, so the same recovered file and result are expected
    // of it.
    fx.truth["junk.wav"] = fx.truth["night1/one.wav"];
    // The merged manifest must hold exactly one line for each redone recording, and
    // check_against_truth compares its hash with the bytes now on disk, so an outdated line for
    // junk.wav fails.
    ASSERT_EQ(run_archive({"--merge", out}, td.path()).exit_code, 0);
    check_against_truth(fx, out, lines_of(out + "/manifest.jsonl"));
}

TEST(Archive, ShardsThenMergeEqualOneRun) {
    tvtest::TempDir td;
    Fixture fx(td.path(), 3);
    const std::string whole = td.file("whole"), parts = td.file("parts");
    auto args = fx.sources();
    args.insert(args.begin(), {"--out", whole});
    ASSERT_EQ(run_archive(args, td.path()).exit_code, 0);
    ASSERT_EQ(run_archive({"--merge", whole}, td.path()).exit_code, 0);
    std::map<std::string, int> shard_count;
    // The three shards run one after another into the same folder, each with its own manifest
    // file.
    for (int i = 0; i < 3; ++i) {
        auto a = fx.sources();
        a.insert(a.begin(), {"--out", parts, "--shard", std::to_string(i) + "/3", "--jobs", "2"});
        const auto r = run_archive(a, td.path());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        for (const auto& j : lines_of(parts + "/manifest/" + std::to_string(i) + "-of-3.jsonl")) {
            EXPECT_EQ(tolvane::archive::shard_of(j.at("path"), 3), i) << j.at("path");
            ++shard_count[j.at("path")];
        }
    }
    // Every line was found in the shard that shard_of names, which is a single one for each path.
    // An equal number of distinct paths then means the shards together cover the whole fixture.
    EXPECT_EQ(shard_count.size(), fx.truth.size());
    ASSERT_EQ(run_archive({"--merge", parts}, td.path()).exit_code, 0);
    const auto a = lines_of(whole + "/manifest.jsonl"), b = lines_of(parts + "/manifest.jsonl");
    check_against_truth(fx, parts, b);
    // The merge sorts by path, so after this check the two manifests can be compared line by line
    // by index.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].at("path"), b[i].at("path"));
        EXPECT_EQ(a[i].at("files"), b[i].at("files")) << a[i].at("path");
        EXPECT_EQ(a[i].at("transmissions"), b[i].at("transmissions")) << a[i].at("path");
    }
}

// Starts the archive program (with `ignored` ignored, when given); returns its process id.
pid_t spawn(const std::vector<std::string>& args, int ignored = 0) {
    std::vector<std::string> argv = {TOLVANE_ARCHIVE_BIN, "--no-progress"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The caller must collect the child with waitpid. The argument strings are built before the
    // fork and stay alive in the child, which the raw pointers passed to execv depend on.
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> p;
        for (auto& s : argv) p.push_back(s.data());
        p.push_back(nullptr);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // An ignored signal stays ignored across execv, whereas a handler would be reset, so this
        // is what the archive program sees at its start.
        if (ignored != 0) ::signal(ignored, SIG_IGN);
        ::execv(p[0], p.data());
        ::_exit(127);
    }
    return pid;
}

TEST(Archive, KilledAtRandomMomentsThenResumedCompletesTheArchive) {
    tvtest::TempDir td;
    // 60 copies and the six fixed recordings make 66, enough work for twenty interrupted runs that
    // add a few lines each.
    Fixture fx(td.path(), 60);
    const std::string out = td.file("out");
    auto args = fx.sources();
    args.insert(args.begin(), {"--out", out, "--jobs", "2", "--threads", "1"});
    // How long a whole run and a run with nothing left to do take here: the spans the kills are
    // drawn from.
    double whole = 0, idle = 0;
    {
        // The timing runs write into a folder of their own, so the archive under test still starts
        // empty.
        tvtest::TempDir probe;
        auto a = fx.sources();
        a.insert(a.begin(), {"--out", probe.file("out"), "--jobs", "2", "--threads", "1"});
        // The first pass decodes everything and gives whole; the second uses the same folder,
        // finds every recording done and gives idle.
        for (double* t : {&whole, &idle}) {
            const auto t0 = std::chrono::steady_clock::now();
            ASSERT_EQ(run_archive(a, td.path()).exit_code, 0);
            *t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
    }
    std::mt19937 rng(20270104);
    int killed = 0;
    size_t lines_before = 0;
    std::set<size_t> progress;
    for (int round = 0; round < 20; ++round) {
        const pid_t pid = spawn(args);
        ASSERT_GT(pid, 0);
        // Every fifth round is stopped at a random moment of its start (finding and hashing the
        // recordings); the others once one to three more recordings are listed, and a random part
        // of a decode later, so that most are stopped in the middle of a decode or of putting a
        // folder in place. Waiting for lines rather than for a time keeps the rounds moving on
        // through the archive however loaded the machine is.
        const double per = 2 * (whole - idle) / static_cast<double>(fx.truth.size());
        // Set when WNOHANG has already collected the child. A second waitpid would then fail, and
        // a kill could reach an unrelated process that had been given the same id.
        bool exited = false;
        int st = 0;
        if (round % 5 == 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(
                std::uniform_real_distribution<double>(0.0, idle)(rng)));
        } else {
            const size_t target = lines_before + std::uniform_int_distribution<size_t>(1, 3)(rng);
            // A run that completes the archive before the target is reached ends by itself, so the
            // loop also watches for its exit; without that it would wait forever.
            while (all_shard_lines(out).size() < target) {
                if (::waitpid(pid, &st, WNOHANG) == pid) {
                    exited = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            std::this_thread::sleep_for(std::chrono::duration<double>(
                std::uniform_real_distribution<double>(0.0, per)(rng)));
        }
        if (!exited) {
            ::kill(pid, SIGKILL);
            // The child must be gone before its manifest is read and before the next round starts
            // a run on the same shard.
            ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        }
        // Adds 1 only if SIGKILL really ended the run. A run that finished just before the signal
        // has an exit status instead and does not count.
        killed += WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
        const size_t lines_now = all_shard_lines(out).size();
        if (lines_now > lines_before) progress.insert(lines_now);
        lines_before = lines_now;
        // After every kill: each line's folder is whole, as the line says.
        for (const auto& j : all_shard_lines(out)) {
            const std::string dir = out + "/files/" + j.at("path").get<std::string>();
            for (const auto& f : j.at("files"))
                EXPECT_EQ(
                    sha256_hex(tvtest::read_file(dir + "/" + f.at("name").get<std::string>())),
                    f.at("sha256").get<std::string>())
                    << "round " << round << ": " << dir;
        }
    }
    // Most runs were stopped in the middle, at several stages of the archive.
    EXPECT_GE(killed, 15);
    EXPECT_GE(progress.size(), 3u);
    const auto r = run_archive(args, td.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The killed runs can leave partial files behind; the run that completes the archive has to
    // clear them too.
    EXPECT_TRUE(tmp_is_empty(out));
    // The shard lines are checked before any merge, so a recording that an interrupted run and a
    // later one both listed would be caught here.
    check_against_truth(fx, out, all_shard_lines(out));
    ASSERT_EQ(run_archive({"--merge", out}, td.path()).exit_code, 0);
    check_against_truth(fx, out, lines_of(out + "/manifest.jsonl"));
}

// Runs the archive program with writes limited to `limit` bytes a file (SIGXFSZ ignored, so that
// a write past it fails as on a full disk); its standard error goes to `err`. Returns the exit
// value.
int run_with_file_limit(const std::vector<std::string>& args, rlim_t limit,
                        const std::string& err) {
    std::vector<std::string> argv = {TOLVANE_ARCHIVE_BIN, "--no-progress"};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> p;
        for (auto& s : argv) p.push_back(s.data());
        p.push_back(nullptr);
        const int null = ::open("/dev/null", O_WRONLY);
        // The error file is opened before the limit is set, but the limit covers every file the
        // process writes, this one included: messages past 600 bytes in the test below would be
        // lost.
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(null, 1);
        ::dup2(e, 2);
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        ::execv(p[0], p.data());
        ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    // A run ended by a signal gives -1, which no exit status can equal.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(Archive, AFileNotWrittenWholeLeavesTheRecordingToTheNextRun) {
    tvtest::TempDir td;
    const std::string body = random_bytes(2000, 7);
    put(td.file("rec/one.wav"), transmit(td.path(), "big.bin", body, 0));
    const std::string out = td.file("out");
    // The archive folder is made before the limit: 600 bytes a file hold neither the recovered
    // file nor its line.
    ASSERT_EQ(run_archive({"--out", out, td.file("none.wav")}, td.path()).exit_code, 1);
    // The 2000-byte body is more than three times the limit, so the write of big.bin breaks off
    // partway.
    const int rc = run_with_file_limit({"--out", out, td.file("rec")}, 600, td.file("err"));
    EXPECT_EQ(rc, 1);
    const std::string err = tvtest::read_file(td.file("err"));
    EXPECT_NE(err.find("one.wav: its files could not be written (file big.bin is incomplete: "),
              std::string::npos)
        << err;
    // Without a line the next run takes the recording as not done, which is what lets it succeed
    // below. A line or a folder left here would stand for an incomplete file.
    EXPECT_TRUE(all_shard_lines(out).empty());
    EXPECT_FALSE(fs::exists(out + "/files/one.wav"));
    EXPECT_TRUE(tmp_is_empty(out));

    const auto r = run_archive({"--out", out, td.file("rec")}, td.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto lines = all_shard_lines(out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("result"), "intact");
    EXPECT_EQ(tvtest::read_file(out + "/files/one.wav/big.bin"), body);
}

TEST(Archive, ALineCutShortByAStoppedRunStaysApartFromTheNext) {
    tvtest::TempDir td;
    const std::string body = random_bytes(300, 8);
    put(td.file("rec/one.wav"), transmit(td.path(), "cut.bin", body, 1));
    const std::string out = td.file("out");
    // The object is not closed and no newline follows, as when a run stops in the middle of
    // writing its line.
    const std::string cut = R"({"path":"one.wav","recording":"x","size":12,"files":[{"name":"a"})";
    put(out + "/manifest/0-of-1.jsonl", cut);
    const auto r = run_archive({"--out", out, td.file("rec")}, td.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string text = tvtest::read_file(out + "/manifest/0-of-1.jsonl");
    // The run has to end the torn line before adding its own. Written straight after the torn
    // text, the new line would be part of the same unreadable line, and the recording would be
    // lost from the manifest.
    ASSERT_EQ(text.substr(0, cut.size() + 1), cut + "\n");
    const auto lines = lines_of(out + "/manifest/0-of-1.jsonl");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("path"), "one.wav");
    EXPECT_EQ(lines[0].at("result"), "intact");
    // The next run finds the line and skips the recording.
    const auto again = run_archive({"--out", out, td.file("rec")}, td.path());
    EXPECT_EQ(again.out.substr(0, again.out.find('\n')),
              "recordings: 0 decoded, 1 already in the manifest, 0 unreadable, 0 with no "
              "transmission");
}

TEST(Archive, PathsThatAreNotUtf8AndLinksThatLeadNowhere) {
    tvtest::TempDir td;
    const std::string body = random_bytes(200, 9);
    const std::string wav = transmit(td.path(), "u.bin", body, 1);
    // JSON strings must be UTF-8. Neither 0xFF nor 0xFE can occur in it, and 0xC3 needs a
    // continuation byte after it, so each of these bytes is expected as "_" in the path.
    put(td.file("rec/\xff\xfe.wav"), wav);
    put(td.file("rec/x\xc3/y.wav"), wav);
    // Enough recordings around the links that some come after them in the folder's order.
    for (int i = 0; i < 6; ++i) put(td.file("rec/z" + std::to_string(i) + ".wav"), "junk");
    // This link points to itself and the next one to a missing file. Both have an audio name, so
    // the search still lists them, and the failure appears only when the run tries to read them.
    fs::create_symlink("loop.wav", td.file("rec/loop.wav"));
    fs::create_symlink("nowhere.wav", td.file("rec/gone.wav"));
    fs::create_directories(td.file("rec/sub"));
    // The link leads back to the folder being searched. No path below sub/back is expected, so
    // links to folders are not followed; following this one would go round without end.
    fs::create_symlink("..", td.file("rec/sub/back"));
    std::vector<std::string> errors;
    const auto found = tolvane::archive::find_recordings({td.file("rec")}, errors);
    std::vector<std::string> rels;
    for (const auto& e : found) rels.push_back(e.rel);
    EXPECT_EQ(rels,
              (std::vector<std::string>{"__.wav", "gone.wav", "loop.wav", "x_/y.wav", "z0.wav",
                                        "z1.wav", "z2.wav", "z3.wav", "z4.wav", "z5.wav"}));
    EXPECT_TRUE(errors.empty()) << errors[0];

    const std::string out = td.file("out");
    const auto r = run_archive({"--out", out, td.file("rec")}, td.path());
    // The two unreadable links turn the exit value to 1 but do not stop the run: the other eight
    // recordings still get their lines.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("rec/loop.wav: cannot read it"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("rec/gone.wav: cannot read it"), std::string::npos) << r.err;
    std::set<std::string> paths;
    for (const auto& j : all_shard_lines(out)) paths.insert(j.at("path"));
    EXPECT_EQ(paths, (std::set<std::string>{"__.wav", "x_/y.wav", "z0.wav", "z1.wav", "z2.wav",
                                            "z3.wav", "z4.wav", "z5.wav"}));
    // The line's path names the recording's folder.
    EXPECT_EQ(tvtest::read_file(out + "/files/__.wav/u.bin"), body);
    EXPECT_EQ(tvtest::read_file(out + "/files/x_/y.wav/u.bin"), body);
}

TEST(Archive, ASignalStopsTheRunAndLeavesNothingInProgress) {
    tvtest::TempDir td;
    Fixture fx(td.path(), 30);
    const std::string out = td.file("out");
    auto args = fx.sources();
    args.insert(args.begin(), {"--out", out, "--jobs", "2", "--threads", "1"});
    // SIGTERM and SIGINT stop a run; a SIGHUP that the run was started with ignored (nohup)
    // does not, and that run completes the archive.
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        // Each signal goes to a run on the same archive, so the wait is for one line more than the
        // earlier runs left.
        const size_t before = all_shard_lines(out).size();
        const pid_t pid = spawn(args, sig == SIGHUP ? SIGHUP : 0);
        ASSERT_GT(pid, 0);
        int st = 0;
        bool exited = false;
        // Once a line more is written, decodes are in progress.
        while (all_shard_lines(out).size() <= before) {
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                exited = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // By this point an ended run has been collected, so the test must stop here and not signal
        // a process id that may no longer be its own.
        ASSERT_FALSE(exited) << "the run ended before the signal";
        ::kill(pid, sig);
        ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        // The program has to end by its own exit after cleaning up, not be ended by the signal:
        // 128 + 15 = 143 for SIGTERM and 128 + 2 = 130 for SIGINT.
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), sig == SIGHUP ? 0 : 128 + sig);
        EXPECT_TRUE(tmp_is_empty(out)) << "signal " << sig;
        for (const auto& j : all_shard_lines(out)) {
            const std::string dir = out + "/files/" + j.at("path").get<std::string>();
            for (const auto& f : j.at("files"))
                EXPECT_EQ(
                    sha256_hex(tvtest::read_file(dir + "/" + f.at("name").get<std::string>())),
                    f.at("sha256").get<std::string>());
        }
    }
    // SIGHUP comes last and its run goes on to the end, so the archive is complete here and each
    // recording must have exactly one line over all three runs.
    check_against_truth(fx, out, all_shard_lines(out));
}

TEST(Archive, WhatTheArchiveHoldsIsNeitherDecodedNorReplaced) {
    tvtest::TempDir td;
    // A recovered file with an audio name, and the archive folder inside the source folder.
    const std::string body = random_bytes(400, 5);
    put(td.file("rec/sends-a-wav.wav"), transmit(td.path(), "inner.wav", body, 0));
    // After the first run the source folder also contains out/files/sends-a-wav.wav/inner.wav. A
    // search that entered the archive would decode it as a new recording, and the second run's
    // count would no longer be one.
    const std::string out = td.file("rec/out");
    auto r = run_archive({"--out", out, td.file("rec")}, td.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(tvtest::read_file(out + "/files/sends-a-wav.wav/inner.wav"), body);
    r = run_archive({"--out", out, td.file("rec")}, td.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "recordings: 0 decoded, 1 already in the manifest, 0 unreadable, 0 with no "
              "transmission");

    // A folder named like a recording, holding another: the one inside is left out, and the
    // first one's folder in the archive is not put over the second's.
    put(td.file("a/x.wav/in.wav"), "junk inside");
    put(td.file("b/x.wav"), "junk");
    std::vector<std::string> errors;
    const auto found =
        tolvane::archive::find_recordings({td.file("a"), td.file("b/x.wav")}, errors);
    // Inside their sources the two files are x.wav/in.wav and x.wav, so the first would need
    // files/x.wav as a parent folder while the second uses it as its own. One of them has to give
    // way.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].rel, "x.wav");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("a/x.wav/in.wav: left out, its path in the archive (x.wav/in.wav) "
                             "lies in the folder of the recording x.wav"),
              std::string::npos)
        << errors[0];
}

// The first eight bytes are taken as one big-endian number, modulo the shard count. The hash of
// "a" starts with ca978112ca1bbdca, which leaves 0 modulo 50 and 4 modulo 7. Changing this rule
// would move recordings between shards, so runs of an archive already begun would no longer agree
// on who does what.
TEST(Archive, ShardOfIsTheFirstEightBytesOfTheSha256) {
    // Values from an independent SHA-256 of the paths.
    struct Case {
        const char* path;
        int n, shard;
    } cases[] = {{"night1/one.wav", 3, 1},
                 {"night1/one.wav", 50, 39},
                 {"night1/one.wav", 7, 2},
                 {"a", 50, 0},
                 {"a", 7, 4},
                 {"x/y/z.flac", 50, 33},
                 {"x/y/z.flac", 1, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(tolvane::archive::shard_of(c.path, c.n), c.shard) << c.path << " of " << c.n;
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Archive, SourcesAndTheirRelativePaths) {
    tvtest::TempDir td;
    // The extension is matched whatever its case, so b.WAV is taken, and its path keeps the
    // original spelling.
    put(td.file("d/x/b.WAV"), "1");
    put(td.file("d/a.flac"), "2");
    put(td.file("d/skip.txt"), "3");
    put(td.file("d/x/skip.jpg"), "4");
    put(td.file("solo.wav"), "5");
    put(td.file("d2/solo.wav"), "6");
    // The remark and the empty line are skipped. "rel/../../up.wav" reduces to "../up.wav", and
    // the leading ".." is dropped so that the path cannot leave the archive folder; the file
    // itself is still opened as written.
    put(td.file("list.txt"), td.file("d/a.flac") + "\n# a remark\n\nrel/../../up.wav\n");
    std::vector<std::string> errors;
    const auto found = tolvane::archive::find_recordings(
        {td.file("d"), td.file("solo.wav"), td.file("d2"), td.file("list.txt"), td.file("none")},
        errors);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : found) got.emplace_back(e.rel, e.file);
    // d/a.flac is reached twice, through its folder and through the list. The two paths in the
    // archive differ, so both entries stay.
    const std::string listed_a = fs::path(td.file("d/a.flac")).relative_path().string();
    std::vector<std::pair<std::string, std::string>> want = {{"a.flac", td.file("d/a.flac")},
                                                             {"solo.wav", td.file("solo.wav")},
                                                             {"up.wav", "rel/../../up.wav"},
                                                             {"x/b.WAV", td.file("d/x/b.WAV")},
                                                             {listed_a, td.file("d/a.flac")}};
    // The expected entries contain a temporary path whose place in the order is not known
    // beforehand, so they are sorted here to match the sorted result of the search.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // The second solo.wav and the missing source are told.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("none: no such file or folder"), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("d2/solo.wav: left out"), std::string::npos) << errors[1];
}

TEST(Archive, RefusesWrongUsageAndASecondRunOfTheSameShard) {
    tvtest::TempDir td;
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {{{"x.wav"}, "--out DIR is needed"},
                 {{"--out", td.file("o")}, "no SOURCE given"},
                 {{"--out", td.file("o"), "--shard", "3/3", "x.wav"}, "--shard needs I/N"},
                 {{"--out", td.file("o"), "--shard", "1", "x.wav"}, "--shard needs I/N"},
                 {{"--out", td.file("o"), "--jobs", "0", "x.wav"}, "--jobs needs a number"},
                 {{"--merge", td.file("o"), "x.wav"}, "--merge takes only"},
                 {{"--frobnicate"}, "unknown option --frobnicate"}};
    // Wrong usage gives exit value 2, apart from 3 for an archive that cannot be worked on. Shards
    // count from 0, so 3/3 is out of range.
    for (const auto& c : cases) {
        const auto r = run_archive(c.args, td.path());
        EXPECT_EQ(r.exit_code, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // The refused commands name this folder, so its absence shows that the arguments are checked
    // before anything is created.
    EXPECT_FALSE(fs::exists(td.file("o")));
    const auto m = run_archive({"--merge", td.file("o")}, td.path());
    EXPECT_EQ(m.exit_code, 3);
    EXPECT_NE(m.err.find("no manifest lines"), std::string::npos) << m.err;

    // A shard that another run holds is refused, and that run's files are left alone.
    put(td.file("rec/x.wav"), "junk");
    fs::create_directories(td.file("o/manifest"));
    put(td.file("o/tmp/1-of-2/0/part"), "in progress");
    const int lock = ::open(td.file("o/manifest/1-of-2.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(lock, 0);
    // flock belongs to the open file, not to a process, so this lock, held by the test itself,
    // conflicts with the one the program tries to take.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const auto held =
        run_archive({"--out", td.file("o"), "--shard", "1/2", td.file("rec")}, td.path());
    EXPECT_EQ(held.exit_code, 3);
    EXPECT_NE(held.err.find("another run is working on shard 1-of-2"), std::string::npos)
        << held.err;
    // The lock has to be taken before the shard's temporary folder is cleared; in the other order
    // a refused run would delete the work of the one in progress.
    EXPECT_EQ(tvtest::read_file(td.file("o/tmp/1-of-2/0/part")), "in progress");
    ::close(lock);
    const auto freed =
        run_archive({"--out", td.file("o"), "--shard", "1/2", td.file("rec")}, td.path());
    EXPECT_EQ(freed.exit_code, 0) << freed.err;
    // Once the lock is free, what is left in the shard's temporary folder belongs to no running
    // program, and the new run removes it.
    EXPECT_FALSE(fs::exists(td.file("o/tmp/1-of-2/0/part")));
}

} // namespace

#endif
