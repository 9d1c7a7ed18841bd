// Runs independent pieces of work on a few threads of the caller's own: no pool, no global state.
// Every piece writes only its own results, so the outcome is the same for every thread count.
#pragma once

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

namespace tolvane {

// Thread count for a requested one: 0 (or less) means the hardware threads this process may run
// on (its CPU affinity, so `taskset -c 0` gives 1), 1 means the caller's thread alone.
inline int resolve_threads(int requested) {
    if (requested > 0) return std::min(requested, 256);
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return std::min(n, 256);
    }
#endif
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : static_cast<int>(std::min(hw, 256u));
}

namespace parallel_detail {

// The work shared by the threads of one parallel_for: the next piece to take and the pieces'
// function behind a plain function pointer, so every thread runs the same named worker type (no
// per-call thread state type, no writable data in the library).
struct Shared {
    std::atomic<int> next{0};
    int n = 0;
    void (*call)(void* fn, int i) = nullptr;
    void* fn = nullptr;
    std::vector<std::exception_ptr> errors;
};

struct Worker {
    Shared* s;
    void operator()() const {
        for (int i; (i = s->next.fetch_add(1, std::memory_order_relaxed)) < s->n;) {
            try {
                s->call(s->fn, i);
            } catch (...) {
                s->errors[static_cast<size_t>(i)] = std::current_exception();
            }
        }
    }
};

} // namespace parallel_detail

// Calls fn(i) once for every i in [0, n), on up to `threads` threads (resolved as above), the
// caller's among them. The pieces are taken in ascending order as threads become free. When a
// piece throws, the others still run; the exception of the lowest such i is rethrown afterwards.
// A thread that cannot be started leaves its share to the others.
template <class Fn> void parallel_for(int n, int threads, Fn&& fn) {
    if (n <= 0) return;
    const int workers = std::min(resolve_threads(threads), n);
    if (workers == 1) {
        for (int i = 0; i < n; ++i) fn(i);
        return;
    }
    using F = std::remove_reference_t<Fn>;
    parallel_detail::Shared shared;
    shared.n = n;
    shared.fn = const_cast<void*>(static_cast<const void*>(&fn));
    shared.call = [](void* f, int i) { (*static_cast<F*>(f))(i); };
    shared.errors.resize(static_cast<size_t>(n));
    const parallel_detail::Worker work{&shared};
    {
        std::vector<std::jthread> pool;
        try {
            pool.reserve(static_cast<size_t>(workers - 1));
            for (int w = 1; w < workers; ++w) pool.emplace_back(work);
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
        work();
    } // joins the threads
    for (const std::exception_ptr& e : shared.errors)
        if (e) std::rethrow_exception(e);
}

} // namespace tolvane
