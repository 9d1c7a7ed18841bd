// Where a decode's text goes: the report (standard output of the program) and the messages
// (standard error). The library writes only through these, so a caller can capture both.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace tolvane {

// A destination for text.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual void write(const char* text, size_t n) = 0;
    // Called before a message is written, so that a report on a shared terminal stays in order.
    virtual void flush() {}
};

// Writes to a C stream; flush() flushes it.
class StreamSink : public Sink {
  public:
    explicit StreamSink(std::FILE* f) : f_(f) {}
    void write(const char* text, size_t n) override { std::fwrite(text, 1, n, f_); }
    void flush() override { std::fflush(f_); }

  private:
    std::FILE* f_;
};

// Keeps everything written, in order.
class StringSink : public Sink {
  public:
    void write(const char* text, size_t n) override { text_.append(text, n); }
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

// The pair of sinks a run writes to: printf-style report lines, and messages that flush the
// report first.
class Reporter {
  public:
    Reporter(Sink& report, Sink& messages) : report_(report), messages_(messages) {}

    [[gnu::format(printf, 2, 3)]] void print(const char* fmt, ...);
    void put(const std::string& s) { report_.write(s.data(), s.size()); }
    void put(const char* s);
    // A message line: the text and a newline, after the report has been flushed.
    void message(const char* text);
    [[gnu::format(printf, 2, 3)]] void message_f(const char* fmt, ...);
    // Message lines kept aside (each with its newline), after the report has been flushed.
    void put_messages(const std::string& lines);
    void flush_report() { report_.flush(); }

  private:
    Sink& report_;
    Sink& messages_;
};

} // namespace tolvane
