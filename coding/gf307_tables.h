// Constant tables of the outer code's field GF(307), primitive element alpha = 5 (order 306).
#pragma once

#include <array>
#include <cstdint>

namespace tolvane {

inline constexpr int32_t kGf307 = 307;
inline constexpr int kOuterLen = 306; // code word length = multiplicative order of alpha

namespace gf307detail {

constexpr std::array<int32_t, 307> make_expa1() {
    std::array<int32_t, 307> t{};
    int32_t p = 1;
    for (int k = 0; k < 307; ++k) {
        t[k] = p;
        p = p * 5 % 307;
    }
    return t;
}

constexpr std::array<int32_t, 307> make_inve1() {
    std::array<int32_t, 307> t{};
    for (int32_t a = 1; a < 307; ++a)
        for (int32_t b = 1; b < 307; ++b)
            if (a * b % 307 == 1) {
                t[a] = b;
                break;
            }
    return t;
}

constexpr std::array<int32_t, 307> make_inva1(const std::array<int32_t, 307>& expa) {
    std::array<int32_t, 307> t{};
    for (int k = 1; k < 307; ++k) t[k] = expa[(306 - k) % 306];
    return t;
}

} // namespace gf307detail

// alpha^k, k = 0..306 (entry 306 = 1).
inline constexpr std::array<int32_t, 307> expa1 = gf307detail::make_expa1();
// a^-1 for a = 1..306; entry 0 holds 0.
inline constexpr std::array<int32_t, 307> inve1 = gf307detail::make_inve1();
// alpha^-k for k = 1..306; entry 0 holds 0 and is never read.
inline constexpr std::array<int32_t, 307> inva1 = gf307detail::make_inva1(expa1);

namespace gf307detail {
constexpr bool check_field() {
    // alpha has order exactly 306: no earlier power returns to 1.
    for (int k = 1; k < 306; ++k)
        if (expa1[k] == 1) return false;
    if (expa1[306] != 1) return false;
    for (int a = 1; a < 307; ++a)
        if (a * inve1[a] % 307 != 1) return false;
    for (int k = 1; k < 307; ++k)
        if (expa1[k] * inva1[k] % 307 != 1) return false;
    return inve1[0] == 0 && inva1[0] == 0;
}
} // namespace gf307detail

static_assert(expa1[0] == 1 && expa1[1] == 5 && expa1[2] == 25 && expa1[3] == 125 &&
              expa1[4] == 11 && expa1[5] == 55 && expa1[6] == 275 && expa1[7] == 147);
static_assert(inve1[1] == 1 && inve1[2] == 154 && inve1[3] == 205 && inve1[4] == 77 &&
              inve1[5] == 123 && inve1[306] == 306);
static_assert(inva1[1] == 123 && inva1[2] == 86 && inva1[3] == 140 && inva1[4] == 28);
static_assert(gf307detail::check_field());

} // namespace tolvane
