// Tolvane-demod-decode: demodulates and decodes a recorded transmission and recovers its file.
//
// The command line over the library: the report goes to standard output, status messages to
// standard error, the files into the working directory; the exit value tells the result: the
// number of bad blocks (at most 222) on success, minus the status code on failure.
#include <cstdio>
#include <cstdlib>

#include "driver/decoder.h"
#include "driver/status.h"

int main(int argc, char** argv) {
    using namespace tolvane;
    StreamSink out(stdout);
    StreamSink err(stderr);
    if (argc < 2) {
        Reporter rep(out, err);
        print_banner(rep);
        rep.message(erexmsg[kStatusUsage]);
        return -1;
    }
    DecodeOptions opt;
    opt.program = argv[0];
    if (argc > 2) opt.sample_rate = std::atof(argv[2]);
    const OutputDir here;
    const DecodeOutcome o = decode_file(argv[1], opt, out, err, here);
    std::fflush(stdout);
    return o.exit_value;
}
