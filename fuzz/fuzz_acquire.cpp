// Leader and trailer acquisition on a short arbitrary recording: the input bytes are the 16-bit
// samples after a 44-byte header. The run state is set up as the receiver's start-up does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "acquisition/lead_trail.h"
#include "coding/decode2.h"
#include "driver/run_state.h"
#include "driver/status.h"
#include "fuzz/fuzz_input.h"
#include "spectral/spectra.h"

namespace {

using fuzzin::check;

std::string g_path;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_path = fuzzin::private_path("/tmp/tolvane-fuzz-acquire", "rec.wav");
    // The stage prints its tables to stdout.
    check(std::freopen("/dev/null", "w", stdout) != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvane;
    const int fd = ::open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    check(fd >= 0);
    const uint8_t header[hdr_lenb] = {};
    check(::write(fd, header, sizeof header) == static_cast<ssize_t>(sizeof header));
    size_t done = 0;
    while (done < size) {
        const ssize_t w = ::write(fd, data + done, size - done);
        check(w > 0);
        done += static_cast<size_t>(w);
    }
    check(::close(fd) == 0);

    reset_run_state();
    t_period = kDefaultTPeriod;
    t_step = static_cast<float>(t_period);
    struct stat st {};
    check(::stat(g_path.c_str(), &st) == 0);
    nsamp = (st.st_size - hdr_lenb) / 2;
    init_code2();
    inf.reset(std::fopen(g_path.c_str(), "rb"));
    check(static_cast<bool>(inf));
    lt_found = 0;
    sidx = 0;
    init_spectra();
    const int rc = acquire_leader_trailer();
    check(rc >= 0 && rc < kNumStatus);
    if (std::getenv("TOLVANE_FUZZ_VERBOSE"))
        std::fprintf(stderr, "acquire: %d, nframe %d\n", rc, nframe);
    release_run_state();
    return 0;
}
