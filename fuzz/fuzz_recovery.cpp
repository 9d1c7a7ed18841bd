// File recovery on arbitrary blocks of data symbols: the header block's name, lengths and markers,
// body blocks with any symbol values, each block flagged good or bad, then the summary. Writes into
// a private output directory and checks that every file written lies there and nowhere else.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blocks/blocks.h"
#include "blocks/blocks_internal.h"
#include "fuzz/fuzz_input.h"
#include "output/output_dir.h"
#include "output/sink.h"

namespace {

using fuzzin::Reader;

std::string g_root; // private directory; holds only the output directory "w"
std::string g_work; // g_root + "/w", the output directory of every run

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "recovery check failed: %s\n", what);
        std::abort();
    }
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> v;
    DIR* d = ::opendir(dir.c_str());
    check(d != nullptr, "cannot list a directory");
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") v.push_back(n);
    }
    ::closedir(d);
    return v;
}

bool is_block_file(const std::string& name, const std::string& base) {
    if (name.size() < base.size() + 3 || name.compare(0, base.size(), base) != 0) return false;
    for (size_t i = base.size(); i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

const std::string kRecording = "RECORDING";

// Path of `name` in the output directory.
std::string in_work(const std::string& name) {
    return g_work + "/" + name;
}

bool tvfuzz_write(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

std::string tvfuzz_read(const std::string& path) {
    std::string s;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_work = fuzzin::private_path("tolvane-fuzz-recovery", "w");
    g_root = g_work.substr(0, g_work.rfind('/'));
    check(::mkdir(g_work.c_str(), 0700) == 0, "mkdir");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvane;
    Reader r{data, size};
    const uint8_t ctl = r.take<uint8_t>();
    const int32_t nblk = 1 + r.take<uint8_t>() % 12;
    const OutputDir dir(g_work);
    check(dir.valid(), "open the output directory");
    // The summary lines and the messages are kept out of the fuzzer's log.
    StringSink report;
    StringSink messages;
    Reporter rep(report, messages);
    BlockRun run(rep, dir);

    // Things in the way, chosen by ctl: links to a file beside the output directory under the
    // names the seeds use, and a stand-in for the recording that must never be written.
    const std::string victim = g_root + "/victim";
    std::vector<std::string> planted;
    auto plant_link = [&](const std::string& name) {
        check(::symlink(victim.c_str(), in_work(name).c_str()) == 0, "symlink");
        planted.push_back(name);
    };
    const bool fake_input = (ctl & 0x10) != 0;
    if (fake_input) {
        check(tvfuzz_write(in_work("notes.txt"), kRecording), "recording stand-in");
        planted.push_back("notes.txt");
    } else if (ctl & 0x02) {
        plant_link("notes.txt");
    }
    if (ctl & 0x04) plant_link(kDefaultOutName);
    if (ctl & 0x08) {
        plant_link("notes.txt000");
        plant_link("notes.txt001");
    }

    Recovery rc;
    if (fake_input) {
        std::FILE* f = std::fopen(in_work("notes.txt").c_str(), "rb");
        check(f != nullptr, "open recording stand-in");
        rc.input = file_id_of(f);
        std::fclose(f);
    }
    int32_t last_b = -1;
    for (int32_t b = 0; b < nblk && (b == 0 || r.n > 0); ++b) {
        const uint8_t fl = r.take<uint8_t>();
        run.block_flag = (fl & 1) ? '-' : '+';
        const int ndata = r.take<uint8_t>() % 2 ? 92 : r.take<uint16_t>() % 307;
        std::vector<uint16_t> syms(static_cast<size_t>(ndata));
        for (uint16_t& s : syms) {
            const uint16_t v = r.take<uint16_t>();
            // Mostly bytes and the three markers (256..258); raw values when ctl's low bit is set.
            s = (ctl & 1) ? v : static_cast<uint16_t>(v % 260u);
        }
        const int rr = recover_block(run, rc, syms.data(), ndata, b, nblk);
        check(rr >= -1 && rr <= 1, "recover_block result");
        if (rr < 0) break;
        last_b = b;
        if (rr == 1) break;
    }
    summarise_recovery(run, rc, nblk, last_b);
    check(rc.out.fd < 0, "output left open");

    // Names stay plain names in the output directory.
    check(!rc.out_name.empty() && rc.out_name.find('/') == std::string::npos &&
              rc.out_name[0] != '.',
          "output name");
    if (fake_input) check(tvfuzz_read(in_work("notes.txt")) == kRecording, "recording overwritten");
    for (const std::string& n : entries(g_work)) {
        struct stat st {};
        check(::lstat(in_work(n).c_str(), &st) == 0, "lstat");
        bool was_planted = false;
        for (const std::string& p : planted) was_planted |= p == n;
        if (was_planted) {
            check(::unlink(in_work(n).c_str()) == 0, "unlink");
            continue;
        }
        check(S_ISREG(st.st_mode), "non-regular entry written");
        check(n == rc.out_name || n == kDefaultOutName || is_block_file(n, rc.blk_name),
              "unexpected file written");
        check(::unlink(in_work(n).c_str()) == 0, "unlink");
    }
    const std::vector<std::string> top = entries(g_root);
    check(top.size() == 1 && top[0] == "w", "file written outside the output directory");
    return 0;
}
