// The daemons' descriptor and stop signals.
#include "kivtools/event_loop.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace kivtools {

Fd::~Fd() {
    if (fd_ >= 0) close(fd_);
}

int stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

}  // namespace kivtools
