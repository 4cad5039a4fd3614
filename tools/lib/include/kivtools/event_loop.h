// What the daemons' one poll loop is made of: a descriptor that closes itself, SIGTERM and
// SIGINT as a descriptor, and a periodic timer on the monotonic clock (a step of the wall
// clock neither delays nor hurries it).
#pragma once

namespace kivtools {

// A descriptor closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// SIGTERM and SIGINT, blocked and read from a descriptor in the event loop; -1 on failure.
int stop_signals();
// Fires every `period_ms` (CLOCK_MONOTONIC, non-blocking); -1 on failure.
int periodic_timer(unsigned period_ms);
// Reads the timer's count of expirations, so poll waits for the next one.
void consume_timer(int fd);

}  // namespace kivtools
