/*
 * Draws curves on a canvas of fixed size and writes it as a PNG. The data's x range and the
 * caller's y range set two mappings to pixels, which the grid, ticks and curves share. Drawing
 * runs from back to front (white ground, grid, frame and labels, clipped curves, legend), since
 * cairo paints later shapes over earlier ones.
 */
#include "plots/curves.h"
#include "plots/scale.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace tolvane {

namespace {

constexpr int kW = 900, kH = 600;
// Edges of the plot area in pixels. Page y grows downwards, so kB, the bottom, is the larger.
constexpr double kL = 80, kR = 870, kT = 50, kB = 540;

struct Rgb {
    double r, g, b;
};
constexpr Rgb kColours[] = {{0.12, 0.40, 0.75}, {0.85, 0.35, 0.05}, {0.15, 0.60, 0.25},
                            {0.60, 0.20, 0.65}, {0.80, 0.10, 0.15}, {0.30, 0.30, 0.30}};

// `align` is the share of the text's advance width left of x: 0 starts the text at x, 0.5 centres
// it, 1 ends it there. y is the baseline. The size is set before measuring because the extents
// depend on it.
void label(cairo_t* c, double x, double y, const std::string& s, double size, double align) {
    cairo_set_font_size(c, size);
    cairo_text_extents_t e;
    cairo_text_extents(c, s.c_str(), &e);
    cairo_move_to(c, x - align * e.x_advance, y);
    cairo_show_text(c, s.c_str());
}

} // namespace

bool write_curves_png(const std::vector<Curve>& curves, const ChartAxes& axes,
                      const std::string& path, std::string& err) {
    // An inverted range, so the first value sets both ends. A NaN fails both comparisons and
    // leaves the range alone.
    double x0 = INFINITY, x1 = -INFINITY;
    for (const Curve& cv : curves)
        for (double v : cv.x) x0 = std::min(x0, v), x1 = std::max(x1, v);
    // No data, or a single x value throughout, would make px divide by zero.
    if (!(x1 > x0)) x0 = 0.0, x1 = 1.0;
    const double y0 = axes.ymin, y1 = axes.ymax > axes.ymin ? axes.ymax : axes.ymin + 1.0;
    auto px = [&](double x) { return kL + (kR - kL) * (x - x0) / (x1 - x0); };
    auto py = [&](double y) { return kB - (kB - kT) * (y - y0) / (y1 - y0); };

    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> s(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, kW, kH), cairo_surface_destroy);
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> c(cairo_create(s.get()), cairo_destroy);
    cairo_t* g = c.get();
    cairo_set_source_rgb(g, 1, 1, 1);
    cairo_paint(g);
    cairo_select_font_face(g, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_line_width(g, 1.0);
    // Grid and ticks.
    const double xs = nice_step(x1 - x0, 10), ys = nice_step(y1 - y0, 10);
    // Starts at the lowest multiple of the step not below x0: 0.3 with a step of 0.5 starts at
    // 0.5. The 1e-9 keeps the last tick when repeated addition lands just above x1.
    for (double x = std::ceil(x0 / xs) * xs; x <= x1 + 1e-9; x += xs) {
        cairo_set_source_rgb(g, 0.88, 0.88, 0.88);
        cairo_move_to(g, px(x), kT);
        cairo_line_to(g, px(x), kB);
        cairo_stroke(g);
        cairo_set_source_rgb(g, 0, 0, 0);
        char b[32];
        std::snprintf(b, sizeof b, "%g", x);
        label(g, px(x), kB + 18, b, 12, 0.5);
    }
    for (double y = std::ceil(y0 / ys) * ys; y <= y1 + 1e-9; y += ys) {
        cairo_set_source_rgb(g, 0.88, 0.88, 0.88);
        cairo_move_to(g, kL, py(y));
        cairo_line_to(g, kR, py(y));
        cairo_stroke(g);
        cairo_set_source_rgb(g, 0, 0, 0);
        char b[32];
        std::snprintf(b, sizeof b, "%g", y);
        label(g, kL - 6, py(y) + 4, b, 12, 1.0);
    }
    cairo_set_source_rgb(g, 0, 0, 0);
    cairo_rectangle(g, kL, kT, kR - kL, kB - kT);
    cairo_stroke(g);
    label(g, (kL + kR) / 2, kB + 42, axes.xlabel, 14, 0.5);
    label(g, kL, kT - 16, axes.title, 16, 0.0);
    // Moves the origin to the left margin and turns it a quarter anticlockwise, so the label reads
    // upwards. The restore undoes both.
    cairo_save(g);
    cairo_translate(g, 24, (kT + kB) / 2);
    cairo_rotate(g, -M_PI / 2);
    label(g, 0, 0, axes.ylabel, 14, 0.5);
    cairo_restore(g);
    // Curves, then the legend.
    cairo_save(g);
    // The clip reaches 6 pixels past the top and bottom, so markers of radius 3.5 on the y limits
    // show whole.
    cairo_rectangle(g, kL, kT - 6, kR - kL, kB - kT + 12);
    cairo_clip(g);
    for (size_t i = 0; i < curves.size(); ++i) {
        const Rgb col = kColours[i % std::size(kColours)];
        const Curve& cv = curves[i];
        cairo_set_source_rgb(g, col.r, col.g, col.b);
        cairo_set_line_width(g, 2.2);
        // Values beyond the shorter of x and y are ignored.
        const size_t n = std::min(cv.x.size(), cv.y.size());
        for (size_t k = 0; k < n; ++k) {
            if (k == 0) {
                cairo_move_to(g, px(cv.x[k]), py(cv.y[k]));
            } else {
                cairo_line_to(g, px(cv.x[k]), py(cv.y[k]));
            }
        }
        cairo_stroke(g);
        for (size_t k = 0; k < n; ++k) {
            cairo_arc(g, px(cv.x[k]), py(cv.y[k]), 3.5, 0, 2 * M_PI);
            cairo_fill(g);
        }
    }
    cairo_restore(g);
    for (size_t i = 0; i < curves.size(); ++i) {
        const Rgb col = kColours[i % std::size(kColours)];
        // The legend stacks upwards from the bottom: three curves sit at 480, 500 and 520, the
        // last one lowest.
        const double y = kB - 20 - 20.0 * static_cast<double>(curves.size() - 1 - i);
        cairo_set_source_rgb(g, col.r, col.g, col.b);
        cairo_rectangle(g, kR - 150, y - 9, 22, 4);
        cairo_fill(g);
        cairo_set_source_rgb(g, 0, 0, 0);
        label(g, kR - 120, y - 2, curves[i].name, 13, 0.0);
    }
    const cairo_status_t st = cairo_surface_write_to_png(s.get(), path.c_str());
    if (st != CAIRO_STATUS_SUCCESS) {
        err = "cannot write " + path + ": " + cairo_status_to_string(st);
        return false;
    }
    return true;
}

} // namespace tolvane
