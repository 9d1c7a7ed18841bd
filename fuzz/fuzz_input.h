// Helpers shared by the fuzz harnesses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <stdlib.h>

namespace fuzzin {

// Takes values from the fuzzer's bytes; past the end every value reads as 0.
struct Reader {
    const uint8_t* p;
    size_t n;
    template <class T> T take() {
        T v{};
        const size_t k = n < sizeof(T) ? n : sizeof(T);
        std::memcpy(&v, p, k);
        p += k;
        n -= k;
        return v;
    }
};

// A failed property: abort so the fuzzer records the input.
inline void check(bool ok) {
    if (!ok) std::abort();
}

// Path of `file` in a fresh private directory "<TMPDIR or /tmp>/<name>.XXXXXX". The directory
// goes, with everything in it, when the fuzzer ends normally; a crash leaves it with the files of
// the failed run.
inline std::string private_path(const char* name, const char* file) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + ".XXXXXX";
    check(::mkdtemp(tmpl.data()) != nullptr);
    static std::vector<std::string> made; // the harness's own directories, for the clean-up
    if (made.empty())
        std::atexit([] {
            for (const auto& d : made) {
                std::error_code ec;
                std::filesystem::remove_all(d, ec);
            }
        });
    made.push_back(tmpl);
    return tmpl + "/" + file;
}

} // namespace fuzzin
