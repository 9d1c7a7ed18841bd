// --plot: the picture is written in the format its name asks for, is not blank, and leaves the
// run's report, messages, exit value and files as they are without it; a picture that cannot be
// written is one message more and nothing else. The trace it is drawn from holds what the block
// stage decided.
#include <gtest/gtest.h>

#include <cairo.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "driver/decoder.h"
#include "plots/curves.h"
#include "plots/plot.h"
#include "tests/common/test_util.h"

namespace {

using tvtest::read_file;
using tvtest::run_program;
using tvtest::TempDir;

// A short mode-0 transmission, clean or through noise at 9 dB with an offset (the second has bad
// symbol decisions, erasures and outer-code changes to draw).
struct Recordings {
    TempDir dir;
    std::string clean, noisy;
    Recordings() {
        std::string body;
        for (int i = 0; i < 1200; ++i) body.push_back(static_cast<char>((i * 131 + 7) % 251));
        tvtest::write_file(dir.file("msg.bin"), body);
        clean = dir.file("clean.wav");
        noisy = dir.file("noisy.wav");
        run_program({TOLVANE_TX_BIN, dir.file("msg.bin"), clean}, dir.path());
        run_program({TOLVANE_CH_BIN, "--snr", "9", "--offset", "23", "--seed", "4", clean, noisy},
                    dir.path());
    }
};
const Recordings& recordings() {
    static const Recordings r;
    return r;
}

struct RxRun {
    tvtest::RunResult r;
    std::vector<std::string> files;
    std::vector<std::string> contents;
};

// The receiver on `rec` in a fresh directory with `extra` options; its output directory listed.
RxRun decode(const std::string& rec, std::vector<std::string> extra, const TempDir& where,
             const std::string& sub) {
    std::vector<std::string> argv = {TOLVANE_RX_BIN, "-o", where.file(sub)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(rec);
    RxRun run{run_program(argv, where.path()), {}, {}};
    run.files = tvtest::list_dir(where.file(sub));
    for (const auto& f : run.files) run.contents.push_back(read_file(where.file(sub + "/" + f)));
    return run;
}

// The variance of the grey levels of a PNG, -1 when it cannot be read.
double png_variance(const std::string& path, int& w, int& h) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return -1.0;
    }
    w = cairo_image_surface_get_width(s);
    h = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* d = cairo_image_surface_get_data(s);
    double sum = 0.0, sum2 = 0.0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t p = *reinterpret_cast<const uint32_t*>(d + y * stride + 4 * x);
            const double g = ((p >> 16 & 255) + (p >> 8 & 255) + (p & 255)) / 3.0;
            sum += g;
            sum2 += g * g;
        }
    cairo_surface_destroy(s);
    const double n = static_cast<double>(w) * h;
    return sum2 / n - (sum / n) * (sum / n);
}

struct PlotCase {
    const char* label;
    bool noisy;
    const char* file;
};

class PlotFile : public ::testing::TestWithParam<PlotCase> {};

TEST_P(PlotFile, WrittenAndTheRunUnchanged) {
    const PlotCase c = GetParam();
    const std::string& rec = c.noisy ? recordings().noisy : recordings().clean;
    TempDir where;
    const RxRun plain = decode(rec, {}, where, "a");
    const RxRun drawn = decode(rec, {"--plot", where.file(c.file)}, where, "b");
    EXPECT_EQ(drawn.r.exit_code, plain.r.exit_code);
    EXPECT_EQ(drawn.r.out, plain.r.out);
    // (But the speed in the one-line summary, which differs from run to run.)
    EXPECT_EQ(tvtest::without_run_summary(drawn.r.err), tvtest::without_run_summary(plain.r.err));
    EXPECT_EQ(drawn.files, plain.files);
    EXPECT_EQ(drawn.contents, plain.contents);
    EXPECT_EQ(plain.r.exit_code, 0) << plain.r.err;
    if (c.noisy) {
        EXPECT_NE(plain.r.out.find("||"), std::string::npos);
    }

    const std::string pic = read_file(where.file(c.file));
    std::string name = c.file;
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name.ends_with(".png")) {
        ASSERT_GT(pic.size(), 50000u);
        EXPECT_EQ(pic.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        int w = 0, h = 0;
        const double var = png_variance(where.file(c.file), w, h);
        EXPECT_EQ(w, 1400);
        EXPECT_EQ(h, 1060);
        // A white page with black text alone has a variance of a few hundred; the spectrogram
        // and the bars make it thousands.
        EXPECT_GT(var, 2000.0);
    } else if (name.ends_with(".svg")) {
        ASSERT_GT(pic.size(), 50000u);
        EXPECT_EQ(pic.rfind("<?xml", 0), 0u);
        EXPECT_NE(pic.find("<svg"), std::string::npos);
        EXPECT_NE(pic.find("width=\"1400pt\" height=\"1060pt\""), std::string::npos);
        EXPECT_NE(pic.find("</svg>"), std::string::npos);
    } else {
        ASSERT_GT(pic.size(), 20000u);
        EXPECT_EQ(pic.rfind("%PDF-", 0), 0u);
        EXPECT_NE(pic.find("%%EOF"), std::string::npos);
        EXPECT_NE(pic.find("/MediaBox [ 0 0 1400 1060 ]"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, PlotFile,
                         ::testing::Values(PlotCase{"clean_png", false, "p.png"},
                                           PlotCase{"noisy_png", true, "p.PNG"},
                                           PlotCase{"clean_svg", false, "p.svg"},
                                           PlotCase{"noisy_svg", true, "p.svg"},
                                           PlotCase{"noisy_pdf", true, "p.pdf"}),
                         [](const auto& i) { return std::string(i.param.label); });

// A picture that could not be written is found before any work: the run stops there.
TEST(Plot, UnwritablePathStopsTheRunBeforeItBegins) {
    TempDir where;
    const std::string bad = where.file("missing/p.png");
    const RxRun drawn = decode(recordings().noisy, {"--plot", bad}, where, "b");
    EXPECT_EQ(drawn.r.exit_code, 256 - 8);
    EXPECT_EQ(drawn.r.out.find("For data file"), std::string::npos) << drawn.r.out;
    EXPECT_EQ(drawn.r.err,
              "Couldn't open file for output\n--plot " + bad + ": No such file or directory\n");
    EXPECT_TRUE(drawn.contents.empty());
    EXPECT_FALSE(tvtest::file_exists(bad));
    EXPECT_FALSE(tvtest::file_exists(where.file("b"))); // the output directory made for it
}

// The picture is drawn by a module the program loads for it; a program without its module (copied
// away from it) decodes as before and says why there is no picture.
TEST(Plot, MissingModuleIsOneMessageAndTheSameExit) {
    TempDir where;
    const std::string alone = where.file("Tolvane-demod-decode");
    tvtest::write_file(alone, read_file(TOLVANE_RX_BIN));
    ASSERT_EQ(::chmod(alone.c_str(), 0755), 0);
    const RxRun plain = decode(recordings().noisy, {}, where, "a");
    const std::string pic = where.file("p.png");
    std::vector<std::string> argv = {alone,    "-o", where.file("b"),
                                     "--plot", pic,  recordings().noisy};
    const auto drawn = run_program(argv, where.path());
    EXPECT_EQ(drawn.exit_code, plain.r.exit_code);
    // The report names the program: the copy's path stands where the original's does.
    std::string out = drawn.out;
    const size_t at = out.find(alone);
    ASSERT_NE(at, std::string::npos);
    out.replace(at, alone.size(), TOLVANE_RX_BIN);
    EXPECT_EQ(out, plain.r.out);
    const std::string want = tvtest::without_run_summary(plain.r.err) + "cannot draw " + pic +
                             ": the picture module tolvane-plot.so cannot be loaded (";
    const std::string seen = tvtest::without_run_summary(drawn.err);
    EXPECT_EQ(seen.substr(0, want.size()), want);
    EXPECT_EQ(std::count(drawn.err.begin(), drawn.err.end(), '\n'),
              std::count(plain.r.err.begin(), plain.r.err.end(), '\n') + 1);
    EXPECT_EQ(tvtest::list_dir(where.file("b")), plain.files);
    EXPECT_FALSE(tvtest::file_exists(pic));
}

TEST(Plot, RunWithoutBlocksSaysSoAndKeepsItsExit) {
    TempDir where;
    tvtest::write_file(where.file("quiet.raw"), std::string(44 + 2 * 11025 * 4, '\0'));
    const auto plain = run_program({TOLVANE_RX_BIN, "-q", where.file("quiet.raw")}, where.path());
    const auto drawn =
        run_program({TOLVANE_RX_BIN, "-q", "--plot", where.file("q.svg"), where.file("quiet.raw")},
                    where.path());
    EXPECT_EQ(drawn.exit_code, plain.exit_code);
    EXPECT_EQ(tvtest::without_run_summary(drawn.err),
              tvtest::without_run_summary(plain.err) + "plot " + where.file("q.svg") +
                  ": not drawn, the run ended before its blocks were read\n");
    EXPECT_FALSE(tvtest::file_exists(where.file("q.svg")));
}

TEST(Plot, NameWithoutAPictureExtensionIsAUsageError) {
    for (const char* name : {"p.txt", "png", ".png/x", "/"}) {
        const auto r = run_program({TOLVANE_RX_BIN, "--plot", name, recordings().clean}, ".");
        EXPECT_EQ(r.exit_code, 255) << name;
        EXPECT_EQ(r.err.rfind("Tolvane-demod-decode: --plot needs a file name ending in .png, "
                              ".svg or .pdf\n",
                              0),
                  0u)
            << name << r.err;
    }
}

// The trace's blocks are what the report's block lines say: inner changes, the four erasure
// counts, the outer decoder's changes and the flag.
TEST(PlotTrace, BlocksMatchTheReport) {
    TempDir out;
    tolvane::DecodeOptions opt;
    opt.observe = true;
    const tolvane::OutputDir dir(out.path());
    const tolvane::DecodeOutcome o = tolvane::decode_file(recordings().noisy, opt, dir);
    ASSERT_TRUE(o.trace);
    std::istringstream rep(o.report);
    std::string line;
    size_t seen = 0;
    int outer_total = 0;
    while (std::getline(rep, line)) {
        if (line.find("||") == std::string::npos || line.find('h') == std::string::npos) continue;
        unsigned b, ch, e1, e2, e3, e4;
        int oc;
        char flag = 0;
        ASSERT_EQ(
            std::sscanf(line.c_str(), "%u %u %uh %us %ut %uf %d", &b, &ch, &e1, &e2, &e3, &e4, &oc),
            7)
            << line;
        flag = line.back();
        ASSERT_LT(b, o.trace->blocks.size());
        const auto& t = o.trace->blocks[b];
        EXPECT_EQ(t.changes, static_cast<int>(ch)) << line;
        EXPECT_EQ(t.erasures, (std::array<int, 4>{int(e1), int(e2), int(e3), int(e4)})) << line;
        EXPECT_EQ(t.outer, oc) << line;
        EXPECT_EQ(t.flag, flag) << line;
        outer_total += oc;
        ++seen;
    }
    EXPECT_EQ(seen, o.trace->blocks.size());
    EXPECT_GT(outer_total, 0); // the noisy recording exercises the outer code
    EXPECT_EQ(o.trace->boundaries.size(), o.trace->blocks.size() + 1);
    EXPECT_EQ(o.trace->samples.size() * 2 + 44, read_file(recordings().noisy).size());
    // A run without observe keeps no trace, and its outcome is otherwise the same.
    TempDir out2;
    const tolvane::DecodeOutcome plain =
        tolvane::decode_file(recordings().noisy, {}, tolvane::OutputDir(out2.path()));
    EXPECT_FALSE(plain.trace);
    EXPECT_EQ(plain.report, o.report);
    EXPECT_EQ(plain.messages, o.messages);
    EXPECT_EQ(plain.exit_value, o.exit_value);
}

} // namespace

namespace {

// The benchmarks' chart: a PNG of the page size with the curves on it; an unwritable name fails.
TEST(Curves, DrawsAPngAndReportsAFailedWrite) {
    TempDir where;
    std::vector<tolvane::Curve> curves = {{"mode 0", {0, 2, 4, 6}, {0.0, 0.2, 0.9, 1.0}},
                                          {"mode 3", {0, 2, 4, 6}, {0.1, 0.8, 1.0, 1.0}}};
    tolvane::ChartAxes axes;
    axes.title = "recovered";
    std::string err;
    ASSERT_TRUE(tolvane::write_curves_png(curves, axes, where.file("c.png"), err)) << err;
    int w = 0, h = 0;
    EXPECT_GT(png_variance(where.file("c.png"), w, h), 100.0);
    EXPECT_EQ(w, 900);
    EXPECT_EQ(h, 600);
    EXPECT_FALSE(tolvane::write_curves_png(curves, axes, where.file("no/c.png"), err));
    EXPECT_NE(err.find("cannot write"), std::string::npos);
}

} // namespace
