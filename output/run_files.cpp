/*
 * Keeps a list of names paired with directory descriptors, all guarded by one mutex, which
 * remove_all unlinks in a single sweep. Once that sweep has run, closed_ stays set, and add
 * unlinks what it is given instead of listing it.
 */
#include "output/run_files.h"

#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <thread>

namespace tolvane {

void RunFiles::add(int dirfd, const std::string& name) {
    const std::lock_guard<std::mutex> lock(m_);
    if (closed_)
        ::unlinkat(dirfd, name.c_str(), 0);
    else
        files_.push_back(Entry{dirfd, name});
}

void RunFiles::forget(int dirfd, const std::string& name) {
    const std::lock_guard<std::mutex> lock(m_);
    drop(dirfd, name);
}

void RunFiles::drop(int dirfd, const std::string& name) {
    const auto it = std::find_if(files_.begin(), files_.end(), [&](const Entry& e) {
        return e.dirfd == dirfd && e.name == name;
    });
    // One entry goes per call, so a pair added twice needs two calls.
    if (it != files_.end()) files_.erase(it);
}

int RunFiles::rename_result(int dirfd, const std::string& from, const std::string& to) {
    const std::lock_guard<std::mutex> lock(m_);
    // errno is copied at once, before the calls below can change it.
    const int err = ::renameat(dirfd, from.c_str(), dirfd, to.c_str()) == 0 ? 0 : errno;
    drop(dirfd, from);
    drop(dirfd, to);
    return err;
}

bool RunFiles::remove_all(std::chrono::milliseconds wait) {
    // Tried every millisecond (a plain mutex: no timed wait the thread checkers cannot follow).
    const auto end = std::chrono::steady_clock::now() + wait;
    while (!m_.try_lock()) {
        // The clock is read only after a failed try, so a wait of zero still gets one attempt at
        // the lock.
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const Entry& e : files_) ::unlinkat(e.dirfd, e.name.c_str(), 0);
    files_.clear(); // frees nothing: the capacity stays
    closed_ = true;
    m_.unlock();
    return true;
}

std::vector<std::string> RunFiles::names() {
    const std::lock_guard<std::mutex> lock(m_);
    std::vector<std::string> out;
    for (const Entry& e : files_) out.push_back(e.name);
    return out;
}

} // namespace tolvane
