// Helpers shared by the fuzz harnesses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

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

// Path of `file` in a fresh private directory made from `prefix` ("/tmp/tolvane-fuzz-<x>").
inline std::string private_path(const std::string& prefix, const char* file) {
    std::string tmpl = prefix + ".XXXXXX";
    check(::mkdtemp(tmpl.data()) != nullptr);
    return tmpl + "/" + file;
}

} // namespace fuzzin
