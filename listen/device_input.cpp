/*
 * Captures sound from an audio device and feeds it, as 11025 Hz mono, to a ListenSession until a
 * limit, a stop request or the end of the stream. PortAudio calls on_audio, which puts one channel
 * into the ring of a Capture; the loop in listen_device empties that ring about every 20 ms,
 * resamples if needed and passes the samples on. The two sides share just the ring and its atomic
 * counters, so neither waits for the other. PortAudio has to be loaded, then initialised, before a
 * device is looked up or opened, and is taken down in reverse order. Failures before the session
 * begins are reported as two message lines and an open-input or filter-memory status.
 */
#include "listen/device_input.h"

#include <dlfcn.h>
#include <fcntl.h>
#if TOLVANE_WITH_DEVICE
#include <portaudio.h>
#endif
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "listen/resampler.h"
#include "report/status.h"

namespace tolvane {

#if TOLVANE_WITH_DEVICE
namespace {

void put_line(Sink& s, const std::string& line) {
    s.write(line.data(), line.size());
    s.write("\n", 1);
    s.flush();
}

// The samples the device delivers, from its callback to the reading thread: a ring with one
// writer and one reader.
struct Capture {
    // Sized before the stream is opened and not resized afterwards, since the callback indexes it
    // without a lock.
    std::vector<int16_t> ring;
    // Running totals of samples written and read, not positions: wr - rd is the fill and the slot
    // is the total modulo the ring size. With 220500 slots, wr 220510 and rd 220000 mean 510
    // samples waiting and slot 10 written next.
    std::atomic<uint64_t> wr{0}, rd{0};
    std::atomic<uint64_t> lost{0}; // samples lost: the ring was full, or the device overran
    int channels = 1;
    int pick = 0;
    double rate = 11025.0;
    // Stays at -1 until a buffer with a usable time has come, so that no gap is worked out without
    // a predecessor.
    double next_adc = -1.0; // the callback's own: when the next buffer should begin
};

int on_audio(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo* ti,
             PaStreamCallbackFlags flags, void* user) {
    auto* c = static_cast<Capture*>(user);
    // After an overrun the loss is the distance between where this buffer begins and where the
    // last one ended. Expected at 10.0 s and begun at 10.5 s at 48000 Hz, it is 24000 samples.
    // Gaps below one sample or absurdly large, as from a clock that jumped, are not counted.
    if ((flags & paInputOverflow) && ti && c->next_adc > 0.0) {
        const double gap = (ti->inputBufferAdcTime - c->next_adc) * c->rate;
        if (gap >= 1.0 && gap < 1.0e9) c->lost.fetch_add(static_cast<uint64_t>(std::llround(gap)));
    }
    if (ti && ti->inputBufferAdcTime > 0.0)
        c->next_adc = ti->inputBufferAdcTime + static_cast<double>(frames) / c->rate;
    const auto* x = static_cast<const int16_t*>(input);
    const uint64_t cap = c->ring.size();
    uint64_t w = c->wr.load(std::memory_order_relaxed);
    // Acquire pairs with the reader's release of rd: a slot is reused only after its old sample
    // has been copied out.
    const uint64_t r = c->rd.load(std::memory_order_acquire);
    uint64_t dropped = 0;
    for (unsigned long f = 0; f < frames; ++f) {
        // With the ring full the newest samples are dropped and counted, because the waiting ones
        // belong to the reader and must not be overwritten.
        if (w - r >= cap) {
            ++dropped;
            continue;
        }
        // Frames are interleaved, so with 2 channels and pick 1 frame 5 is x[11]. A null input
        // buffer is stored as silence, which keeps the sample count in step with time.
        c->ring[w % cap] =
            x ? x[f * static_cast<unsigned long>(c->channels) + static_cast<unsigned long>(c->pick)]
              : int16_t{0};
        ++w;
    }
    // Published after the samples are in place; the release makes them visible to a reader that
    // sees the new total.
    c->wr.store(w, std::memory_order_release);
    if (dropped) c->lost.fetch_add(dropped);
    return paContinue;
}

// The audio libraries under PortAudio write their probing of every possible device to standard
// error; while the device is looked for and opened (before any other thread writes there), that
// goes to /dev/null.
struct QuietStderr {
    int saved = -1;
    QuietStderr() {
        // Text already buffered is written out before the descriptor changes, so that it still
        // reaches the real standard error.
        std::fflush(stderr);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // If /dev/null cannot be opened or the duplication fails, saved stays -1, standard error
        // is left as it was and restore does nothing.
        if (null < 0) return;
        saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (saved >= 0) ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    ~QuietStderr() { restore(); }
    void restore() {
        if (saved < 0) return;
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        // Makes a second call harmless: listen_device restores early, and the destructor calls
        // this again.
        saved = -1;
    }
};

// PortAudio's functions, from the library loaded when a device is listened to: a run that decodes
// a file maps none of the audio system's libraries, and runs where PortAudio is missing. The
// library stays mapped once loaded (RTLD_NODELETE), since the audio libraries under it may leave
// handlers behind.
struct PortAudio {
    struct Close {
        void operator()(void* h) const { ::dlclose(h); }
    };
    std::unique_ptr<void, Close> lib;
    // decltype takes just the types from the header without using the functions, so these pointers
    // create no link-time dependency on PortAudio.
    decltype(&Pa_Initialize) Initialize = nullptr;
    decltype(&Pa_Terminate) Terminate = nullptr;
    decltype(&Pa_GetDeviceCount) GetDeviceCount = nullptr;
    decltype(&Pa_GetDeviceInfo) GetDeviceInfo = nullptr;
    decltype(&Pa_GetDefaultInputDevice) GetDefaultInputDevice = nullptr;
    decltype(&Pa_IsFormatSupported) IsFormatSupported = nullptr;
    decltype(&Pa_OpenStream) OpenStream = nullptr;
    decltype(&Pa_StartStream) StartStream = nullptr;
    decltype(&Pa_StopStream) StopStream = nullptr;
    decltype(&Pa_CloseStream) CloseStream = nullptr;
    decltype(&Pa_IsStreamActive) IsStreamActive = nullptr;
    decltype(&Pa_GetErrorText) GetErrorText = nullptr;

    // Loads the library and every function; false with `why` set when it cannot.
    bool load(std::string& why) {
        lib.reset(::dlopen("libportaudio.so.2", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
        if (!lib) {
            const char* e = ::dlerror();
            why = std::string("PortAudio cannot be loaded (") + (e ? e : "libportaudio.so.2") + ")";
            return false;
        }
        bool all = true;
        const auto get = [&](auto& fn, const char* sym) {
            // The pointer type comes from the member passed in, so each name must be paired with
            // its own member: a mismatch would compile and fail when called.
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib.get(), sym));
            all = all && fn != nullptr;
        };
        get(Initialize, "Pa_Initialize");
        get(Terminate, "Pa_Terminate");
        get(GetDeviceCount, "Pa_GetDeviceCount");
        get(GetDeviceInfo, "Pa_GetDeviceInfo");
        get(GetDefaultInputDevice, "Pa_GetDefaultInputDevice");
        get(IsFormatSupported, "Pa_IsFormatSupported");
        get(OpenStream, "Pa_OpenStream");
        get(StartStream, "Pa_StartStream");
        get(StopStream, "Pa_StopStream");
        get(CloseStream, "Pa_CloseStream");
        get(IsStreamActive, "Pa_IsStreamActive");
        get(GetErrorText, "Pa_GetErrorText");
        if (!all) why = "PortAudio lacks a function this program uses";
        return all;
    }
};

// Initialises PortAudio for its lifetime and terminates it only if that succeeded. It must be
// declared after the loaded library and before any stream, so that it is destroyed between them.
struct PaLibrary {
    const PortAudio& pa;
    bool ok = false;
    explicit PaLibrary(const PortAudio& a) : pa(a), ok(a.Initialize() == paNoError) {}
    ~PaLibrary() {
        if (ok) pa.Terminate();
    }
};

struct PaStreamCloser {
    const PortAudio* pa;
    void operator()(PaStream* s) const {
        // Stopping first ends the callbacks, so the Capture they write to can be freed afterwards.
        // The result is ignored, and a stream that was never started is still closed.
        pa->StopStream(s);
        pa->CloseStream(s);
    }
};

// Quoted names of the devices that can record, for error messages. PortAudio must still be
// initialised; a negative count, its way of reporting an error, skips the loop and gives "none".
std::string input_devices(const PortAudio& pa) {
    std::string s;
    const int n = pa.GetDeviceCount();
    for (int i = 0; i < n; ++i) {
        const PaDeviceInfo* d = pa.GetDeviceInfo(i);
        if (!d || d->maxInputChannels < 1) continue;
        s += std::string(s.empty() ? "" : ", ") + "\"" + d->name + "\"";
    }
    return s.empty() ? "none" : s;
}

// An exact name wins over a partial one wherever it stands: with "USB Audio" listed before "USB",
// asking for "USB" gives the second. Otherwise the first device containing the text is taken, case
// sensitive, or paNoDevice if there is none.
int find_device(const PortAudio& pa, const std::string& name) {
    if (name == "default") return pa.GetDefaultInputDevice();
    const int n = pa.GetDeviceCount();
    int part = paNoDevice;
    for (int i = 0; i < n; ++i) {
        const PaDeviceInfo* d = pa.GetDeviceInfo(i);
        if (!d || d->maxInputChannels < 1) continue;
        if (name == d->name) return i;
        if (part == paNoDevice && std::string(d->name).find(name) != std::string::npos) part = i;
    }
    return part;
}

// The list comes in as text because it can be gathered only while PortAudio is running, and some
// failures happen before that.
DecodeOutcome device_failed(Sink& messages, const std::string& why, const std::string& list) {
    put_line(messages, erexmsg[kStatusOpenInput]);
    put_line(messages, why + " (input devices: " + list + ")");
    DecodeOutcome o;
    o.status = kStatusOpenInput;
    o.exit_value = exit_value(kStatusOpenInput, 0);
    return o;
}

} // namespace
#endif

std::string wall_time(double seconds) {
    // floor rather than a plain cast, so that times before the epoch also round down to the second
    // they lie in.
    const std::time_t t = static_cast<std::time_t>(std::floor(seconds));
    std::tm tm{};
    localtime_r(&t, &tm);
    char b[16];
    std::snprintf(b, sizeof b, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return b;
}

#if TOLVANE_WITH_DEVICE
DecodeOutcome listen_device(const std::string& name, const ListenOptions& opt, Sink& report,
                            Sink& messages, const OutputDir& dir) {
    // The order of the locals matters, as they are destroyed in reverse: the stream closes before
    // the ring is freed, then PortAudio terminates, and the library handle goes last.
    PortAudio api;
    if (std::string why; !api.load(why)) return device_failed(messages, why, "none");
    QuietStderr quiet;
    PaLibrary pa(api);
    if (!pa.ok) {
        quiet.restore();
        return device_failed(messages, "the audio system cannot be started", "none");
    }
    const int dev = find_device(api, name);
    if (dev == paNoDevice) {
        // Gathered while standard error is still diverted, then restored before the message, which
        // may be bound for it.
        const std::string list = input_devices(api);
        quiet.restore();
        return device_failed(messages, "no input device \"" + name + "\"", list);
    }
    const PaDeviceInfo* info = api.GetDeviceInfo(dev);
    auto cap = std::make_unique<Capture>();
    PaStreamParameters p{};
    p.device = dev;
    p.sampleFormat = paInt16;
    p.suggestedLatency = info->defaultHighInputLatency;
    // Mono at 11025 Hz when the device has it; else its own rate, resampled here.
    const int want = opt.decode.channel == 0 ? 1 : opt.decode.channel;
    if (want > info->maxInputChannels) {
        const std::string list = input_devices(api);
        quiet.restore();
        return device_failed(messages,
                             "--channel " + std::to_string(want) + " asked for, but \"" +
                                 info->name + "\" has " + std::to_string(info->maxInputChannels),
                             list);
    }
    p.channelCount = want == 1 ? 1 : want;
    double rate = 11025.0;
    if (api.IsFormatSupported(&p, nullptr, rate) != paFormatIsSupported)
        rate = info->defaultSampleRate;
    // Some devices refuse mono, so two channels are tried for the first channel, with 11025 Hz
    // again preferred. If that is refused too, the default rate stays and OpenStream decides.
    if (api.IsFormatSupported(&p, nullptr, rate) != paFormatIsSupported && p.channelCount == 1) {
        p.channelCount = std::min(2, info->maxInputChannels);
        if (api.IsFormatSupported(&p, nullptr, 11025.0) == paFormatIsSupported) rate = 11025.0;
    }
    cap->channels = p.channelCount;
    cap->pick = want - 1;
    cap->rate = rate;
    // At 48000 Hz this is 960000 slots; the loop may be held up that long before samples are
    // dropped.
    cap->ring.assign(static_cast<size_t>(rate * 20), 0); // 20 s of audio
    PaStream* raw = nullptr;
    const PaError e = api.OpenStream(&raw, &p, nullptr, rate, paFramesPerBufferUnspecified,
                                     paClipOff, on_audio, cap.get());
    const std::string list = e != paNoError ? input_devices(api) : std::string();
    quiet.restore();
    if (e != paNoError)
        return device_failed(
            messages,
            std::string("\"") + info->name + "\" cannot be opened: " + api.GetErrorText(e), list);
    std::unique_ptr<PaStream, PaStreamCloser> stream(raw, PaStreamCloser{&api});
    std::unique_ptr<StreamResampler> rs;
    if (rate != 11025.0) {
        rs = std::make_unique<StreamResampler>(rate);
        if (!rs->ok()) {
            put_line(messages, erexmsg[kStatusFilterMemory]);
            DecodeOutcome o;
            o.status = kStatusFilterMemory;
            o.exit_value = exit_value(kStatusFilterMemory, 0);
            return o;
        }
    }
    const double start =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    ListenOptions lo = opt;
    lo.clock = WallClock{start};
    const std::string shown = std::string("device \"") + info->name + "\"";
    lo.shown_name = shown;
    DecodeOutcome o;
    {
        ListenSession session(lo, report, messages, dir);
        // Said once the device delivers: a sound played from the moment the line appears is
        // heard whole, however long the audio system takes to start.
        if (const PaError se = api.StartStream(stream.get()); se != paNoError) {
            o = session.finish(std::string("cannot start ") + shown + ": " + api.GetErrorText(se));
            return o;
        }
        char what[160];
        std::snprintf(what, sizeof what, "listening to %s at %.0f Hz%s", shown.c_str(), rate,
                      rate != 11025.0 ? ", resampled to 11025 Hz" : "");
        session.say(what);
        std::vector<float> wide;
        std::vector<int16_t> x, y;
        uint64_t lost_seen = 0;
        std::string why;
        for (;;) {
            // A negative max_samples means no limit. The position is that of the session's
            // listener, and is checked once per round.
            if (opt.max_samples >= 0 && session.listener().position() >= opt.max_samples) {
                why = "listening ended after " + stream_time(session.listener().position()) +
                      " (--duration)";
                break;
            }
            if (opt.stop && opt.stop->load()) {
                why = "listening interrupted at " + lo.clock(session.listener().position());
                break;
            }
            // Both 0 (stopped) and a negative error code end the listening.
            if (api.IsStreamActive(stream.get()) != 1) {
                why = shown + " stopped delivering audio";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const uint64_t w = cap->wr.load(std::memory_order_acquire);
            uint64_t r = cap->rd.load(std::memory_order_relaxed);
            x.clear();
            for (; r < w; ++r) x.push_back(cap->ring[r % cap->ring.size()]);
            cap->rd.store(r, std::memory_order_release);
            // Read after the ring is drained, so that the silence for a loss follows the samples
            // that were waiting before it.
            const uint64_t lost = cap->lost.load();
            y.clear();
            if (rs) {
                // Widened without scaling: the resampler gets values on the 16-bit scale.
                wide.assign(x.begin(), x.end());
                rs->process(wide.data(), wide.size(), y);
            } else {
                y.swap(x);
            }
            session.feed(y.data(), y.size());
            if (lost > lost_seen) {
                // As much silence as was lost, at 11025 Hz, so that the blocks keep their timing.
                const double n = static_cast<double>(lost - lost_seen);
                lost_seen = lost;
                // The loss is counted at the device's rate: 4800 samples at 48000 Hz are 1102.5 at
                // 11025 Hz, rounded to 1103.
                session.lost(std::llround(n * 11025.0 / rate));
            }
        }
        o = session.finish(why);
    }
    return o;
}

#else
// A build without PortAudio's header (configured with TOLVANE_WITH_DEVICE off, or without
// portaudio19-dev) cannot listen to a device; it says so as a device that cannot be opened.
DecodeOutcome listen_device(const std::string& name, const ListenOptions&, Sink&, Sink& messages,
                            const OutputDir&) {
    // Gives the same status and exit value as device_failed, so a caller handles both builds
    // alike. The lines are written directly because put_line is not compiled here.
    const std::string why = name + ": this build cannot listen to audio devices (it was built "
                                   "without PortAudio)";
    messages.write(erexmsg[kStatusOpenInput], std::strlen(erexmsg[kStatusOpenInput]));
    messages.write("\n", 1);
    messages.write(why.data(), why.size());
    messages.write("\n", 1);
    messages.flush();
    DecodeOutcome o;
    o.status = kStatusOpenInput;
    o.exit_value = exit_value(kStatusOpenInput, 0);
    return o;
}
#endif

} // namespace tolvane
