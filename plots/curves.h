// Line charts of measured curves (the benchmarks' figures), drawn with cairo into a PNG.
#pragma once

#include <string>
#include <vector>

namespace tolvane {

struct Curve {
    std::string name;
    std::vector<double> x, y; // points in the order they are joined
};

struct ChartAxes {
    std::string title, xlabel, ylabel;
    double ymin = 0.0, ymax = 1.0;
};

// Draws the curves (x ascending or not; the x range is the data's) with a legend. Returns false
// with `err` set when the file cannot be written.
bool write_curves_png(const std::vector<Curve>& curves, const ChartAxes& axes,
                      const std::string& path, std::string& err);

} // namespace tolvane
