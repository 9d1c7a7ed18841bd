// The whole receiver in-process: arbitrary bytes as the samples of a recording (16-bit
// little-endian) through the library's entry point, decoding into a private directory. Checks
// that the run ends with an exit value of the documented range, that everything it leaves there
// is a regular file and that nothing else appears beside the directory; the directory is emptied
// after every run.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/decoder.h"
#include "fuzz/fuzz_input.h"

namespace {

struct Workspace {
    std::string parent; // private directory holding only `dir`
    std::string dir;    // the decode's output directory
    Workspace() {
        const std::string p = fuzzin::private_path("tolvane-fuzz-decode", "out");
        parent = p.substr(0, p.rfind('/'));
        dir = p;
        fuzzin::check(::mkdir(dir.c_str(), 0700) == 0);
    }
};

std::vector<std::string> entries(const std::string& path) {
    std::vector<std::string> v;
    DIR* d = ::opendir(path.c_str());
    fuzzin::check(d != nullptr);
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") v.push_back(n);
    }
    ::closedir(d);
    return v;
}

// One thread: the result is the same for every count, and threads sharing the fuzzer's coverage
// counters make a run a hundred times slower.
tolvane::DecodeOptions options() {
    tolvane::DecodeOptions o;
    o.threads = 1;
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Workspace ws;
    std::vector<int16_t> x(size / 2);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<int16_t>(static_cast<uint16_t>(data[2 * i] | (data[2 * i + 1] << 8)));

    const tolvane::OutputDir out(ws.dir);
    fuzzin::check(out.valid());
    const tolvane::DecodeOutcome o = tolvane::decode_samples(
        x.data(), static_cast<int64_t>(x.size()), "fuzz.wav", options(), out);
    // Bad blocks 0..222 on a recovered file, minus the status code otherwise.
    fuzzin::check(o.status >= 0 && o.status <= 32 && o.nbad >= 0);
    fuzzin::check(o.exit_value == (o.status != 0 ? -o.status : std::min(o.nbad, 222)));
    fuzzin::check(!o.report.empty());

    const auto beside = entries(ws.parent);
    fuzzin::check(beside.size() == 1 && beside[0] == "out");
    for (const std::string& name : entries(ws.dir)) {
        struct stat st {};
        const std::string path = ws.dir + "/" + name;
        fuzzin::check(::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode));
        fuzzin::check(::unlink(path.c_str()) == 0);
    }
    if (o.exit_value >= 0) fuzzin::check(!o.recovered.empty());
    return 0;
}
