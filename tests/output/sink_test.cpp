// Report and message sinks: exact formatting, the order of report and messages, long lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "output/sink.h"
#include "tests/common/test_util.h"

namespace tolvane {
namespace {

// A sink pair that logs every write and flush in the order they happen, consecutive writes to the
// same sink joined.
struct CallLog {
    std::vector<std::string> events;
    void write(const char* who, const char* text, size_t n) {
        const std::string tag = std::string(who) + " write ";
        if (!events.empty() && events.back().rfind(tag, 0) == 0)
            events.back().append(text, n);
        else
            events.push_back(tag + std::string(text, n));
    }
};

class LoggingSink : public Sink {
  public:
    LoggingSink(CallLog& log, const char* who) : log_(log), who_(who) {}
    void write(const char* text, size_t n) override { log_.write(who_, text, n); }
    void flush() override { log_.events.push_back(std::string(who_) + " flush"); }

  private:
    CallLog& log_;
    const char* who_;
};

TEST(Reporter, PrintFormatsExactly) {
    struct Case {
        const char* label;
        std::function<void(Reporter&)> call;
        std::string want;
    };
    const Case cases[] = {
        {"block length",
         [](Reporter& r) { r.print("\tclock periods per block is: %10.3f\n", 27900.0); },
         "\tclock periods per block is:  27900.000\n"},
        {"pass",
         [](Reporter& r) { r.print("Starting pass number %1d through the demodulator.\n", 2); },
         "Starting pass number 2 through the demodulator.\n"},
        {"widths",
         [](Reporter& r) { r.print("%3d|%-5s|%05.1f|%x|%%|%c", -7, "ab", 3.14159, 255, '+'); },
         " -7|ab   |003.1|ff|%|+"},
        {"no arguments", [](Reporter& r) { r.print("plain text"); }, "plain text"},
        {"put string", [](Reporter& r) { r.put(std::string("a\0b", 3)); }, std::string("a\0b", 3)},
        {"put chars", [](Reporter& r) { r.put("up to\0here"); }, "up to"},
        {"several",
         [](Reporter& r) {
             r.print("%s", "one ");
             r.put("two ");
             r.print("%d\n", 3);
         },
         "one two 3\n"},
    };
    for (const Case& c : cases) {
        StringSink report, messages;
        Reporter rep(report, messages);
        c.call(rep);
        EXPECT_EQ(report.text(), c.want) << c.label;
        EXPECT_EQ(messages.text(), "") << c.label;
    }
}

TEST(Reporter, MessagesGoToTheMessageSink) {
    StringSink report, messages;
    Reporter rep(report, messages);
    rep.print("report %d\n", 1);
    rep.message("stat failed");
    rep.message("");
    rep.message_f("Could not open file %s\n", "x.wav");
    rep.message_f("%d%s", 31, "!");
    EXPECT_EQ(report.text(), "report 1\n");
    EXPECT_EQ(messages.text(), "stat failed\n\nCould not open file x.wav\n31!");
}

// A message is written only after the report has been flushed, so that both stay in order on a
// shared terminal; report output alone never flushes, and flush_report flushes only the report.
TEST(Reporter, MessageFlushesTheReportFirst) {
    CallLog log;
    LoggingSink report(log, "R"), messages(log, "M");
    Reporter rep(report, messages);
    rep.print("line %d\n", 1);
    rep.put("more\n");
    rep.message("first");
    rep.print("after\n");
    rep.message_f("second %d\n", 2);
    rep.flush_report();

    // The message sink's own flushes are its business; the order of the rest is fixed.
    std::vector<std::string> seen;
    for (const std::string& e : log.events)
        if (e != "M flush") seen.push_back(e);
    const std::vector<std::string> want = {
        "R write line 1\nmore\n", "R flush", "M write first\n", "R write after\n", "R flush",
        "M write second 2\n",     "R flush",
    };
    EXPECT_EQ(seen, want);
}

// Lines of any length are written whole, on both sides of the formatting buffer's size.
TEST(Reporter, LongLinesAreNotTruncated) {
    for (size_t len : {0u, 1u, 510u, 511u, 512u, 513u, 1023u, 4097u, 100000u}) {
        std::string body(len, 'x');
        for (size_t i = 0; i < len; i += 97) body[i] = static_cast<char>('a' + (i / 97) % 26);
        StringSink report, messages;
        Reporter rep(report, messages);
        rep.print("[%s]%d\n", body.c_str(), 7);
        rep.message_f("<%s>", body.c_str());
        rep.message(body.c_str());
        EXPECT_EQ(report.text(), "[" + body + "]7\n") << len;
        EXPECT_EQ(messages.text(), "<" + body + ">" + body + "\n") << len;
    }
}

// Bytes reach the file (embedded zeros included) when the sink is flushed.
TEST(StreamSink, WritesAndFlushesTheStream) {
    tvtest::TempDir dir;
    const std::string path = dir.file("out.txt");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    StreamSink sink(f);
    sink.write("abc\0def", 7);
    sink.write("\n", 1);
    EXPECT_EQ(tvtest::read_file(path), ""); // still in the stream's buffer
    sink.flush();
    EXPECT_EQ(tvtest::read_file(path), std::string("abc\0def\n", 8));
    std::fclose(f);
}

} // namespace
} // namespace tolvane
