// The files a run has made and not yet handed over (the hidden temporary of the recovered file,
// the empty name reserved for it, the block files), listed so that a program forced to end
// before the run can clean up after itself removes them first.
//
// The list belongs to the caller (one for the whole process is enough, runs at the same time
// share it). The decode adds a file as it makes it and forgets it once it is removed or kept as a
// result; the rename that puts the recovered file in place is done with the list locked, so
// that a removal from another thread comes either before it or after it.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace tolvane {

class RunFiles {
  public:
    // `dirfd`: the directory's descriptor for the *at() calls (OutputDir::fd()); it must stay
    // open as long as the name is listed.
    void add(int dirfd, const std::string& name);
    void forget(int dirfd, const std::string& name);

    // renameat(2) of `from` to `to` in the directory, both names then forgotten (the file is a
    // result now), with the list locked throughout. Returns 0 or the errno of the rename.
    int rename_result(int dirfd, const std::string& from, const std::string& to);

    // For a program about to end at once: waits at most `wait` for the list and removes every
    // file on it; a file added from then on is removed at once (the decode lists a file right
    // after making it). Returns false (and removes nothing) when the list could not be had in
    // time. Allocates nothing and takes no lock but the list's own.
    bool remove_all(std::chrono::milliseconds wait);

    // The files listed, for tests.
    std::vector<std::string> names();

  private:
    void drop(int dirfd, const std::string& name); // with m_ held
    struct Entry {
        int dirfd;
        std::string name;
    };
    std::mutex m_;
    std::vector<Entry> files_;
    bool closed_ = false; // remove_all was called
};

} // namespace tolvane
