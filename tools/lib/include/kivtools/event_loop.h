// What the daemons' poll loops share: a descriptor that closes itself, and the stop
// signals (SIGTERM, SIGINT) as a descriptor to poll, as systemd stops a service.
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

// SIGTERM and SIGINT, blocked and readable from the descriptor returned (-1 on failure).
int stop_signals();

}  // namespace kivtools
