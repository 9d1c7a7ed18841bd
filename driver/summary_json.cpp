/*
 * Builds the JSON summary of a decode and writes it out as text. run_json describes one run;
 * outcome_json uses it directly for a single run, or once per transmission under a combined result
 * when a scan gave several. The one-line form and the file writer both start from outcome_json's
 * text, so a change of layout there reaches all outputs. Keys appear in the order they are
 * assigned, because ordered_json keeps insertion order.
 */
#include "driver/summary_json.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "report/status.h"

namespace tolvane {

namespace {

// One word for what the user got.
const char* result_word(const DecodeOutcome& o) {
    // The order matters: a cancelled run is reported as such even if a file was written, and
    // `intact` counts only once a file exists.
    if (o.cancelled) return "cancelled";
    if (!o.file_written) return "failed";
    return o.intact ? "intact" : "damaged";
}

nlohmann::ordered_json run_json(const DecodeOutcome& o) {
    nlohmann::ordered_json j;
    j["result"] = result_word(o);
    j["status"] = o.status;
    // Only the table index is replaced here; "status" above keeps the raw number, so an
    // out-of-range code shows up beside the text of kStatusUnknown.
    const int code = (o.status >= 0 && o.status < kNumStatus) ? o.status : kStatusUnknown;
    j["message"] = erexmsg[code];
    j["exit_value"] = o.exit_value;
    // A negative vote means there is no mode to report. The key is still present as null, so a
    // reader can tell this from a mode numbered 0.
    if (o.mode_voted >= 0) {
        j["mode"] = {
            {"voted", o.mode_voted},
            {"used", o.mode_used},
            {"weights", std::vector<double>(o.mode_weights.begin(), o.mode_weights.end())}};
    } else {
        j["mode"] = nullptr;
    }
    // The good count is derived from the used blocks, not the total: with 12 blocks, 10 used and 2
    // bad, it is 8.
    j["blocks"] = {{"total", o.blocks},
                   {"used", o.blocks_used},
                   {"good", o.blocks_used - o.nbad},
                   {"bad", o.nbad},
                   {"ignored", o.blocks_ignored}};
    if (o.file_written) {
        nlohmann::ordered_json f;
        f["name"] = o.recovered;
        f["bytes_written"] = o.bytes_written;
        f["transmitted_length"] = o.file_len >= 0 ? nlohmann::ordered_json(o.file_len) : nullptr;
        f["intact"] = o.intact;
        f["write_failed"] = o.write_failed;
        auto ranges = nlohmann::ordered_json::array();
        for (const auto& r : o.bad_ranges)
            ranges.push_back({{"block", r.block}, {"first", r.first}, {"last", r.last}});
        f["bad_ranges"] = ranges;
        j["file"] = f;
    } else {
        j["file"] = nullptr;
    }
    if (o.quality.known) {
        j["quality"] = {{"snr_db", o.quality.snr_db},
                        {"subcarrier_snr_db", std::vector<double>(o.quality.sub_snr_db.begin(),
                                                                  o.quality.sub_snr_db.end())},
                        {"weakest_subcarrier", o.quality.weakest},
                        {"subcarrier_spread",
                         std::vector<double>(o.quality.spread.begin(), o.quality.spread.end())}};
    } else {
        j["quality"] = nullptr;
    }
    if (o.level.known) {
        // Silence has no level in dB: null.
        using Json = nlohmann::ordered_json;
        // The test is on the raw peak, since the logarithm of 0 is not finite; a
        // default-constructed Json serves as the null.
        const bool silent = o.level.peak == 0;
        Json a;
        a["samples"] = o.level.samples;
        a["peak_dbfs"] = silent ? Json() : Json(o.level.peak_dbfs());
        a["rms_dbfs"] = silent ? Json() : Json(o.level.rms_dbfs());
        a["clipped_samples"] = o.level.clipped;
        j["audio_level"] = a;
    } else {
        j["audio_level"] = nullptr;
    }
    j["final_line"] = o.final_line;
    // Unlike the keys above, "section" is left out altogether when the run has no position in a
    // larger recording.
    if (o.first_sample >= 0) j["section"] = {{"first", o.first_sample}, {"last", o.last_sample}};
    return j;
}

} // namespace

std::string outcome_json(const DecodeOutcome& o) {
    nlohmann::ordered_json j;
    if (o.transmissions.size() <= 1) {
        // An empty list means `o` itself is the run; with one entry, that entry is described, as
        // it carries the details of its section.
        j = run_json(o.transmissions.empty() ? o : o.transmissions.front());
        // The overall exit value replaces the one of the single transmission, so the summary
        // agrees with `o`.
        if (!o.transmissions.empty()) j["exit_value"] = o.exit_value;
    } else {
        size_t intact = 0, written = 0;
        for (const DecodeOutcome& t : o.transmissions) {
            intact += t.file_written && t.intact;
            written += t.file_written;
        }
        // The list has at least two entries here, so comparing with its size cannot match on zero.
        // With 3 transmissions, 1 intact and 2 without a file, `written` is 1 and the result is
        // "damaged"; "failed" needs every one to be without a file.
        j["result"] = o.cancelled                        ? "cancelled"
                      : intact == o.transmissions.size() ? "intact"
                      : written == 0                     ? "failed"
                                                         : "damaged";
        j["exit_value"] = o.exit_value;
        j["summary"] = o.final_line;
        auto list = nlohmann::ordered_json::array();
        for (const DecodeOutcome& t : o.transmissions) list.push_back(run_json(t));
        j["transmissions"] = list;
    }
    // Names come from the transmission: bytes that are not UTF-8 are replaced, not refused.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Reparses the indented text and dumps it with indent -1, which puts no line breaks between
// elements; breaks inside strings are escaped, so the record stays on one line.
std::string outcome_json_line(const DecodeOutcome& o) {
    return nlohmann::ordered_json::parse(outcome_json(o))
               .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
           "\n";
}

bool write_outcome_json(const DecodeOutcome& o, const std::string& path, std::string& err) {
    const std::string text = outcome_json(o) + "\n";
    std::FILE* f = path == "-" ? stdout : std::fopen(path.c_str(), "w");
    if (!f) {
        err = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    // Kept apart from the close below so that the file is closed even after a short write.
    const bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Buffered data may reach the disk only now, so a full disk can first show here. Standard
    // output is flushed but left open for the rest of the program.
    const bool closed = (f == stdout) ? std::fflush(f) == 0 : std::fclose(f) == 0;
    if (!wrote || !closed) {
        err = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace tolvane
