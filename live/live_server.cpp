/*
 * Serves a live page over HTTP and pushes what the listening session reports to each connected
 * browser as server-sent events. The observer methods, called by the session, update the state
 * under one mutex and queue ready-made event text for the clients. An HTTP thread per event stream
 * waits on the condition variable, takes its client's queue and writes it out with the mutex
 * released, so a slow browser does not hold up listening. A new client first gets a snapshot of
 * the state kept here, then the changes. Queues are bounded: updates that can be missed are
 * skipped, and a client without room for the others is disconnected.
 */
#include "live/live_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "acquisition/tone_fit.h"
#include "design/design.h"
#include "live/page.h"
#include "spectral/real_fft.h"

namespace tolvane {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 11025;
constexpr unsigned kFftLen = 4096;
// 11025 / 8 is 1378 samples in whole numbers. The transform spans 4096, so successive frames
// overlap and a sample shows in about three of them when no frame is skipped.
constexpr int kHop = kRate / 8;    // a band frame for every eighth of a second of audio at most
constexpr double kTopHz = 3000.0;  // the band shown: 0 to this
constexpr size_t kBinsShown = 512; // columns of a band frame

// Text from a transmission may be any bytes: invalid UTF-8 is replaced, never refused.
std::string dump(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The blank line ends the event. The JSON is written without indentation and escapes line breaks
// inside strings, so a message containing one cannot split the event.
std::string sse(const Json& j) {
    return "data: " + dump(j) + "\n\n";
}

// A name for the Content-Disposition header: printable ASCII but quotes and backslashes.
std::string header_safe_name(const std::string& name) {
    std::string s;
    // Works byte by byte, so a character of two bytes in UTF-8 gives two underscores: a"é.jpg
    // becomes a___.jpg. The exact name travels beside it, percent-encoded.
    for (unsigned char c : name) s.push_back(c >= 32 && c < 127 && c != '"' && c != '\\' ? c : '_');
    return s.empty() ? "file" : s;
}

std::string percent_encoded(const std::string& name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s;
    // The unsigned type matters: a negative char would be an invalid argument to isalnum and would
    // give a negative index into kHex. The two bytes of é become %C3%A9, and a space becomes %20.
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
            s.push_back(static_cast<char>(c));
        } else {
            s.push_back('%');
            s.push_back(kHex[c >> 4]);
            s.push_back(kHex[c & 15]);
        }
    }
    return s;
}

} // namespace

// One event stream's queue.
struct LiveClient {
    // Events wait as finished text, and bytes is the sum of their sizes. Both are guarded by the
    // server's mutex, as the thread that queues and the one that writes are different.
    std::deque<std::string> events;
    size_t bytes = 0;
    bool closed = false; // stopped, or disconnected for falling behind
};

// A file this run wrote, as it was when written.
struct LiveFile {
    int transmission = 0;
    std::string name;
    int64_t size = 0;
    bool intact = false;
    // Device and inode identify the file itself, so that a download can tell when another file has
    // since taken its name.
    dev_t dev = 0;
    ino_t ino = 0;
    Json shown;
};

struct LiveServer::State {
    State(const LiveServerOptions& o, const OutputDir& d) : opt(o), dir(d) {}

    LiveServerOptions opt;
    const OutputDir& dir;
    httplib::Server http;
    std::thread serving;
    int port = -1;

    // Guards the clients and their queues, the kept state and the band's working data. HTTP
    // threads and the threads calling the observer methods both take it, so nothing slow, such as
    // a socket write or a file read, should be done while it is held.
    mutable std::mutex m;
    std::condition_variable cv;
    bool stopping = false;
    std::vector<std::shared_ptr<LiveClient>> clients;
    size_t queued = 0, peak_queued = 0;
    int64_t dropped = 0;

    // What a new client is sent first.
    std::map<int, Json> transmissions;
    // A file's id is its position here plus one, so entries must not be removed or reordered while
    // pages may hold links to them.
    std::vector<LiveFile> files;
    std::deque<std::string> messages;
    int64_t clipped_total = 0;

    // The band: the newest kFftLen samples, and the transform's tables and work arrays.
    std::vector<float> ring = std::vector<float>(kFftLen, 0.0f);
    // The next place to write, which is also where the oldest sample lies.
    size_t ring_at = 0;
    int64_t since_frame = 0;
    int peak = 0;
    double sum_sq = 0.0;
    int64_t frame_samples = 0, frame_clipped = 0;
    Clock::time_point last_frame{};
    std::vector<float> table = std::vector<float>(kFftLen / 4 + 1);
    std::vector<float> xr = std::vector<float>(kFftLen), yr = std::vector<float>(kFftLen),
                       yi = std::vector<float>(kFftLen), hann = std::vector<float>(kFftLen);
    double bin_hz = 0.0;

    // Queues an event for every client (m held). `droppable`: a client without room for it
    // simply misses it; otherwise a client without room is disconnected.
    void broadcast(const std::string& ev, bool droppable) {
        for (auto& c : clients) {
            if (c->closed) continue;
            // With a bound of 1000 bytes and 900 waiting, a 200-byte event does not fit. A band
            // frame is then skipped, but a change of state closes the client, since its page would
            // otherwise stay wrong. A new connection starts again from a snapshot.
            if (c->bytes + ev.size() > opt.queue_bytes) {
                if (droppable) continue;
                c->closed = true;
                // queued is the total over all clients, so what this one held leaves it here. With
                // bytes at 0, the release callback later subtracts nothing a second time.
                queued -= c->bytes;
                c->bytes = 0;
                c->events.clear();
                ++dropped;
                continue;
            }
            c->events.push_back(ev);
            c->bytes += ev.size();
            queued += ev.size();
        }
        peak_queued = std::max(peak_queued, queued);
        cv.notify_all();
    }

    Json& tx(int index) {
        // Indexing creates a null entry for an unknown transmission, which is then filled in, so
        // reports may come in without an earlier one having introduced the index. The map is
        // ordered by index, so the lowest ones go first beyond keep_transmissions.
        Json& t = transmissions[index];
        if (t.is_null())
            t = Json{{"type", "tx"}, {"index", index}, {"state", "heard"}, {"blocks", ""}};
        while (static_cast<int>(transmissions.size()) > opt.keep_transmissions)
            transmissions.erase(transmissions.begin());
        return t;
    }

    // Sends the whole record instead of the change, so a client that missed a droppable update is
    // put right by the next one that reaches it. An index no longer kept sends nothing.
    void send_tx(int index, bool droppable) {
        const auto it = transmissions.find(index);
        if (it != transmissions.end()) broadcast(sse(it->second), droppable);
    }

    void frame() {
        // Hann-windowed spectrum of the newest kFftLen samples, in dB below full scale.
        for (unsigned k = 0; k < kFftLen; ++k) xr[k] = ring[(ring_at + k) % kFftLen] * hann[k];
        real_fft(xr.data(), xr.data(), yr.data(), yi.data(), table.data(), kFftLen - 1, 0, 1);
        // A sine of amplitude A peaks at A * N / 2 in an N-point transform, and the Hann window,
        // whose mean is one half, halves that to A * N / 4. For 32768 and 4096 points this is
        // 33554432, which reads as 0 dB.
        const double full = 32768.0 * kFftLen / 4.0; // a full-scale sine's peak bin
        const size_t top = std::min<size_t>(kFftLen / 2, static_cast<size_t>(kTopHz / bin_hz));
        std::vector<int> db(kBinsShown, -140);
        // Bin 0, the constant offset, is left out. If bin_hz is 11025 / 4096, or 2.69, top is 1114
        // and about two bins share a column: bins 1 and 2 fall in column 0 and bin 3 in column 1.
        // The stronger one is kept, so a narrow tone is not averaged away.
        for (size_t b = 1; b < top; ++b) {
            const size_t col = b * kBinsShown / top;
            const double mag = std::hypot(static_cast<double>(yr[b]), static_cast<double>(yi[b]));
            // The tiny addend keeps the logarithm finite for an empty bin, giving -240 dB, which
            // the clamp then raises to -140.
            const int v = static_cast<int>(std::lround(20.0 * std::log10(mag / full + 1e-12)));
            db[col] = std::max(db[col], std::clamp(v, -140, 0));
        }
        const double rms = frame_samples > 0 ? std::sqrt(sum_sq / frame_samples) : 0.0;
        clipped_total += frame_clipped;
        Json j{{"type", "band"},
               {"top_hz", static_cast<double>(top) * bin_hz},
               {"db", db},
               {"peak_dbfs", 20.0 * std::log10(std::max(peak, 1) / 32768.0)},
               {"rms_dbfs", 20.0 * std::log10(std::max(rms, 1.0) / 32768.0)},
               {"clipped", frame_clipped},
               {"clipped_total", clipped_total}};
        broadcast(sse(j), true);
        // The levels start afresh here and nowhere else, so when frames are skipped the next one
        // covers all samples since the last frame sent.
        peak = 0;
        sum_sq = 0.0;
        frame_samples = frame_clipped = 0;
    }

    // The fixed figures of the signal, sent first. As this is part of each snapshot, a snapshot
    // that succeeds is not empty.
    Json hello() const {
        Json j{{"type", "hello"}, {"rate", kRate}};
        j["subcarriers"] = std::vector<double>(pm_nom_ctr.begin(), pm_nom_ctr.end());
        j["tones"] = std::vector<double>(std::begin(pm_nom_lt), std::end(pm_nom_lt));
        return j;
    }

    // The whole state, for a client that has just come (m held), within its queue's bound: the
    // oldest messages, then the oldest transmissions, are left out when it would not fit.
    std::vector<std::string> snapshot() const {
        std::vector<std::string> head{sse(hello())}, txs, rest, msgs;
        for (const auto& [i, t] : transmissions) txs.push_back(sse(t));
        for (size_t k = 0; k < files.size(); ++k) rest.push_back(sse(files[k].shown));
        for (const std::string& line : messages)
            msgs.push_back(sse({{"type", "msg"}, {"text", line}}));
        size_t total = 0;
        for (const auto* part : {&head, &txs, &rest, &msgs})
            for (const std::string& ev : *part) total += ev.size();
        size_t drop_msgs = 0, drop_txs = 0;
        while (total > opt.queue_bytes && drop_msgs < msgs.size())
            total -= msgs[drop_msgs++].size();
        while (total > opt.queue_bytes && drop_txs < txs.size()) total -= txs[drop_txs++].size();
        // The greeting and the files are not trimmed. If they alone exceed the bound, the empty
        // result tells serve_events to refuse the client.
        if (total > opt.queue_bytes) return {};
        std::vector<std::string> out = head;
        out.insert(out.end(), txs.begin() + static_cast<std::ptrdiff_t>(drop_txs), txs.end());
        out.insert(out.end(), rest.begin(), rest.end());
        out.insert(out.end(), msgs.begin() + static_cast<std::ptrdiff_t>(drop_msgs), msgs.end());
        return out;
    }

    void serve_events(const httplib::Request&, httplib::Response& res);
    void serve_file(const httplib::Request& req, httplib::Response& res);
};

void LiveServer::State::serve_events(const httplib::Request&, httplib::Response& res) {
    auto c = std::make_shared<LiveClient>();
    {
        // The snapshot is taken and the client added under one lock. Otherwise an event broadcast
        // between the two would be lost to this client, or reach it twice.
        std::lock_guard<std::mutex> lock(m);
        size_t open = 0;
        // Clients already closed stay in the list until their connection is released, and do not
        // use up a place.
        for (const auto& o : clients) open += o->closed ? 0 : 1;
        std::vector<std::string> first;
        if (!stopping && open < static_cast<size_t>(opt.max_clients)) first = snapshot();
        if (first.empty()) {
            res.status = 503;
            res.set_content("too many clients\n", "text/plain");
            return;
        }
        for (std::string& ev : first) {
            c->bytes += ev.size();
            c->events.push_back(std::move(ev));
        }
        queued += c->bytes;
        peak_queued = std::max(peak_queued, queued);
        // The list and both callbacks below share the client, so it lives until the last of them
        // lets go.
        clients.push_back(c);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, c](size_t, httplib::DataSink& sink) {
            std::unique_lock<std::mutex> lock(m);
            // Waits at most three seconds for something to send. The condition is tested before
            // sleeping, so events queued earlier, the snapshot among them, go out without a wait.
            if (!cv.wait_for(lock, std::chrono::seconds(3),
                             [&] { return c->closed || stopping || !c->events.empty(); })) {
                lock.unlock();
                return sink.write(": idle\n\n", 9); // keeps the connection known to be alive
            }
            // Returning false makes httplib end the connection, after which the release callback
            // takes the client off the list.
            if (c->closed || stopping) return false;
            std::string batch;
            // Takes events until the batch reaches 64 KiB, so the last may carry it beyond that.
            // Their bytes leave the queue's count now, before the write, which makes room for new
            // events while it goes on.
            while (!c->events.empty() && batch.size() < (64u << 10)) {
                batch += c->events.front();
                c->bytes -= c->events.front().size();
                queued -= c->events.front().size();
                c->events.pop_front();
            }
            lock.unlock();
            // A client that does not read blocks only this thread, until the write times out.
            return sink.write(batch.data(), batch.size());
        },
        [this, c](bool) {
            std::lock_guard<std::mutex> lock(m);
            // A client closed by stop() may still have bytes counted here; one dropped by
            // broadcast() has none left.
            queued -= c->bytes;
            c->bytes = 0;
            c->events.clear();
            c->closed = true;
            clients.erase(std::remove(clients.begin(), clients.end(), c), clients.end());
        });
}

void LiveServer::State::serve_file(const httplib::Request& req, httplib::Response& res) {
    LiveFile f;
    {
        std::lock_guard<std::mutex> lock(m);
        const std::string& digits = req.matches[1].str();
        // More than six digits become id 0, which is refused, so a long run of digits does not
        // reach strtol.
        const long id = digits.size() <= 6 ? std::strtol(digits.c_str(), nullptr, 10) : 0;
        if (id < 1 || id > static_cast<long>(files.size())) {
            res.status = 404;
            res.set_content("no such file\n", "text/plain");
            return;
        }
        // Copied so that the file can be opened and read without the mutex; the vector may grow
        // and move its entries meanwhile.
        f = files[static_cast<size_t>(id - 1)];
    }
    // Opened by the name the decoder gave it inside the output directory, and served only while
    // it is still the file that was written then.
    const int fd = dir.open(f.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    struct stat st {};
    std::string body;
    // The checks use the open descriptor, so they hold for the very file that is read. O_NOFOLLOW
    // refuses a symbolic link as the last part of the name, and O_NONBLOCK keeps the open from
    // hanging on a FIFO, which S_ISREG then rejects.
    bool ok = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == f.dev &&
              st.st_ino == f.ino && st.st_size <= opt.max_download;
    if (ok) {
        body.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < body.size()) {
            const ssize_t r = ::read(fd, body.data() + got, body.size() - got);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        // A file that shrank after fstat gives fewer bytes than expected and is refused instead of
        // being sent cut short.
        ok = got == body.size();
    }
    if (fd >= 0) ::close(fd);
    if (!ok) {
        res.status = 404;
        res.set_content("the file is no longer as it was written\n", "text/plain");
        return;
    }
    res.set_header("Content-Disposition", "attachment; filename=\"" + header_safe_name(f.name) +
                                              "\"; filename*=UTF-8''" + percent_encoded(f.name));
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(body), "application/octet-stream");
}

// Prepares the transform's tables, the limits and the routes; no port is opened until start(). The
// handlers refer to State, which stays at one address on the heap for the life of the server.
LiveServer::LiveServer(const LiveServerOptions& opt, const OutputDir& dir)
    : s_(std::make_unique<State>(opt, dir)) {
    State& s = *s_;
    s.bin_hz = init_fft_table(kFftLen, static_cast<float>(kDefaultTPeriod), s.table.data());
    for (unsigned k = 0; k < kFftLen; ++k)
        s.hann[k] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * k / kFftLen));
    const int threads = opt.max_clients + 4; // the event streams, and room for the rest
    // httplib takes ownership of the raw pointer. An event stream holds its thread for as long as
    // it is connected, so with no more threads than streams the page and its downloads could not
    // be served.
    s.http.new_task_queue = [threads] {
        return std::make_unique<httplib::ThreadPool>(static_cast<size_t>(threads)).release();
    };
    // The address is this run's alone: no second server may bind it beside this one.
    s.http.set_socket_options([](int sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    s.http.set_read_timeout(3, 0);
    s.http.set_write_timeout(2, 0);
    s.http.set_keep_alive_timeout(2);
    s.http.set_payload_max_length(4096);
    // With this policy a browser refuses inline script, inline styles and anything from another
    // host. Whatever the page comes to need has to be served by a route of its own below.
    s.http.set_default_headers(
        {{"X-Content-Type-Options", "nosniff"},
         {"Content-Security-Policy", "default-src 'none'; script-src 'self'; style-src 'self'; "
                                     "connect-src 'self'; img-src 'self'"},
         {"Referrer-Policy", "no-referrer"},
         {"X-Frame-Options", "DENY"}});
    s.http.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kLivePageHtml, "text/html; charset=utf-8");
    });
    s.http.Get("/live.js", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kLivePageScript, "text/javascript; charset=utf-8");
    });
    s.http.Get("/live.css", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kLivePageStyle, "text/css; charset=utf-8");
    });
    s.http.Get("/events", [&s](const httplib::Request& req, httplib::Response& res) {
        s.serve_events(req, res);
    });
    s.http.Get(R"(/file/([0-9]+))", [&s](const httplib::Request& req, httplib::Response& res) {
        s.serve_file(req, res);
    });
}

LiveServer::~LiveServer() {
    stop();
}

bool LiveServer::start(std::string& why) {
    State& s = *s_;
    // Port 0 lets the system choose, and the number chosen is what port() then returns. Binding
    // happens on the caller's thread, so a port in use is reported through why before any thread
    // exists.
    const int port = s.opt.port == 0
                         ? s.http.bind_to_any_port(s.opt.host)
                         : (s.http.bind_to_port(s.opt.host, s.opt.port) ? s.opt.port : -1);
    if (port < 0) {
        why = "cannot listen on " + s.opt.host + " port " + std::to_string(s.opt.port);
        return false;
    }
    s.port = port;
    s.serving = std::thread([&s] { s.http.listen_after_bind(); });
    // Serving has begun once the server says so (a stop before that would be missed).
    for (int i = 0; i < 5000 && !s.http.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

// The flag is set and the waiting streams are woken first, as join() would otherwise have to wait
// for them to time out. The mutex is released before joining because the release callbacks need
// it. A second call finds no thread to join and does no harm, so the destructor can call this
// again.
void LiveServer::stop() {
    State& s = *s_;
    {
        std::lock_guard<std::mutex> lock(s.m);
        s.stopping = true;
        for (auto& c : s.clients) c->closed = true;
    }
    s.cv.notify_all();
    if (s.serving.joinable()) {
        s.http.stop();
        s.serving.join();
    }
}

int LiveServer::port() const {
    return s_->port;
}
const std::string& LiveServer::host() const {
    return s_->opt.host;
}
int LiveServer::clients() const {
    std::lock_guard<std::mutex> lock(s_->m);
    int n = 0;
    for (const auto& c : s_->clients) n += c->closed ? 0 : 1;
    return n;
}
size_t LiveServer::queued_bytes() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->queued;
}
size_t LiveServer::peak_queued_bytes() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->peak_queued;
}
int64_t LiveServer::dropped_clients() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->dropped;
}

// Fills the ring and the level counters even with nobody watching, so a client that connects later
// sees a spectrum of real audio in its first frame. The sums stay in int and double, where -32768
// has an absolute value and its square fits.
void LiveServer::samples(int64_t, const int16_t* x, size_t n) {
    State& s = *s_;
    std::lock_guard<std::mutex> lock(s.m);
    for (size_t k = 0; k < n; ++k) {
        const int v = x[k];
        s.ring[s.ring_at] = static_cast<float>(v);
        s.ring_at = (s.ring_at + 1) % kFftLen;
        s.peak = std::max(s.peak, std::abs(v));
        s.sum_sq += static_cast<double>(v) * v;
        // Both ends of the range count as clipped, with -32767 included so that the test is
        // symmetric.
        s.frame_clipped += (v >= 32767 || v <= -32767) ? 1 : 0;
        ++s.frame_samples;
        if (++s.since_frame < kHop) continue;
        s.since_frame = 0;
        // The band is worked out only for someone watching, and at a bounded pace.
        const Clock::time_point now = Clock::now();
        if (s.clients.empty() ||
            now - s.last_frame < std::chrono::duration<double>(1.0 / s.opt.max_frames_per_second))
            continue;
        s.last_frame = now;
        s.frame();
    }
}

// Sent as it happens and not kept, so a client that connects later does not learn of it except
// through the messages.
void LiveServer::leader(int64_t at, const std::string& time, float foffset) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->broadcast(sse({{"type", "leader"}, {"sample", at}, {"time", time}, {"offset_hz", foffset}}),
                  true);
}

// Not droppable, like the other changes of state: a page must not miss that a transmission has
// begun decoding.
void LiveServer::received(int index, int64_t first, int64_t last, const std::string& time) {
    std::lock_guard<std::mutex> lock(s_->m);
    Json& t = s_->tx(index);
    t["state"] = "decoding";
    t["first"] = first;
    t["last"] = last;
    t["time"] = time;
    s_->send_tx(index, false);
}

void LiveServer::progress(int index, const char* stage, int percent) {
    std::lock_guard<std::mutex> lock(s_->m);
    Json& t = s_->tx(index);
    // Repeated reports are not sent again. A key not yet present is created as null and compares
    // unequal, so the first report goes out.
    if (t["stage"] == stage && t["percent"] == percent) return;
    t["stage"] = stage;
    t["percent"] = percent;
    s_->send_tx(index, true);
}

void LiveServer::block(int index, int block, bool good) {
    std::lock_guard<std::mutex> lock(s_->m);
    Json& t = s_->tx(index);
    std::string flags = t["blocks"].get<std::string>();
    if (block < 0 || block > 4096) return;
    // Blocks may be reported in any order, and the gaps are filled with dots: if block 2 is the
    // first and is good, the text becomes "..+". A later report for the same block overwrites its
    // mark.
    if (flags.size() <= static_cast<size_t>(block))
        flags.resize(static_cast<size_t>(block) + 1, '.');
    flags[static_cast<size_t>(block)] = good ? '+' : '-';
    t["blocks"] = flags;
    s_->send_tx(index, true);
}

void LiveServer::decoded(int index, const DecodeOutcome& o) {
    State& s = *s_;
    std::lock_guard<std::mutex> lock(s.m);
    Json& t = s.tx(index);
    // A file that was written but is not whole gives "damaged"; "failed" means that no file was
    // written.
    t["state"] = o.file_written && o.intact ? "intact" : o.file_written ? "damaged" : "failed";
    t["exit"] = o.exit_value;
    t["status"] = o.status;
    t["mode"] = o.mode_used;
    t["bad_blocks"] = o.nbad;
    t["block_count"] = o.blocks;
    t["final_line"] = o.final_line;
    t["stage"] = "";
    // Rounded to tenths, so 23.456 is shown as 23.5. The key is left out when the quality is not
    // known.
    if (o.quality.known) t["snr_db"] = std::round(o.quality.snr_db * 10.0) / 10.0;
    if (o.file_written) t["file"] = o.recovered;
    // The outcome goes out before the file's own event, so a page knows the transmission by the
    // time the file refers to it.
    s.send_tx(index, false);
    if (!o.file_written) return;
    LiveFile f;
    f.transmission = index;
    f.name = o.recovered;
    f.size = o.bytes_written;
    f.intact = o.intact;
    struct stat st {};
    // A name with a slash, one that cannot be examined or one that is not a regular file gets no
    // download entry; the outcome sent above stands regardless.
    if (o.recovered.find('/') != std::string::npos || !s.dir.lstat(o.recovered, st) ||
        !S_ISREG(st.st_mode))
        return;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    Json ranges = Json::array();
    for (const auto& r : o.bad_ranges) ranges.push_back({r.first, r.last});
    // The event is kept with the file, so the snapshot for a later client repeats exactly what was
    // sent here, with the same id.
    f.shown = Json{{"type", "file"},
                   {"id", s.files.size() + 1},
                   {"transmission", index},
                   {"name", f.name},
                   {"size", f.size},
                   {"intact", f.intact},
                   {"write_failed", o.write_failed},
                   {"bad_ranges", ranges}};
    s.files.push_back(f);
    s.broadcast(sse(f.shown), false);
}

// There is no decode to follow, so this closes the record: the leader's sample serves as its start
// and the reason takes the place of the decoder's final line.
void LiveServer::abandoned(int index, int64_t leader, const std::string& why) {
    std::lock_guard<std::mutex> lock(s_->m);
    Json& t = s_->tx(index);
    t["state"] = "abandoned";
    t["first"] = leader;
    t["final_line"] = why;
    s_->send_tx(index, false);
}

void LiveServer::message(const std::string& line) {
    std::lock_guard<std::mutex> lock(s_->m);
    // Kept for the snapshot, newest last, with the oldest going once there are more than
    // keep_messages. Clients already connected get each line as its own event.
    s_->messages.push_back(line);
    while (static_cast<int>(s_->messages.size()) > s_->opt.keep_messages) s_->messages.pop_front();
    s_->broadcast(sse({{"type", "msg"}, {"text", line}}), false);
}

} // namespace tolvane
