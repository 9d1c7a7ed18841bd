// Decodes a recording with the Tolvane library and prints the outcome.
//
//   decode_recording RECORDING OUTPUT_DIR
//
// The recovered file (and, when blocks were bad, the good blocks' files) go into OUTPUT_DIR, which
// must exist; the report and the messages are captured, and the summary is printed as JSON. The
// exit value is the program's: 0 only when the file was recovered intact.
#include <cstdio>

#include <tolvane.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: decode_recording RECORDING OUTPUT_DIR\n");
        return 2;
    }
    tolvane::use_portable_resampling();
    const tolvane::OutputDir dir(argv[2]);
    if (!dir.valid()) {
        std::fprintf(stderr, "decode_recording: cannot open the directory %s\n", argv[2]);
        return 2;
    }
    tolvane::DecodeOptions opt;
    opt.program = "decode_recording";
    const tolvane::DecodeOutcome o = tolvane::decode_file(argv[1], opt, dir);
    std::printf("%s\n", tolvane::outcome_json(o).c_str());
    std::fprintf(stderr, "%s\n", o.final_line.c_str());
    return o.exit_value;
}
