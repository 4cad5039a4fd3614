// q7_child.h - a helper process of the multi-process store tests, with its stdin and
// stdout on pipes; killed and reaped when it goes out of scope.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char **environ;

namespace q7t {

class Child {
public:
    explicit Child(std::vector<std::string> args) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        if (rc != 0) throw std::runtime_error("posix_spawn");
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait();
        }
        if (to_) fclose(to_);
        if (from_) fclose(from_);
    }
    std::string read_line() {
        char buf[256];
        if (!fgets(buf, sizeof buf, from_)) return "<eof>";
        std::string s(buf);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    void write_line(const char *text) {
        fputs(text, to_);
        fputc('\n', to_);
        fflush(to_);
    }
    // True when a line (or end of file) arrives within `ms`.
    bool has_output_within(int ms) {
        pollfd p{fileno(from_), POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }
    void kill_now() { kill(pid_, SIGKILL); }
    pid_t pid() const { return pid_; }
    // True while the process has not ended (it is reaped when it has; wait() gives its status).
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
        pid_ = -1;
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    // Exit status, or 128 + signal.
    int wait() {
        if (pid_ <= 0) return exit_;
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_;
    }

private:
    pid_t pid_ = -1;
    int exit_ = -1;  // once reaped
    FILE *to_ = nullptr;
    FILE *from_ = nullptr;
};

}  // namespace q7t
