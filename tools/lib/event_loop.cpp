// event_loop: the daemons' descriptors.
#include "kivtools/event_loop.h"

#include <csignal>
#include <cstdint>
#include <ctime>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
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
    // Blocking has to come first: an unblocked SIGTERM or SIGINT would take its default action and
    // end the process instead of waiting in the signalfd.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

int periodic_timer(unsigned period_ms) {
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    // tv_nsec must stay below one second, so 1500 ms becomes 1 s and 500000000 ns.
    const timespec period{static_cast<time_t>(period_ms / 1000), static_cast<long>(period_ms % 1000) * 1000000L};
    const itimerspec spec{period, period};
    if (fd >= 0) timerfd_settime(fd, 0, &spec, nullptr);
    return fd;
}

void consume_timer(int fd) {
    // Reading resets the timer's count, so poll stops reporting it until the next expiry.
    uint64_t expirations;
    (void)!read(fd, &expirations, sizeof expirations);
}

}  // namespace kivtools
