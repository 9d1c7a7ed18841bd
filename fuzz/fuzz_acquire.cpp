// Leader and trailer acquisition on a short arbitrary recording: the input bytes are the 16-bit
// little-endian samples after a 44-byte header (a last odd byte is not a sample). The tables are
// made as the receiver's start-up makes them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "acquisition/lead_trail.h"
#include "design/design.h"
#include "fuzz/fuzz_input.h"
#include "input/recording.h"
#include "output/sink.h"
#include "report/status.h"
#include "spectral/spectra.h"

namespace {

using fuzzin::check;

// The stage's report and messages are not wanted.
class NullSink : public tolvane::Sink {
  public:
    void write(const char*, size_t) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvane;
    std::vector<int16_t> x(size / 2);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<int16_t>(static_cast<unsigned>(data[2 * i]) |
                                    (static_cast<unsigned>(data[2 * i + 1]) << 8));
    }
    const Recording rec =
        Recording::from_samples(x.data(), static_cast<int64_t>(x.size()), kDefaultTPeriod);
    const SpectralTables tables = make_spectral_tables(rec.t_step());
    NullSink report, messages;
    Reporter rep(report, messages);
    Acquisition acq;
    const int rc = acquire_leader_trailer(rec, tables, rep, acq);
    check(rc >= 0 && rc < kNumStatus);
    if (std::getenv("TOLVANE_FUZZ_VERBOSE"))
        std::fprintf(stderr, "acquire: %d, nframe %d\n", rc, acq.nframe);
    return 0;
}
