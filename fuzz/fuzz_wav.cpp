// The sound-file reader of the transmitter and the channel simulator (libsndfile, and the fix-up
// of a WAV data chunk of length 0) on arbitrary file contents.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "transmit/sound_file.h"

namespace {

using fuzzin::check;

// Set once at start-up; every run then rewrites the same file.
std::string g_path;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_path = fuzzin::private_path("tolvane-fuzz-wav", "in.wav");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = ::open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    check(fd >= 0);
    size_t done = 0;
    while (done < size) {
        const ssize_t w = ::write(fd, data + done, size - done);
        check(w > 0);
        done += static_cast<size_t>(w);
    }
    check(::close(fd) == 0);

    std::vector<int16_t> samples;
    uint32_t rate = 0;
    std::string error;
    const bool ok = tolvane::read_sound_file(g_path, samples, rate, error);
    if (ok) {
        // A compressed format may hold many samples in few bytes: only the rate is certain.
        check(rate > 0);
    } else {
        check(!error.empty() && error.find('\n') == std::string::npos);
    }
    return 0;
}
