// Running the programs under test from a test: a shell command line collected whole, a
// function run in a forked child with what it writes to a pipe, or a child process whose
// stdout and stderr come back through one pipe, read line by line.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kivtest {

struct ShellOutput {
    std::string text;
    int exit = -1;
};

// Runs a shell command line and collects its stdout (and stderr when the line says 2>&1).
inline ShellOutput shell(const std::string &line) {
    ShellOutput r;
    FILE *pipe = popen(line.c_str(), "r");
    if (!pipe) return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.text.append(buffer, n);
    const int status = pclose(pipe);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

struct ForkedOutput {
    std::string text;  // all the child wrote to the pipe
    int exit = -1;     // its exit status; -1 when it did not exit
    int signal = 0;    // the signal that ended it, if one did
};

// Runs `body(fd)` in a forked child, `fd` the write end of a pipe whose contents come back
// as `text`; the body's return value is the child's exit status.
inline ForkedOutput run_forked(const std::function<int(int fd)> &body) {
    ForkedOutput r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        _exit(body(fds[1]));
    }
    close(fds[1]);
    char buffer[1024];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) r.text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return r;
    if (WIFEXITED(status)) r.exit = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

// A program run with the arguments; killed when it is still running at destruction, or
// when the test process ends without destroying it.
class ChildProcess {
public:
    ChildProcess(const std::string &program, const std::vector<std::string> &args) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // A test that is killed outright (an abort, a sanitizer's exit) skips the
            // destructor below: the child must not outlive it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
            std::vector<char *> argv{const_cast<char *>(program.c_str())};
            for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(fds[1]);
        fd_ = fds[0];
    }
    ~ChildProcess() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // The next line of output, or nothing when none comes in time or the output ends.
    std::optional<std::string> line(int timeout_ms = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (true) {
            const size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string text = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                seen_ += text + "\n";
                return text;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0 || fd_ < 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
            char buffer[1024];
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            pending_.append(buffer, static_cast<size_t>(n));
        }
    }
    // Everything printed so far (reads what is pending, for a short while).
    std::string output(int timeout_ms = 200) {
        while (line(timeout_ms)) {
        }
        return seen_;
    }

    void signal(int number) const { kill(pid_, number); }
    pid_t pid() const { return pid_; }

    // The exit status, waiting at most the timeout; -1 when it did not end normally in time.
    int wait(int timeout_ms = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            usleep(10000);
        }
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool reaped_ = false;
    std::string pending_, seen_;
};

}  // namespace kivtest
