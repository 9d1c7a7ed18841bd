// The live page's server: only the files this run wrote are served, by their number; the address
// is the one given; texts from a transmission reach the page as data; clients that never read
// neither hold the feeding up nor make the queues grow past their bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "driver/cli.h"
#include "live/live_server.h"
#include "live/page.h"
#include "tests/common/test_util.h"

namespace {

using tolvane::LiveServer;
using tolvane::LiveServerOptions;

// A connected socket to addr:port (-1 when refused), its receive buffer `rcvbuf` bytes if given.
int connect_to(const char* addr, int port, int rcvbuf = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, addr, &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_all(int fd, const std::string& s) {
    ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

struct Response {
    int status = 0;
    std::string headers;
    std::string body;
};

// One request as written, byte for byte (no client-side normalisation of the path).
Response request(int port, const std::string& method, const std::string& target) {
    Response r;
    const int fd = connect_to("127.0.0.1", port);
    if (fd < 0) return r;
    send_all(fd, method + " " + target +
                     " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        all.append(buf, static_cast<size_t>(n));
    ::close(fd);
    const size_t end = all.find("\r\n\r\n");
    if (all.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
    r.status = std::atoi(all.c_str() + 9);
    r.headers = all.substr(0, end);
    r.body = all.substr(end + 4);
    return r;
}

// Reads the event stream from fd until `until` returns true for the events so far (or 20 s).
std::vector<nlohmann::json>
read_events(int fd, const std::function<bool(const std::vector<nlohmann::json>&)>& until) {
    std::vector<nlohmann::json> events;
    std::string pending;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    auto last = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end && !until(events)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) break;
        if (n < 0) {
            // Nothing more for a second after some events: that is all there is for now.
            if (!events.empty() &&
                std::chrono::steady_clock::now() - last > std::chrono::seconds(1))
                break;
            continue;
        }
        last = std::chrono::steady_clock::now();
        pending.append(buf, static_cast<size_t>(n));
        for (size_t at; (at = pending.find("\n\n")) != std::string::npos;) {
            const std::string ev = pending.substr(0, at);
            pending.erase(0, at + 2);
            const size_t data = ev.find("data: ");
            if (data != std::string::npos)
                events.push_back(nlohmann::json::parse(ev.substr(data + 6)));
        }
    }
    return events;
}

tolvane::DecodeOutcome written(const std::string& name, int64_t size) {
    tolvane::DecodeOutcome o;
    o.file_written = true;
    o.intact = true;
    o.recovered = name;
    o.bytes_written = size;
    o.final_line = "file " + name + " is complete";
    return o;
}

class LiveFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir(tmp_.file("out").c_str(), 0777), 0);
        ASSERT_TRUE(tvtest::write_file(tmp_.file("out/kept.bin"), kept_));
        ASSERT_TRUE(tvtest::write_file(tmp_.file("out/secret.txt"), "not written by the run"));
        ASSERT_TRUE(tvtest::write_file(tmp_.file("outside.txt"), "outside the directory"));
        dir_ = std::make_unique<tolvane::OutputDir>(tmp_.file("out"));
        server_ = std::make_unique<LiveServer>(LiveServerOptions{}, *dir_);
        std::string why;
        ASSERT_TRUE(server_->start(why)) << why;
        server_->decoded(1, written("kept.bin", static_cast<int64_t>(kept_.size())));
    }
    tvtest::TempDir tmp_;
    const std::string kept_ = std::string("kept\0bytes\xff", 11);
    std::unique_ptr<tolvane::OutputDir> dir_;
    std::unique_ptr<LiveServer> server_;
};

TEST_F(LiveFiles, OnlyTheRunsOwnFilesAreServedAndOnlyByNumber) {
    const Response ok = request(server_->port(), "GET", "/file/1");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, kept_);
    EXPECT_NE(ok.headers.find("Content-Disposition: attachment; filename=\"kept.bin\""),
              std::string::npos)
        << ok.headers;
    const char* refused[] = {"/file/0",
                             "/file/2",
                             "/file/-1",
                             "/file/1x",
                             "/file/999999999999999999999",
                             "/file/../secret.txt",
                             "/file/..%2fsecret.txt",
                             "/file/%2e%2e/secret.txt",
                             "/file/%2e%2e%2f%2e%2e%2foutside.txt",
                             "/file/1/../../outside.txt",
                             "/file//etc/passwd",
                             "/file/%2fetc%2fpasswd",
                             "/file/secret.txt",
                             "/file/kept.bin",
                             "/secret.txt",
                             "/../outside.txt",
                             "/out/kept.bin"};
    for (const char* target : refused) {
        const Response r = request(server_->port(), "GET", target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body.find("not written by the run"), std::string::npos) << target;
        EXPECT_EQ(r.body.find("outside the directory"), std::string::npos) << target;
    }
    // Only reads: nothing answers another method with the file.
    for (const char* method : {"POST", "PUT", "DELETE"}) {
        const Response r = request(server_->port(), method, "/file/1");
        EXPECT_NE(r.status, 200) << method;
        EXPECT_NE(r.status, 0) << method;
    }
}

TEST_F(LiveFiles, AFileReplacedSinceItWasWrittenIsNoLongerServed) {
    ASSERT_TRUE(tvtest::write_file(tmp_.file("out/other"), "someone else's bytes"));
    ASSERT_EQ(::rename(tmp_.file("out/other").c_str(), tmp_.file("out/kept.bin").c_str()), 0);
    const Response r = request(server_->port(), "GET", "/file/1");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body.find("someone else"), std::string::npos);
    // A link put where the file was is not followed either.
    ASSERT_EQ(::unlink(tmp_.file("out/kept.bin").c_str()), 0);
    ASSERT_EQ(::symlink("../outside.txt", tmp_.file("out/kept.bin").c_str()), 0);
    EXPECT_EQ(request(server_->port(), "GET", "/file/1").status, 404);
}

TEST_F(LiveFiles, ThePageIsServedWithItsScriptAndStyleAndAStrictPolicy) {
    const Response page = request(server_->port(), "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, tolvane::kLivePageHtml);
    EXPECT_NE(page.headers.find("Content-Security-Policy: default-src 'none'; script-src 'self'"),
              std::string::npos)
        << page.headers;
    EXPECT_EQ(request(server_->port(), "GET", "/live.js").body, tolvane::kLivePageScript);
    EXPECT_EQ(request(server_->port(), "GET", "/live.css").body, tolvane::kLivePageStyle);
    // Nothing from elsewhere: no address outside the page's own in any of it.
    for (const char* text :
         {tolvane::kLivePageHtml, tolvane::kLivePageScript, tolvane::kLivePageStyle})
        EXPECT_EQ(std::string(text).find("//"), std::string(text).find("// "))
            << "a URL in the page";
}

TEST_F(LiveFiles, AHostileFileNameReachesThePageAsText) {
    // Markup, quotes, an attempt at a second event, and bytes that are not UTF-8.
    const std::string name =
        "<img src=x onerror=alert(1)>\"'&amp;\n\ndata: {\"type\":\"file\"}\xff.bin";
    ASSERT_TRUE(tvtest::write_file(tmp_.file("out/" + name), "x"));
    const int fd = connect_to("127.0.0.1", server_->port());
    ASSERT_GE(fd, 0);
    send_all(fd, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    // (Told once the stream is followed, so that it comes as an event and not in the first state.)
    for (int i = 0; i < 200 && server_->clients() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server_->decoded(2, written(name, 1));
    const auto events = read_events(fd, [](const auto& ev) {
        int files = 0;
        for (const auto& e : ev) files += e["type"] == "file";
        return files >= 2;
    });
    ::close(fd);
    std::vector<std::string> names;
    for (const auto& e : events)
        if (e["type"] == "file") names.push_back(e["name"]);
    const std::string shown = name.substr(0, name.size() - 5) + "\xef\xbf\xbd.bin"; // U+FFFD
    EXPECT_EQ(names, (std::vector<std::string>{"kept.bin", shown}));
    const Response r = request(server_->port(), "GET", "/file/2");
    EXPECT_EQ(r.status, 200);
    const size_t cd = r.headers.find("Content-Disposition: ");
    ASSERT_NE(cd, std::string::npos);
    const std::string disposition = r.headers.substr(cd, r.headers.find("\r\n", cd) - cd);
    EXPECT_EQ(disposition, "Content-Disposition: attachment; filename=\"<img src=x "
                           "onerror=alert(1)>_'&amp;__data: {_type_:_file_}_.bin\"; "
                           "filename*=UTF-8''%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E%22%27%"
                           "26amp%3B%0A%0Adata%3A%20%7B%22type%22%3A%22file%22%7D%FF.bin");
    // The script puts texts into the page as text only.
    const std::string script = tolvane::kLivePageScript;
    for (const char* sink :
         {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval("})
        EXPECT_EQ(script.find(sink), std::string::npos) << sink;
}

TEST(LiveAddress, TheServerAnswersOnlyOnTheAddressGiven) {
    tvtest::TempDir tmp;
    tolvane::OutputDir dir(tmp.path());
    LiveServer server(LiveServerOptions{}, dir);
    std::string why;
    ASSERT_TRUE(server.start(why)) << why;
    EXPECT_EQ(server.host(), "127.0.0.1");
    const int here = connect_to("127.0.0.1", server.port());
    EXPECT_GE(here, 0);
    if (here >= 0) ::close(here);
    // Another address of the loopback network reaches this machine, but not the server.
    const int other = connect_to("127.0.0.2", server.port());
    EXPECT_LT(other, 0);
    if (other >= 0) ::close(other);
    // A port already taken is said, not silently moved.
    LiveServerOptions same;
    same.port = server.port();
    LiveServer second(same, dir);
    EXPECT_FALSE(second.start(why));
    EXPECT_EQ(why, "cannot listen on 127.0.0.1 port " + std::to_string(server.port()));
}

struct AddressCase {
    const char* text;
    bool ok;
    const char* host;
    int port;
};

TEST(LiveAddress, ParsedFromTheCommandLine) {
    const AddressCase cases[] = {
        {"8080", true, "127.0.0.1", 8080},
        {"0", true, "127.0.0.1", 0},
        {"0.0.0.0:80", true, "0.0.0.0", 80},
        {"[::1]:9000", true, "::1", 9000},
        {"localhost:65535", true, "localhost", 65535},
        {"65536", false, "", 0},
        {"", false, "", 0},
        {":8080", false, "", 0},
        {"a:b:8080", false, "", 0},
        {"host:", false, "", 0},
        {"-1", false, "", 0},
        {"80x", false, "", 0},
        {"[]:80", false, "", 0},
        {"000080", false, "", 0},
    };
    for (const AddressCase& c : cases) {
        std::string host = "unset";
        int port = -7;
        EXPECT_EQ(tolvane::parse_http_address(c.text, host, port), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
    const tolvane::CliArgs a = tolvane::parse_cli({"--listen", "-", "--http", "8080"});
    EXPECT_EQ(a.action, tolvane::CliArgs::Action::kRun);
    EXPECT_EQ(a.http_host, "127.0.0.1");
    EXPECT_EQ(a.http_port, 8080);
    EXPECT_EQ(tolvane::parse_cli({"--http", "8080", "rec.wav"}).error,
              "--http needs --listen or --device");
    EXPECT_EQ(tolvane::parse_cli({"--listen", "-", "--http=x"}).error,
              "--http needs [ADDR:]PORT, a port from 0 to 65535");
    EXPECT_EQ(tolvane::parse_cli({"--http"}).error,
              "--http needs [ADDR:]PORT, a port from 0 to 65535");
}

TEST(LiveClients, ClientsThatNeverReadAreBoundedAndDoNotHoldTheFeedUp) {
    tvtest::TempDir tmp;
    tolvane::OutputDir dir(tmp.path());
    LiveServerOptions opt;
    opt.max_clients = 8;
    opt.queue_bytes = 64 << 10;
    LiveServer server(opt, dir);
    std::string why;
    ASSERT_TRUE(server.start(why)) << why;
    // 50 clients ask for the events and never read (a small receive window, so that the
    // connection backs up soon).
    std::vector<int> fds;
    for (int i = 0; i < 50; ++i) {
        const int fd = connect_to("127.0.0.1", server.port(), 2048);
        ASSERT_GE(fd, 0);
        send_all(fd, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
        fds.push_back(fd);
    }
    for (int i = 0; i < 500 && server.clients() < opt.max_clients; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.clients(), opt.max_clients);
    // Far more than the queues hold: messages (never dropped on their own, so the clients fall
    // behind) and the audio band.
    const std::string line(200, 'm');
    std::vector<int16_t> audio(11025);
    for (size_t k = 0; k < audio.size(); ++k)
        audio[k] = static_cast<int16_t>((k * 7919) % 20000 - 10000);
    for (int i = 0; i < 20000; ++i) {
        server.message(line);
        if (i % 100 == 0) server.samples(0, audio.data(), audio.size());
        EXPECT_LE(server.clients(), opt.max_clients);
    }
    const size_t bound = static_cast<size_t>(opt.max_clients) * opt.queue_bytes;
    EXPECT_LE(server.peak_queued_bytes(), bound);
    EXPECT_GT(server.dropped_clients(), 0);
    // Once they are gone, a client that reads is served again, and is sent the state so far
    // (bounded too).
    for (int fd : fds) ::close(fd);
    int reader = -1;
    std::vector<nlohmann::json> events;
    for (int attempt = 0; attempt < 120 && events.empty(); ++attempt) {
        reader = connect_to("127.0.0.1", server.port());
        ASSERT_GE(reader, 0);
        send_all(reader, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
        events = read_events(reader, [](const auto&) { return false; });
        // (Refused while the server has not yet seen that the others went.)
        ::close(reader);
        if (events.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0]["type"], "hello");
    // As many of the newest messages as the queue holds, and no more.
    auto size_of = [](const nlohmann::json& e) { return ("data: " + e.dump() + "\n\n").size(); };
    size_t sent = 0;
    for (const auto& e : events) sent += size_of(e);
    const size_t one = size_of(nlohmann::json{{"type", "msg"}, {"text", line}});
    EXPECT_LE(sent, opt.queue_bytes);
    EXPECT_GT(sent + one, opt.queue_bytes);
    for (size_t k = 1; k < events.size(); ++k) EXPECT_EQ(events[k]["type"], "msg");
    EXPECT_EQ(events.back()["text"], line);
}

} // namespace
