// A kivweb server and its store for tests and benchmarks: a fresh store owned by a service
// user (nobody, when the test runs as root: the store refuses directories that are not
// its process's own, and kivweb refuses to serve as root), filled with kivctl's demo
// network, a password, and a kivweb process on a free loopback port.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kivwebtest {

constexpr uid_t kServiceUser = 65534;
constexpr const char *kPassword = "correct horse battery";

struct Output {
    std::string text;
    int exit = -1;
};

// Runs a shell command line and collects its stdout (and stderr when the line says 2>&1).
inline Output shell(const std::string &line) {
    Output r;
    FILE *pipe = popen(line.c_str(), "r");
    if (!pipe) return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.text.append(buffer, n);
    const int status = pclose(pipe);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

inline bool running_as_root() { return geteuid() == 0; }

// The words that run a command as the store's owner.
inline std::string as_owner() {
    return running_as_root() ? "setpriv --reuid=65534 --regid=65534 --clear-groups -- " : "";
}

// A temporary directory holding the store, the password file and kivweb's output.
class Workspace {
public:
    Workspace() {
        char pattern[] = "/tmp/kivweb_test.XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir_ = pattern;
        chmod(dir_.c_str(), 0755);
        if (running_as_root() && chown(dir_.c_str(), kServiceUser, kServiceUser) != 0) dir_.clear();
    }
    ~Workspace() {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    Workspace(const Workspace &) = delete;
    Workspace &operator=(const Workspace &) = delete;

    const std::string &dir() const { return dir_; }
    std::string store() const { return dir_ + "/store"; }
    std::string password_file() const { return dir_ + "/password"; }

    // kivctl on this store, as its owner; stderr joins stdout.
    Output kivctl(const std::string &args) const {
        return shell(as_owner() + "env Q7_STORE_DIR=" + store() + " " + KIVCTL_PATH + " " + args + " 2>&1");
    }
    bool set_password(const std::string &password = kPassword) const {
        return shell("printf '%s\\n' '" + password + "' | " + std::string(KIVWEB_PATH) +
                     " --set-password --password-file " + password_file() + " 2>&1")
                   .exit == 0;
    }

private:
    std::string dir_;
};

// A kivweb process; stderr comes back through a pipe, read line by line.
class Process {
public:
    explicit Process(const std::vector<std::string> &args) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
            std::vector<char *> argv{const_cast<char *>(KIVWEB_PATH)};
            for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(KIVWEB_PATH, argv.data());
            _exit(127);
        }
        close(fds[1]);
        fd_ = fds[0];
    }
    ~Process() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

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

// kivweb serving a workspace's store on a free port; port() is 0 when it did not start.
class Server {
public:
    explicit Server(const Workspace &w, std::vector<std::string> extra = {})
        : process_(arguments(w, std::move(extra))) {
        while (const auto text = process_.line()) {
            const size_t at = text->find("://127.0.0.1:");
            if (text->find("serving") != std::string::npos && at != std::string::npos) {
                port_ = std::atoi(text->c_str() + at + 13);
                break;
            }
        }
    }
    int port() const { return port_; }
    Process &process() { return process_; }

private:
    static std::vector<std::string> arguments(const Workspace &w, std::vector<std::string> extra) {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--store", w.store(), "--data-dir", KIVWEB_DATA,
                                         "--password-file", w.password_file()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    Process process_;
    int port_ = 0;
};

}  // namespace kivwebtest
