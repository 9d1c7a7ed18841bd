// The Python module `tolvane`: decode a recording (a file or a numpy array) and make a
// transmission (a numpy array of samples), through the same library as the programs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/decoder.h"
#include "driver/summary_json.h"
#include "input/audio_file.h"
#include "output/output_dir.h"
#include "output/wav_bytes.h"
#include "transmit/transmission.h"

namespace py = pybind11;

namespace {

using tolvane::DecodeOptions;
using tolvane::DecodeOutcome;

// A private directory for a decode whose files are not wanted on disk: removed, with what the
// run left in it, when it goes.
class ScratchDir {
  public:
    // mkdtemp fills in the six X in place, so it needs a writable, terminated buffer, and it makes
    // the directory accessible to this user only. An empty TMPDIR counts as unset.
    ScratchDir() {
        const char* t = std::getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/tolvane-py.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data()))
            throw std::runtime_error(std::string("cannot make a temporary directory: ") +
                                     std::strerror(errno));
        path_ = buf.data();
    }
    // The names are collected first and removed once the listing is closed, so the directory does
    // not change under readdir. Only one level is cleared: a subdirectory would survive unlink and
    // make rmdir fail. Failures are ignored, as a destructor has no way to report them.
    ~ScratchDir() {
        if (DIR* d = ::opendir(path_.c_str())) {
            std::vector<std::string> names;
            while (const dirent* e = ::readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            ::closedir(d);
            for (const std::string& n : names) ::unlink((path_ + "/" + n).c_str());
        }
        ::rmdir(path_.c_str());
    }
    // A copy would remove the same directory a second time, possibly while the other object still
    // uses it.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Gives nullopt when the file cannot be opened, which O_NOFOLLOW extends to a name that is itself
// a symbolic link. A read interrupted by a signal is tried again.
std::optional<std::string> read_whole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string s;
    char buf[65536];
    for (;;) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        s.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    return s;
}

// One summary (of the run, or of one transmission of a scan) with the recovered bytes added.
void add_data(py::dict d, const std::string& dir) {
    // The defaults go in first, so the keys exist even when nothing was recovered. d is a
    // reference to the caller's dict although passed by value, so the changes show there. data
    // also stays None when the file cannot be opened.
    d["name"] = py::none();
    d["data"] = py::none();
    d["bad_ranges"] = py::list();
    if (!d.contains("file") || d["file"].is_none()) return;
    py::dict f = d["file"];
    const std::string name = py::str(f["name"]);
    d["name"] = f["name"];
    d["bad_ranges"] = f["bad_ranges"];
    if (auto bytes = read_whole(dir + "/" + name)) d["data"] = py::bytes(*bytes);
}

// Goes through the JSON summary, so the dict's fields follow outcome_json without a second list
// here. It needs the interpreter lock, and dir must still exist because add_data reads the
// recovered file from it.
py::dict outcome_dict(const DecodeOutcome& o, const std::string& dir) {
    py::dict d = py::module_::import("json").attr("loads")(tolvane::outcome_json(o));
    if (d.contains("transmissions")) {
        // With several transmissions each entry gets its own name and data, and the top-level keys
        // are set empty to keep the dict's shape. The borrow wraps the same dict, so the list's
        // entries are changed in place.
        for (py::handle t : d["transmissions"]) add_data(py::reinterpret_borrow<py::dict>(t), dir);
        d["name"] = py::none();
        d["data"] = py::none();
        d["bad_ranges"] = py::list();
    } else {
        add_data(d, dir);
    }
    d["report"] = o.report;
    d["messages"] = o.messages;
    return d;
}

// Float samples as the audio reader takes a float file: full scale 1.0 to 32767, rounded to
// nearest (halves away from zero) and clipped.
template <class T> std::vector<int16_t> to_int16(const T* x, size_t n) {
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        // 0.5 gives 16383.5 and becomes 16384; 1.5 gives 49151 and is clipped to 32767. NaN is
        // tested for separately because clamp lets it through and converting it to an integer is
        // undefined.
        const double s = std::round(static_cast<double>(x[i]) * 32767.0);
        v[i] = static_cast<int16_t>(std::isnan(s) ? 0.0 : std::clamp(s, -32768.0, 32767.0));
    }
    return v;
}

// Always returns a copy, so the decoder can run without the interpreter lock and without touching
// numpy's memory. Integer types other than int16 are refused, not rescaled.
std::vector<int16_t> samples_of(const py::array& a) {
    if (a.ndim() != 1) throw py::value_error("the recording must be a 1-D array of samples");
    const size_t n = static_cast<size_t>(a.shape(0));
    if (py::isinstance<py::array_t<int16_t>>(a)) {
        // The c_style conversion makes a strided view such as a[::2] contiguous; reading n values
        // from data() relies on that.
        const auto c = py::array_t<int16_t, py::array::c_style | py::array::forcecast>(a);
        return std::vector<int16_t>(c.data(), c.data() + n);
    }
    const py::dtype dt = a.dtype();
    // Kind 'f' covers every real floating-point width; all are converted to double first, so one
    // scaling routine serves them.
    if (dt.kind() == 'f') {
        const auto c = py::array_t<double, py::array::c_style | py::array::forcecast>(a);
        return to_int16(c.data(), n);
    }
    throw py::type_error("the samples must be int16 (full scale 32767) or float (full scale 1.0)");
}

// Runs before decode makes any directory, so a bad argument leaves nothing behind. py::value_error
// reaches the caller as ValueError.
DecodeOptions decode_options(bool strict, bool overwrite, bool scan, int threads, int channel) {
    if (threads < 0) throw py::value_error("threads must be 0 (all) or more");
    if (channel < 0) throw py::value_error("channel counts from 1 (0: the first)");
    DecodeOptions opt;
    opt.program = "tolvane (Python)";
    opt.strict = strict;
    opt.overwrite = overwrite;
    opt.scan = scan;
    opt.threads = threads;
    opt.channel = channel;
    return opt;
}

py::dict decode(const py::object& source, std::optional<double> rate,
                std::optional<std::string> out_dir, bool strict, bool overwrite, bool scan,
                int threads, int channel) {
    const DecodeOptions opt = decode_options(strict, overwrite, scan, threads, channel);
    // Declared ahead of the outcome and in function scope, so the directory outlives the calls to
    // outcome_dict that read from it, and goes on return or on an exception.
    std::optional<ScratchDir> scratch;
    if (!out_dir) scratch.emplace();
    const std::string dir_path = out_dir ? *out_dir : scratch->path();
    // The result is not looked at: an existing directory is fine, and any other failure shows in
    // dir.valid() just below.
    if (out_dir) ::mkdir(dir_path.c_str(), 0777); // one level, as the program's -o
    const tolvane::OutputDir dir(dir_path);
    if (!dir.valid()) throw py::value_error("out_dir " + dir_path + ": " + std::strerror(errno));

    DecodeOutcome o;
    if (py::isinstance<py::array>(source)) {
        const double r = rate.value_or(11025.0);
        // Written as a negated conjunction so that NaN is refused too. The upper limit is the
        // largest uint32_t, to which the rate is cast below; 44100.5 fails the floor test.
        if (!(r >= 1.0 && r <= 4294967295.0 && r == std::floor(r)))
            throw py::value_error("rate must be a whole number of Hz");
        // The samples are copied while the interpreter lock is still held. After the release no
        // Python object may be touched; an exception thrown there takes the lock back as the stack
        // unwinds, before pybind11 translates it.
        std::vector<int16_t> x = samples_of(source.cast<py::array>());
        py::gil_scoped_release unlocked;
        if (r == 11025.0) {
            o = tolvane::decode_samples(x.data(), static_cast<int64_t>(x.size()), "<array>", opt,
                                        dir);
        } else {
            // At another rate: read as a WAV file of that rate would be, resampled to 11025 Hz.
            std::vector<unsigned char> wav;
            if (!tolvane::canonical_wav_bytes(x, static_cast<uint32_t>(r), wav))
                throw std::length_error("the recording is too long");
            tolvane::AudioReadOptions ro;
            ro.t_period = 1.0 / 11025.0;
            tolvane::AudioReadResult ar = tolvane::read_audio_bytes(std::move(wav), ro);
            if (ar.error != tolvane::AudioError::kNone)
                throw std::runtime_error("the samples cannot be resampled from " +
                                         std::to_string(static_cast<long>(r)) +
                                         " Hz: " + ar.detail);
            std::vector<int16_t> y(static_cast<size_t>(ar.rec.nsamp()));
            ar.rec.read_samples(0, ar.rec.nsamp(), y.data());
            o = tolvane::decode_samples(y.data(), static_cast<int64_t>(y.size()), "<array>", opt,
                                        dir);
            o.input_rate = static_cast<int64_t>(r); // the array's own rate, as a file's header
        }
    } else {
        if (rate) throw py::value_error("rate is for arrays: a file's header gives its rate");
        // os.fspath turns a PathLike object into its path and raises TypeError for an object that
        // is no path. It is a Python call, so it comes before the release.
        const std::string path = py::str(py::module_::import("os").attr("fspath")(source));
        py::gil_scoped_release unlocked;
        o = tolvane::decode_file(path, opt, dir);
        // The lock is needed again before the dict is built. Destruction runs in reverse order, so
        // d goes while the lock is held, then locked gives it up and unlocked takes it back for
        // the return to Python.
        py::gil_scoped_acquire locked;
        py::dict d = outcome_dict(o, dir_path);
        if (d.contains("input")) d["input"]["path"] = path;
        return d;
    }
    return outcome_dict(o, dir_path);
}

py::array_t<int16_t> transmit(const py::bytes& data, const std::string& name, int mode,
                              int min_blocks, double prefix, double suffix, double level,
                              std::optional<double> papr, int threads) {
    // Copies the bytes into C++ memory under the lock, so that make_transmission can work without
    // it.
    const std::string body_s = data;
    const std::vector<uint8_t> body(body_s.begin(), body_s.end());
    tolvane::tx::TransmitOptions opt;
    opt.mode = mode;
    opt.min_blocks = min_blocks;
    opt.prefix_s = prefix;
    opt.suffix_s = suffix;
    opt.level_db = level;
    opt.papr_db = papr.value_or(0.0);
    // None is passed on as 0.0, meaning no limit. An explicit 0 would look the same from there on,
    // so it is refused here.
    if (papr && *papr == 0.0) throw py::value_error("papr must be 5 to 12 dB (None: no limit)");
    if (threads < 0) throw py::value_error("threads must be 0 (all) or more");
    opt.threads = threads;
    tolvane::tx::Transmission t;
    {
        // The inner block ends the release before the error is raised or the array allocated,
        // since both need the interpreter lock.
        py::gil_scoped_release unlocked;
        t = tolvane::tx::make_transmission(body, name, opt);
    }
    if (!t.ok()) {
        // Errors in the arguments become ValueError, the others RuntimeError, so a caller can tell
        // them apart.
        if (t.usage_error) throw py::value_error(t.error);
        throw std::runtime_error(t.error);
    }
    py::array_t<int16_t> out(static_cast<py::ssize_t>(t.samples.size()));
    std::copy(t.samples.begin(), t.samples.end(), out.mutable_data());
    return out;
}

} // namespace

PYBIND11_MODULE(tolvane, m) {
    // Resampled recordings are the same on every machine (see use_portable_resampling): set
    // before the module starts any thread.
    tolvane::use_portable_resampling();
    m.doc() = "Decode recordings of Tolvane transmissions and make transmissions.";
    m.attr("RATE") = 11025;
    // Arguments after kw_only can be given only by name. The std::optional parameters take None
    // through the converters in pybind11/stl.h, which is how decode sees that no rate or out_dir
    // was given.
    m.def("decode", &decode, py::arg("source"), py::arg("rate") = py::none(), py::kw_only(),
          py::arg("out_dir") = py::none(), py::arg("strict") = false, py::arg("overwrite") = false,
          py::arg("scan") = false, py::arg("threads") = 0, py::arg("channel") = 0,
          R"(Decodes a recording and returns its outcome as a dict.

source: a path (str or os.PathLike) of any audio file the receiver reads, or a 1-D numpy array
        of samples (int16, or float with full scale 1.0).
rate:   for an array, its sample rate in Hz (default 11025; another rate is resampled to 11025
        as a file of that rate would be). A file's header gives its own rate.
out_dir: when given, the recovered file and its block files are written there as the program
        writes them (made if it does not exist); otherwise they are kept only in the result.
strict, overwrite, scan, threads, channel: as the program's --strict, --overwrite, --scan,
        --threads and --channel.

The dict holds the fields of the program's --json summary (result, status, message,
exit_value, mode, blocks, file, quality, audio_level, final_line; with several transmissions
`transmissions`), and: name (the recovered file's name or None), data (its bytes or None),
bad_ranges, report and messages (the program's standard output and error).)");
    // The default of None for papr arrives as an empty optional, which keeps it distinct from a
    // number the caller wrote.
    m.def("transmit", &transmit, py::arg("data"), py::arg("name"), py::arg("mode") = 0,
          py::kw_only(), py::arg("min_blocks") = 3, py::arg("prefix") = 0.5,
          py::arg("suffix") = 0.5, py::arg("level") = 0.0, py::arg("papr") = py::none(),
          py::arg("threads") = 0,
          R"(Makes the transmission of `data` (bytes, at most 65535) sent as `name` (1 to 80 bytes)
in error-correction mode 0 to 3: a 1-D numpy int16 array at 11025 Hz, the samples the
transmitter program writes into its WAV file. prefix and suffix: seconds of silence before and
after; level: gain in dB; papr: a peak-to-mean power ratio to limit to (5 to 12 dB).)");
}
