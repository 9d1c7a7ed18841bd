/*
 * Finds the drawing module by its place relative to the running program, loads it and passes the
 * call on to its C entry point. program_dir supplies the base directory, and
 * write_plot_with_module tries two paths under it, turning each way of failing into one message in
 * err.
 */
#include "plots/plot_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace tolvane {

namespace {

constexpr const char* kModule = "tolvane-plot.so";

// The module, and cairo with it, stays mapped once loaded (RTLD_NODELETE): the font libraries
// under cairo keep their configuration until the process ends.
struct ModuleClose {
    void operator()(void* h) const { ::dlclose(h); }
};
using Module = std::unique_ptr<void, ModuleClose>;

// The directory the running program lies in, with a trailing slash; empty when unknown.
std::string program_dir() {
    // readlink adds no terminator, so the string is built from the returned length.
    std::vector<char> buf(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    const std::string exe(buf.data(), static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash + 1);
}

} // namespace

bool write_plot_with_module(const DecodeOutcome& o, const std::string& path, std::string& err) {
    return write_plot_with_module(o, path, path, err);
}

bool write_plot_with_module(const DecodeOutcome& o, const std::string& target,
                            const std::string& path, std::string& err) {
    const std::string dir = program_dir();
    std::string why;
    Module m;
    if (dir.empty())
        why = "the program's directory is unknown";
    else
        for (const std::string& where : {dir + kModule, dir + "../lib/tolvane/" + kModule}) {
            m.reset(::dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
            if (m) break;
            const char* e = ::dlerror();
            // Collects the loader's reason for each failed path, so the final message explains
            // both.
            why += (why.empty() ? "" : "; ") + std::string(e ? e : where);
        }
    if (!m) {
        err = "cannot draw " + path + ": the picture module " + kModule + " cannot be loaded (" +
              why + ")";
        return false;
    }
    using Draw =
        bool (*)(const DecodeOutcome&, const std::string&, const std::string&, std::string&);
    // Name and signature must match the extern "C" function in the module: neither the compiler
    // nor the loader checks this cast. m stays open until draw has returned.
    const auto draw = reinterpret_cast<Draw>(::dlsym(m.get(), "tolvane_write_plot"));
    if (draw == nullptr) {
        err = "cannot draw " + path + ": the picture module " + kModule + " has no entry point";
        return false;
    }
    return draw(o, target, path, err);
}

} // namespace tolvane
