// Tolvane-demod-decode: demodulates and decodes a recorded transmission and recovers its file.
//
// Start-up, the fixed run sequence of stages, the end of run and the exit value. Every stage
// reports on standard output; status messages go to standard error; the exit value tells the
// result: the number of bad blocks (at most 222) on success, minus the status code on failure.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>

#include "acquisition/lead_trail.h"
#include "blocks/blocks.h"
#include "coding/decode2.h"
#include "coding/mode.h"
#include "demod/demod.h"
#include "driver/run_state.h"
#include "driver/status.h"
#include "spectral/spectra.h"
#include "sync/sync.h"

namespace tolvane {
namespace {

const char kNotice[] = "Demodulates and decodes a recorded multi-carrier data transmission\n"
                       "and recovers the transmitted file.\n"
                       "This program comes with no warranty.";

// Ends the run with a status: releases in reverse order, writes the message, returns the
// negated code for the process exit.
int fail(int code) {
    release_run_state();
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", erexmsg[code]);
    return -code;
}

// The stages after start-up, in order. Returns 0 or the status that ends the run.
int run_stages() {
    int rc = acquire_leader_trailer();
    if (rc != 0) return rc;
    rc = demodulate();
    if (rc != 0) return rc;
    rc = synchronise();
    if (rc != 0) return rc;
    determine_ec_mode();
    status = 0;
    nbad = 0;
    return decode_blocks();
}

int run_receiver(int argc, char** argv) {
    std::printf("\n%s version %s\n%s\n\n", kProgramName, kVersion, kNotice);
    if (argc < 2) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", erexmsg[kStatusUsage]);
        return -1;
    }
    const char* path = argv[1];

    t_period = kDefaultTPeriod;
    if (argc > 2) {
        t_period = 1.0 / std::atof(argv[2]);
        // Written so that a NaN rate (every comparison false) is rejected too.
        if (!(t_period >= 0.00001 && t_period <= 0.0005)) return fail(kStatusSampleRate);
    }
    t_step = static_cast<float>(t_period);

    struct stat st {};
    if (::stat(path, &st) != 0) return fail(kStatusStat);
    const int64_t size = static_cast<int64_t>(st.st_size);
    nsamp = size > hdr_lenb ? (size - hdr_lenb) / 2 : 0;
    // Sample positions are 32-bit throughout; a longer recording cannot be held in memory anyway
    // (the tracks take 64 bytes per sample).
    if (nsamp > std::numeric_limits<int32_t>::max() - 200000) return fail(kStatusNoMemory);

    init_code2();

    inf.reset(std::fopen(path, "rb"));
    if (!inf) {
        std::fflush(stdout);
        std::fprintf(stderr, "Could not open file %s\n", path);
        return -kStatusOpenInput;
    }

    lt_found = 0;
    sidx = 0;
    init_spectra();

    std::printf("For data file: %s\n", path);
    std::printf("\tusing version %s of %s program\n", kVersion, argv[0]);

    int rc;
    try {
        rc = run_stages();
    } catch (const std::bad_alloc&) {
        rc = kStatusNoMemory;
    } catch (const std::length_error&) { // an array larger than can be allocated at all
        rc = kStatusNoMemory;
    }
    if (rc != 0) return fail(rc);

    // End of run: the summary has been written by the block stage, which also settled status.
    release_run_state();
    if (status != 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", erexmsg[status]);
    }
    return exit_value(status, nbad);
}

} // namespace
} // namespace tolvane

int main(int argc, char** argv) {
    return tolvane::run_receiver(argc, argv);
}
