// The receiver run as a child for the listening tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tvtest {

// The receiver as a child: standard input from a pipe the test writes, standard error read
// line by line by a thread of the test, standard output into a file.
class Receiver {
  public:
    Receiver(const std::vector<std::string>& argv, const std::string& cwd,
             const std::string& out_path) {
        int in[2], err[2];
        if (::pipe(in) != 0 || ::pipe(err) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(err[1], 2);
            const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::close(in[1]);
            ::close(err[0]);
            if (::chdir(cwd.c_str()) != 0) ::_exit(127);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(err[1]);
        in_ = in[1];
        reader_ = std::thread([this, fd = err[0]] {
            std::string line;
            char b[4096];
            for (;;) {
                const ssize_t n = ::read(fd, b, sizeof b);
                if (n <= 0) break;
                std::lock_guard<std::mutex> lock(m_);
                for (ssize_t i = 0; i < n; ++i) {
                    if (b[i] != '\n') {
                        line.push_back(b[i]);
                        continue;
                    }
                    lines_.push_back(line);
                    line.clear();
                }
                cv_.notify_all();
            }
            ::close(fd);
            std::lock_guard<std::mutex> lock(m_);
            closed_ = true;
            cv_.notify_all();
        });
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
        close_input();
        if (pid_ > 0 && !waited_) ::kill(pid_, SIGKILL), wait();
        if (reader_.joinable()) reader_.join();
    }

    // Writes the samples; false once the receiver has closed its end.
    bool write(const int16_t* x, size_t n) {
        const char* p = reinterpret_cast<const char*>(x);
        size_t left = 2 * n;
        while (left > 0) {
            const ssize_t w = ::write(in_, p, left);
            if (w <= 0) return false;
            p += w;
            left -= static_cast<size_t>(w);
        }
        return true;
    }
    bool write_bytes(const std::string& s) {
        return ::write(in_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
    }
    void close_input() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    // Waits (up to a generous guard against a hang, not a measure of speed) for a line of
    // standard error that contains `text`.
    bool wait_line(const std::string& text) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::minutes(10), [&] {
            for (const auto& l : lines_)
                if (l.find(text) != std::string::npos) return true;
            return closed_;
        }) && has_line(text);
    }
    int wait() {
        int st = 0;
        ::waitpid(pid_, &st, 0);
        waited_ = true;
        if (reader_.joinable()) reader_.join();
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1000;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(m_);
        return lines_;
    }

  private:
    bool has_line(const std::string& text) const {
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    pid_t pid_ = -1;
    int in_ = -1;
    bool waited_ = false;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool closed_ = false;
};

} // namespace tvtest
