// Tolvane-curves: a line chart of a CSV table, for the benchmarks' figures.
//   Tolvane-curves IN.csv OUT.png SERIES_COLUMN X_COLUMN Y_COLUMN [TITLE [XLABEL [YLABEL]]]
// One curve per value of SERIES_COLUMN (named "SERIES_COLUMN VALUE"), points in file order; the
// y axis runs from 0 to 1.05 times the largest y (at least 1).
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "plots/curves.h"

namespace {

// Draws a chart from a CSV table by collecting its rows into one curve per series and passing them
// to write_curves_png. main looks up the three wanted columns in the header row, then reads the
// rest line by line, using a map from series value to position in the curve list, so curves keep
// the order in which their series first appear. Lines are cut at each comma without regard to
// quotes, a trailing carriage return is dropped, and an empty last field is not produced: "a,b,"
// gives two fields.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream ss(line.size() && line.back() == '\r' ? line.substr(0, line.size() - 1)
                                                            : line);
    std::string f;
    while (std::getline(ss, f, ',')) out.push_back(f);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: %s IN.csv OUT.png SERIES_COLUMN X_COLUMN Y_COLUMN [TITLE "
                     "[XLABEL [YLABEL]]]\n",
                     argv[0]);
        return 1;
    }
    std::ifstream in(argv[1]);
    std::string line;
    if (!in || !std::getline(in, line)) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    const std::vector<std::string> head = split(line);
    // Names must match exactly; of two columns with the same name the first is taken, and -1 means
    // there is none.
    auto column = [&](const char* name) {
        for (size_t i = 0; i < head.size(); ++i)
            if (head[i] == name) return static_cast<int>(i);
        return -1;
    };
    const int cs = column(argv[3]), cx = column(argv[4]), cy = column(argv[5]);
    if (cs < 0 || cx < 0 || cy < 0) {
        std::fprintf(stderr, "%s: %s lacks a column of %s, %s, %s\n", argv[0], argv[1], argv[3],
                     argv[4], argv[5]);
        return 1;
    }
    std::vector<tolvane::Curve> curves;
    std::map<std::string, size_t> index;
    double ymax = 1.0;
    while (std::getline(in, line)) {
        const auto f = split(line);
        // The row must reach the rightmost of the three columns: with columns 0, 2 and 4 it needs
        // at least five fields, otherwise indexing below would run past the end.
        if (f.size() <= static_cast<size_t>(std::max({cs, cx, cy}))) continue;
        double x = 0.0, y = 0.0;
        // Both numbers are converted before the series is looked up, so a row that fails leaves no
        // empty curve behind.
        try {
            x = std::stod(f[static_cast<size_t>(cx)]);
            y = std::stod(f[static_cast<size_t>(cy)]);
        } catch (const std::exception&) {
            continue; // a row that is not numbers
        }
        // The current size is the index the new curve will get from push_back. For a known series
        // emplace changes nothing and returns the stored index.
        auto [it, added] = index.emplace(f[static_cast<size_t>(cs)], curves.size());
        if (added)
            curves.push_back({std::string(argv[3]) + " " + f[static_cast<size_t>(cs)], {}, {}});
        curves[it->second].x.push_back(x);
        curves[it->second].y.push_back(y);
        ymax = std::max(ymax, y);
    }
    tolvane::ChartAxes axes;
    axes.title = argc > 6 ? argv[6] : "";
    axes.xlabel = argc > 7 ? argv[7] : argv[4];
    axes.ylabel = argc > 8 ? argv[8] : argv[5];
    // A largest y of 20 gives an axis up to 21; if no y exceeds 1, ymax keeps its starting value
    // and the axis ends at 1.05.
    axes.ymax = 1.05 * ymax;
    std::string err;
    if (!tolvane::write_curves_png(curves, axes, argv[2], err)) {
        std::fprintf(stderr, "%s: %s\n", argv[0], err.c_str());
        return 2;
    }
    return 0;
}
