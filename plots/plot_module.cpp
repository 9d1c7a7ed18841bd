// The picture's entry point in the module the receiver loads for --plot (tolvane-plot.so): cairo
// and the libraries it brings are then mapped only into runs that draw.
#include "plots/plot.h"

extern "C" bool tolvane_write_plot(const tolvane::DecodeOutcome& o, const std::string& path,
                                   const std::string& shown, std::string& err) {
    return tolvane::write_plot(o, path, shown, err);
}
