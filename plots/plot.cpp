/*
 * Draws one decode outcome as a single page with cairo and writes it as PNG, SVG or PDF.
 * write_plot checks the format and the trace before it opens the output, then draw_page paints a
 * white ground, two heading lines and three stacked panels: spectrogram, level histograms and
 * per-block bars. The panels read the same trace and share one cairo context, whose colour, line
 * width, dash and clip carry over from step to step, so a step sets what it needs or brackets it
 * in save and restore. SVG and PDF bytes stream out through write_to_file; a PNG is encoded from
 * the image once the page is done.
 */
#include "plots/plot.h"
#include "plots/scale.h"

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

namespace tolvane {

namespace {

constexpr double kW = 1400.0, kH = 1060.0; // page, pixels (PNG) or points (SVG, PDF)
// The panels share these left and right edges; the margins outside hold the axis labels, with 20
// units on the right for the sub-carrier numbers.
constexpr double kLeft = 70.0, kRight = 1380.0;
constexpr double kPi = 3.14159265358979323846;

struct Rgb {
    double r, g, b;
};
constexpr Rgb kGood{0.16, 0.62, 0.25}, kBad{0.84, 0.16, 0.16}, kIgnored{0.62, 0.62, 0.62};

// One overload per cairo type lets both aliases below share the deleter. Cairo objects are
// reference counted, so this drops only the owner's own reference.
struct CairoDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Cairo = std::unique_ptr<cairo_t, CairoDeleter>;
using Surface = std::unique_ptr<cairo_surface_t, CairoDeleter>;

// The closure is the FILE* given along with the surface or the PNG call. A short fwrite becomes
// CAIRO_STATUS_WRITE_ERROR, which write_plot tells apart from cairo's other failures when it words
// its message.
cairo_status_t write_to_file(void* closure, const unsigned char* data, unsigned int n) {
    return std::fwrite(data, 1, n, static_cast<std::FILE*>(closure)) == n
               ? CAIRO_STATUS_SUCCESS
               : CAIRO_STATUS_WRITE_ERROR;
}

void colour(cairo_t* c, Rgb v, double a = 1.0) {
    cairo_set_source_rgba(c, v.r, v.g, v.b, a);
}

// Draws s on the baseline y in whatever colour is set. align is the share of the text's width
// lying left of x: 0 starts at x, 0.5 centres, 1 ends there. A 40 wide text at x = 100 with align
// 0.5 starts at 80.
void text(cairo_t* c, double x, double y, const std::string& s, double size, double align = 0.0,
          bool bold = false) {
    cairo_select_font_face(c, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(c, size);
    cairo_text_extents_t e;
    cairo_text_extents(c, s.c_str(), &e);
    cairo_move_to(c, x - align * e.x_advance, y);
    cairo_show_text(c, s.c_str());
}

// f must hold exactly one conversion, for a double; a result beyond 63 characters is cut.
std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// Black through blue, magenta and orange to pale yellow, for t in [0, 1].
Rgb heat(double t) {
    constexpr Rgb stops[] = {{0.0, 0.0, 0.02},
                             {0.10, 0.08, 0.45},
                             {0.55, 0.10, 0.55},
                             {0.95, 0.45, 0.10},
                             {1.0, 0.95, 0.65}};
    // Five stops make four segments: t = 0.6 becomes 2.4, so stop 2 is mixed with 0.4 of the way
    // to stop 3. The min keeps t = 1 in the last segment with f = 1; index 4 would read past the
    // end at i + 1.
    t = std::clamp(t, 0.0, 1.0) * 4.0;
    const int i = std::min(static_cast<int>(t), 3);
    const double f = t - i;
    const Rgb a = stops[i], b = stops[i + 1];
    return {a.r + f * (b.r - a.r), a.g + f * (b.g - a.g), a.b + f * (b.b - a.b)};
}

std::string header_line(const DecodeOutcome& o) {
    std::string s;
    if (o.mode_voted >= 0)
        s += "mode voted " + std::to_string(o.mode_voted) + ", used " + std::to_string(o.mode_used);
    const int good = o.blocks_used - o.nbad;
    s += "   |   blocks " + std::to_string(std::max(good, 0)) + " good, " + std::to_string(o.nbad) +
         " bad of " + std::to_string(o.blocks);
    if (o.blocks_ignored > 0) s += " (" + std::to_string(o.blocks_ignored) + " ignored)";
    if (o.trace)
        s += "   |   frequency offset " + fmt("%+.2f Hz", o.trace->foffset) + ", scale " +
             fmt("%.5f", o.trace->fscale);
    if (o.quality.known) s += "   |   SNR " + snr_words(o.quality.snr_db, "about");
    return s;
}

// The spectrogram (0 .. 3 kHz) as an image, columns in time.
Surface spectrogram(const RunTrace& t, int cols) {
    // Each column is a 256-sample transform summed directly, for the bins shown only. At 11025 Hz
    // a bin is 43.07 Hz wide, so 3000 Hz takes ceil(69.66) + 1 = 71 bins, bin 0 included; the min
    // stops at half the sample rate for slow recordings.
    constexpr int kN = 256;
    const double rate = 1.0 / t.t_period;
    const int bins = std::min(kN / 2, static_cast<int>(std::ceil(3000.0 * kN / rate)) + 1);
    const int64_t n = static_cast<int64_t>(t.samples.size());
    Surface img(cairo_image_surface_create(CAIRO_FORMAT_RGB24, cols, bins));
    // A failed surface goes back in its error state; the caller tests the status and leaves the
    // image out.
    if (cairo_surface_status(img.get()) != CAIRO_STATUS_SUCCESS) return img;
    std::vector<double> win(kN), cs(static_cast<size_t>(kN) * bins), sn(cs.size());
    // A raised-cosine window, taken at half steps so that it is symmetric. It is multiplied into
    // the sine and cosine tables, so the loop over columns has only products to add up.
    for (int i = 0; i < kN; ++i) win[i] = 0.5 - 0.5 * std::cos(2.0 * kPi * (i + 0.5) / kN);
    for (int b = 0; b < bins; ++b)
        for (int i = 0; i < kN; ++i) {
            const double a = 2.0 * kPi * b * i / kN;
            cs[static_cast<size_t>(b) * kN + i] = std::cos(a) * win[i];
            sn[static_cast<size_t>(b) * kN + i] = std::sin(a) * win[i];
        }
    std::vector<double> db(static_cast<size_t>(cols) * bins, -300.0);
    double top = -300.0;
    std::vector<double> x(kN);
    for (int c = 0; c < cols; ++c) {
        // The middle of column c's equal share of the recording: with n = 3200 and cols = 100,
        // column 0 is centred on sample 16 and column 99 on sample 3184.
        const int64_t mid = n * (2 * c + 1) / (2 * cols);
        for (int i = 0; i < kN; ++i) {
            // The window reaches from 128 samples before the centre to 127 after it. Positions
            // outside the recording count as silence, so the first and last columns need no case
            // of their own.
            const int64_t k = mid - kN / 2 + i;
            x[i] = (k >= 0 && k < n) ? t.samples[static_cast<size_t>(k)] : 0.0;
        }
        for (int b = 0; b < bins; ++b) {
            double re = 0.0, im = 0.0;
            for (int i = 0; i < kN; ++i) {
                re += x[i] * cs[static_cast<size_t>(b) * kN + i];
                im += x[i] * sn[static_cast<size_t>(b) * kN + i];
            }
            // The added 1e-3 keeps the logarithm finite: a window of zeros gives -30 dB instead of
            // minus infinity.
            const double v = 10.0 * std::log10(re * re + im * im + 1e-3);
            db[static_cast<size_t>(c) * bins + b] = v;
            top = std::max(top, v);
        }
    }
    // Colours from the recording's quieter cells (its 30th percentile: the noise or silence) to
    // its peak, at least 30 dB and at most 80 dB.
    std::vector<double> sorted = db;
    // Only one order statistic is wanted, so a partial ordering replaces a full sort. It shuffles
    // its input, hence the copy: db is still read by position below.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() * 3 / 10),
                     sorted.end());
    // The clamp also keeps top - lo, the divisor below, at 30 or more even when all cells are
    // equal. With a peak of 90 and a percentile of 5, lo is raised to 10.
    const double lo = std::clamp(sorted[sorted.size() * 3 / 10], top - 80.0, top - 30.0);
    // Cairo wants a flush before its pixels are touched directly and mark_dirty afterwards, or it
    // may go on using stale contents.
    cairo_surface_flush(img.get());
    unsigned char* px = cairo_image_surface_get_data(img.get());
    const int stride = cairo_image_surface_get_stride(img.get());
    for (int b = 0; b < bins; ++b) {
        // Image rows run downwards, so bin 0 goes into the last row. The stride counts bytes and
        // is applied before the cast. An RGB24 pixel is a native 32-bit word with red in bits 16
        // to 23, green below it and blue lowest.
        auto* row = reinterpret_cast<uint32_t*>(px + static_cast<size_t>(bins - 1 - b) * stride);
        for (int c = 0; c < cols; ++c) {
            const Rgb v = heat((db[static_cast<size_t>(c) * bins + b] - lo) / (top - lo));
            row[c] = (static_cast<uint32_t>(v.r * 255) << 16) |
                     (static_cast<uint32_t>(v.g * 255) << 8) | static_cast<uint32_t>(v.b * 255);
        }
    }
    cairo_surface_mark_dirty(img.get());
    return img;
}

void draw_spectrogram(cairo_t* c, const RunTrace& t, double y0, double y1) {
    const double w = kRight - kLeft, h = y1 - y0;
    const double seconds = static_cast<double>(t.samples.size()) * t.t_period;
    const double fmax = 3000.0;
    text(c, kLeft, y0 - 8,
         "spectrogram 0-3 kHz: leader and trailer found, corrected sub-carrier "
         "frequencies (dashed), framing sequences (white)",
         13, 0.0, true);
    // One column for 32 samples, but no more than the panel is wide: ten seconds at 11025 Hz would
    // ask for 3445 columns and get 1310. The lower limit of 1 keeps the image from having no
    // width.
    const int cols =
        static_cast<int>(std::clamp<double>(static_cast<double>(t.samples.size()) / 32.0, 1.0, w));
    Surface img = spectrogram(t, cols);
    if (cairo_surface_status(img.get()) == CAIRO_STATUS_SUCCESS) {
        const double rate = 1.0 / t.t_period;
        // The frequency at the image's upper edge, half a bin above the centre of its top row.
        // With 71 rows at 11025 Hz that is 70.5 * 43.07 = 3036 Hz, a little over the panel's 3000,
        // and the clip cuts off the excess.
        const double img_top = (cairo_image_surface_get_height(img.get()) - 0.5) * rate / 256.0;
        cairo_save(c);
        cairo_rectangle(c, kLeft, y0, w, h);
        cairo_clip(c);
        // The image's rows are bins 0 .. bins-1; bin b at b * rate / 256 Hz.
        cairo_translate(c, kLeft, y1 - h * img_top / fmax);
        // The translation comes first because it is in page units; after the scale, one image
        // pixel is a column wide and a bin high. The surrounding save and restore keep this
        // transform away from the overlays.
        cairo_scale(c, w / cols, h * (rate / 256.0) / fmax);
        cairo_set_source_surface(c, img.get(), 0, 0);
        cairo_pattern_set_filter(cairo_get_source(c), CAIRO_FILTER_BILINEAR);
        cairo_paint(c);
        cairo_restore(c);
    }
    // Overlays are placed by sample number and by Hz, not by image column or row, so they do not
    // depend on the image's resolution or on its having been made.
    auto xs = [&](double sample) { return kLeft + w * sample * t.t_period / seconds; };
    auto yf = [&](double f) { return y1 - h * f / fmax; };
    cairo_save(c);
    cairo_rectangle(c, kLeft, y0, w, h);
    cairo_clip(c);
    cairo_set_line_width(c, 1.2);
    cairo_set_source_rgba(c, 1, 1, 1, 0.85);
    // Lines across when the blocks are wide enough to see between them, else ticks at the edges.
    const bool dense =
        t.boundaries.size() > 1 &&
        xs(static_cast<double>(t.boundaries[1])) - xs(static_cast<double>(t.boundaries[0])) < 12.0;
    // The spacing is judged from the first two boundaries alone; under 12 units, each boundary
    // becomes a 10 unit tick at the top and another at the bottom.
    for (int64_t b : t.boundaries) {
        const double x = xs(static_cast<double>(b));
        cairo_move_to(c, x, y0);
        cairo_line_to(c, x, dense ? y0 + 10 : y1);
        if (dense) {
            cairo_move_to(c, x, y1 - 10);
            cairo_line_to(c, x, y1);
        }
    }
    cairo_stroke(c);
    const double dash[] = {6.0, 4.0};
    cairo_set_dash(c, dash, 2, 0);
    cairo_set_source_rgba(c, 0.3, 1.0, 1.0, 0.9);
    for (double f : t.fc) {
        cairo_move_to(c, kLeft, yf(f));
        cairo_line_to(c, kRight, yf(f));
    }
    cairo_stroke(c);
    // The dash pattern is context state and would otherwise carry over into the leader and trailer
    // lines.
    cairo_set_dash(c, nullptr, 0, 0);
    cairo_set_line_width(c, 2.0);
    cairo_set_source_rgb(c, 0.2, 1.0, 0.2);
    for (int32_t s : {t.leader, t.trailer}) {
        cairo_move_to(c, xs(s), y0);
        cairo_line_to(c, xs(s), y1);
    }
    cairo_stroke(c);
    text(c, xs(t.leader) + 4, y0 + 16, "leader", 12, 0.0, true);
    text(c, xs(t.trailer) - 4, y0 + 16, "trailer", 12, 1.0, true);
    // Ends the clip: the numbers and axis labels that follow lie outside the panel and would be
    // cut away.
    cairo_restore(c);
    cairo_set_source_rgb(c, 0.1, 0.5, 0.5);
    for (int k = 0; k < kNumSub; ++k)
        text(c, kRight + 4, yf(t.fc[static_cast<size_t>(k)]) + 4, std::to_string(k), 10);
    // Axes.
    cairo_set_source_rgb(c, 0, 0, 0);
    cairo_set_line_width(c, 1.0);
    cairo_rectangle(c, kLeft, y0, w, h);
    cairo_stroke(c);
    // Aims at about 12 ticks: 10 s gives a raw step of 0.83, rounded up to 1 s. The 1e-9 lets the
    // last tick appear although repeated addition rounds, and steps under a second get a decimal.
    const double ts = nice_step(seconds, 12);
    for (double s = 0.0; s <= seconds + 1e-9; s += ts) {
        const double x = kLeft + w * s / seconds;
        cairo_move_to(c, x, y1);
        cairo_line_to(c, x, y1 + 4);
        cairo_stroke(c);
        text(c, x, y1 + 16, fmt(ts < 1.0 ? "%.1f" : "%.0f", s), 11, 0.5);
    }
    text(c, kRight, y1 + 30, "time, s", 11, 1.0);
    for (double f = 0.0; f <= fmax; f += 500.0) {
        cairo_move_to(c, kLeft - 4, yf(f));
        cairo_line_to(c, kLeft, yf(f));
        cairo_stroke(c);
        text(c, kLeft - 6, yf(f) + 4, fmt("%.0f", f), 11, 1.0);
    }
    text(c, kLeft - 6, y0 - 8, "Hz", 11, 1.0);
}

void draw_histograms(cairo_t* c, const RunTrace& t, const SignalQuality& q, double y0, double y1) {
    text(c, kLeft, y0 - 8,
         "levels read at the symbol slots, per sub-carrier (nine peaks when "
         "the signal is clean), with each sub-carrier's estimated SNR",
         13, 0.0, true);
    // The three bounds fix the bin count, 9.5 / 0.05 = 190, so kBins must change along with them.
    // A level of 1.02 gives 5.77 / 0.05 = 115.4 and lands in bin 115.
    constexpr double kLo = -4.75, kHi = 4.75, kBin = 0.05;
    constexpr int kBins = 190;
    const double gap = 12.0;
    const double pw = (kRight - kLeft - gap * (kNumSub - 1)) / kNumSub;
    const double top = y0 + 18, bottom = y1 - 16;
    for (int k = 0; k < kNumSub; ++k) {
        const double x0 = kLeft + k * (pw + gap);
        std::vector<int64_t> h(kBins, 0);
        for (float v : t.levels.levels[static_cast<size_t>(k)]) {
            const double i = std::floor((v - kLo) / kBin);
            // Tested while still a double, since converting NaN or a huge value to an index is
            // undefined. Levels out of range are left out, not heaped onto the end bins.
            if (std::isfinite(i) && i >= 0 && i < kBins) ++h[static_cast<size_t>(i)];
        }
        // Each sub-carrier is scaled to its own tallest bin, so heights do not compare across
        // panels. The floor of 1 avoids a division by zero when there are no levels.
        const int64_t hmax = std::max<int64_t>(1, *std::max_element(h.begin(), h.end()));
        cairo_set_source_rgb(c, 0.96, 0.96, 0.96);
        cairo_rectangle(c, x0, top, pw, bottom - top);
        cairo_fill(c);
        cairo_set_source_rgb(c, 0.8, 0.8, 0.8);
        cairo_set_line_width(c, 0.6);
        for (int l = -4; l <= 4; ++l) {
            const double x = x0 + pw * (l - kLo) / (kHi - kLo);
            cairo_move_to(c, x, top);
            cairo_line_to(c, x, bottom);
        }
        cairo_stroke(c);
        const bool weakest = q.known && q.weakest == k;
        colour(c, weakest ? kBad : Rgb{0.15, 0.3, 0.65});
        for (int i = 0; i < kBins; ++i) {
            if (h[static_cast<size_t>(i)] == 0) continue;
            const double bh =
                (bottom - top) * static_cast<double>(h[static_cast<size_t>(i)]) / hmax;
            // The extra 0.3 makes neighbouring bars overlap, so no hairline shows between them;
            // they form one path, filled once after the loop.
            cairo_rectangle(c, x0 + pw * i / kBins, bottom - bh, pw / kBins + 0.3, bh);
        }
        cairo_fill(c);
        cairo_set_source_rgb(c, 0, 0, 0);
        cairo_set_line_width(c, 1.0);
        cairo_rectangle(c, x0, top, pw, bottom - top);
        cairo_stroke(c);
        std::string title = "sub-carrier " + std::to_string(k);
        if (q.known) title += ": " + snr_words(q.sub_snr_db[static_cast<size_t>(k)], "");
        text(c, x0 + pw / 2, top - 4, title, 11, 0.5, weakest);
        for (int l = -4; l <= 4; l += 2)
            text(c, x0 + pw * (l - kLo) / (kHi - kLo), bottom + 12, std::to_string(l), 9, 0.5);
    }
}

void draw_blocks(cairo_t* c, const DecodeOutcome& o, double y0, double y1) {
    const RunTrace& t = *o.trace;
    text(c, kLeft, y0 - 8,
         "per block: inner-code changes, the four erasure counts (1st to 4th, "
         "dark to light) and the outer decoder's changes; green decoded, red not, "
         "grey not needed",
         13, 0.0, true);
    const int nb = static_cast<int>(t.blocks.size());
    if (nb == 0) return;
    // Once a file is written, the ignored blocks at the end are grey whatever their flag: with 40
    // blocks and 5 ignored, those from index 35 on. Without a file, every block is shown green or
    // red.
    const int stage_end = o.file_written ? o.blocks - o.blocks_ignored : o.blocks;
    const double w = kRight - kLeft;
    const double bw = w / nb;
    const double row_gap = 22.0;
    // Three rows and the two gaps between them: from 750 to 1010 that is (260 - 44) / 3 = 72 units
    // a row.
    const double rh = (y1 - y0 - 2 * row_gap) / 3.0;
    auto flag_colour = [&](int b) {
        if (b >= stage_end) return kIgnored;
        return t.blocks[static_cast<size_t>(b)].flag == '+' ? kGood : kBad;
    };
    const char* names[] = {"inner changes", "erasures", "outer changes"};
    for (int row = 0; row < 3; ++row) {
        const double top = y0 + row * (rh + row_gap), bottom = top + rh;
        // Starting at 1 keeps the divisions below valid for a row with nothing to count. A
        // negative outer count enters as 0 and leaves the scale alone.
        double vmax = 1.0;
        for (const auto& b : t.blocks) {
            const double v = row == 0 ? b.changes
                             : row == 1
                                 ? b.erasures[0] + b.erasures[1] + b.erasures[2] + b.erasures[3]
                                 : std::max(b.outer, 0);
            vmax = std::max(vmax, v);
        }
        // Each block's background tinted by its flag, so that blocks with nothing to count show.
        for (int b = 0; b < nb; ++b) {
            colour(c, flag_colour(b), 0.13);
            cairo_rectangle(c, kLeft + b * bw, top, bw, rh);
            cairo_fill(c);
        }
        for (int b = 0; b < nb; ++b) {
            const auto& blk = t.blocks[static_cast<size_t>(b)];
            const Rgb col = flag_colour(b);
            // The margin on each side is a tenth of the slot, at most 1 unit, and a bar is at
            // least 0.5 wide. With 1000 blocks a slot is 1.31 units, the margin 0.131 and the bar
            // 1.048.
            const double x = kLeft + b * bw + std::min(1.0, bw * 0.1);
            const double bwid = std::max(bw - 2 * std::min(1.0, bw * 0.1), 0.5);
            if (row == 1) {
                // The four counts are stacked upwards, base rising by each one's height. vmax was
                // taken over their sum, so no stack leaves the row.
                double base = bottom;
                const double alpha[] = {1.0, 0.72, 0.48, 0.28};
                for (int e = 0; e < 4; ++e) {
                    const double bh = rh * blk.erasures[static_cast<size_t>(e)] / vmax;
                    colour(c, col, alpha[e]);
                    cairo_rectangle(c, x, base - bh, bwid, bh);
                    cairo_fill(c);
                    base -= bh;
                }
            } else {
                const double v = row == 0 ? blk.changes : blk.outer;
                colour(c, col);
                if (v < 0) {
                    // The outer decoder refused the block: a full-height hatch.
                    cairo_set_line_width(c, 1.0);
                    cairo_move_to(c, x, bottom);
                    cairo_line_to(c, x + bwid, top);
                    cairo_stroke(c);
                    continue;
                }
                // A count of zero still gets a 1.5 unit sliver, which sets a block decoded without
                // changes apart from a refused one.
                const double bh = std::max(rh * v / vmax, 1.5);
                cairo_rectangle(c, x, bottom - bh, bwid, bh);
                cairo_fill(c);
            }
        }
        cairo_set_source_rgb(c, 0, 0, 0);
        cairo_set_line_width(c, 1.0);
        cairo_rectangle(c, kLeft, top, w, rh);
        cairo_stroke(c);
        text(c, kLeft - 6, top + 10, fmt("%.0f", vmax), 10, 1.0);
        text(c, kLeft - 6, bottom, "0", 10, 1.0);
        text(c, kLeft + 4, top + 13, names[row], 11, 0.0, true);
    }
    // Few blocks give a fractional step: 8 blocks yield 0.5, which the cast turns into 0, and the
    // loop below would never advance without the max.
    const int step = std::max(1, static_cast<int>(nice_step(nb, 20)));
    for (int b = 0; b < nb; b += step)
        text(c, kLeft + (b + 0.5) * bw, y1 + 14, std::to_string(b), 10, 0.5);
    text(c, kRight, y1 + 28, "block", 11, 1.0);
}

// Needs o.trace to be set, which write_plot checks. The white ground must come first, as it covers
// the whole page; the fixed ranges leave room above each panel for its caption and below it for
// its labels.
void draw_page(cairo_t* c, const DecodeOutcome& o) {
    cairo_set_source_rgb(c, 1, 1, 1);
    cairo_paint(c);
    cairo_set_source_rgb(c, 0, 0, 0);
    std::string title = o.file_written ? o.recovered : std::string("no file recovered");
    if (o.file_written) title += o.intact ? ": intact" : ": damaged";
    text(c, kLeft, 28, title, 18, 0.0, true);
    text(c, kLeft, 50, header_line(o), 13);
    const RunTrace& t = *o.trace;
    draw_spectrogram(c, t, 90, 450);
    draw_histograms(c, t, o.quality, 510, 700);
    draw_blocks(c, o, 750, 1010);
}

} // namespace

PlotFormat plot_format(const std::string& path) {
    const size_t dot = path.rfind('.');
    // A dot followed by a slash belongs to a directory: "runs.v2/out" has no extension.
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos)
        return PlotFormat::kUnknown;
    std::string ext = path.substr(dot + 1);
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (ext == "png") return PlotFormat::kPng;
    if (ext == "svg") return PlotFormat::kSvg;
    if (ext == "pdf") return PlotFormat::kPdf;
    return PlotFormat::kUnknown;
}

bool write_plot(const DecodeOutcome& o, const std::string& path, std::string& err) {
    return write_plot(o, path, path, err);
}

// target is the file opened, while path decides the format and is named in the messages. Both
// refusals come before fopen, whose "wb" truncates, so a refused request leaves an existing file
// as it was.
bool write_plot(const DecodeOutcome& o, const std::string& target, const std::string& path,
                std::string& err) {
    const PlotFormat format = plot_format(path);
    if (format == PlotFormat::kUnknown) {
        err = "plot " + path + ": the name must end in .png, .svg or .pdf";
        return false;
    }
    if (!o.trace) {
        err = "plot " + path + ": not drawn, the run ended before its blocks were read";
        return false;
    }
    std::FILE* f = std::fopen(target.c_str(), "wb");
    if (!f) {
        err = "cannot write the plot " + path + ": " + std::strerror(errno);
        return false;
    }
    cairo_status_t st = CAIRO_STATUS_SUCCESS;
    {
        Surface s(format == PlotFormat::kPng
                      ? cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(kW),
                                                   static_cast<int>(kH))
                  : format == PlotFormat::kSvg
                      ? cairo_svg_surface_create_for_stream(write_to_file, f, kW, kH)
                      : cairo_pdf_surface_create_for_stream(write_to_file, f, kW, kH));
        {
            // Cairo errors stick to the context, so one status check after the page covers its
            // drawing calls. It has to be read inside this block, before the context goes.
            Cairo c(cairo_create(s.get()));
            draw_page(c.get(), o);
            st = cairo_status(c.get());
        }
        if (st == CAIRO_STATUS_SUCCESS && format == PlotFormat::kPng)
            st = cairo_surface_write_to_png_stream(s.get(), write_to_file, f);
        // SVG and PDF surfaces write their remaining output here, so this must come before fclose;
        // the surface's status is read afterwards to catch a write that failed in the process.
        cairo_surface_finish(s.get());
        if (st == CAIRO_STATUS_SUCCESS) st = cairo_surface_status(s.get());
    }
    const int write_errno = errno;
    // fclose flushes what stdio still buffers, so a full disk may show up only now; its result
    // counts as much as cairo's status.
    const bool closed = std::fclose(f) == 0;
    if (st != CAIRO_STATUS_SUCCESS || !closed) {
        err = "cannot write the plot " + path + ": " +
              (st == CAIRO_STATUS_WRITE_ERROR || !closed ? std::strerror(write_errno)
                                                         : cairo_status_to_string(st));
        if (target == path) ::unlink(path.c_str()); // (a temporary is its owner's to remove)
        return false;
    }
    return true;
}

} // namespace tolvane
