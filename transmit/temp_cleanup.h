// For the programs' mains: a signal that ends the program removes its temporary output first.
#pragma once

#include <unistd.h>

#include <csignal>

#include "transmit/sound_file.h"

namespace tolvane {

// The one temporary output of the program (written by write_sound_file).
inline TempSlot g_temp_output;

// SIGINT, SIGTERM, SIGHUP and SIGPIPE: the temporary output is removed (unlink is safe in a
// handler), then the signal ends the program as it would have without the handler. A signal the
// program was started ignoring (nohup, a background job) stays ignored.
inline void remove_temp_and_die(int sig) {
    if (g_temp_output.live) ::unlink(g_temp_output.path);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

inline void remove_temp_output_on_signals() {
    struct sigaction sa {};
    sa.sa_handler = remove_temp_and_die;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
}

} // namespace tolvane
