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

#include "../harness/child_process.h"

namespace kivwebtest {

constexpr uid_t kServiceUser = 65534;
constexpr const char *kPassword = "correct horse battery";

using Output = kivtest::ShellOutput;
using kivtest::shell;

inline bool running_as_root() { return geteuid() == 0; }

// The words that run a command as the store's owner. The command dies with the test: the
// change of user would otherwise clear the parent-death signal the test's child set.
inline std::string as_owner() {
    return running_as_root() ? "setpriv --reuid=65534 --regid=65534 --clear-groups --pdeathsig KILL -- " : "";
}

// A temporary directory (0755) holding the store, the password file and kivweb's output,
// and what the service user runs or reads: a copy of kivctl (with the project's libraries)
// and of the page files. The build tree may be closed to that user (a clone under a 0700
// directory, as root's home is).
class Workspace {
public:
    Workspace() {
        char pattern[] = "/tmp/kivweb_test.XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir_ = pattern;
        chmod(dir_.c_str(), 0755);
        if (!copy_what_the_owner_uses()) return;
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
    // kivweb's page files, where the service user reads them.
    std::string data_dir() const { return dir_ + "/www"; }
    // The words that run kivctl (its copy, when there is one).
    const std::string &kivctl_command() const { return kivctl_; }
    // Empty when the store's owner can run kivctl from here, else why not.
    const std::string &cannot_run() const { return cannot_run_; }

    // kivctl on this store, as its owner; stderr joins stdout.
    Output kivctl(const std::string &args) const {
        return shell(as_owner() + "env Q7_STORE_DIR=" + store() + " " + kivctl_ + " " + args + " 2>&1");
    }
    bool set_password(const std::string &password = kPassword) const {
        return shell("printf '%s\\n' '" + password + "' | " + std::string(KIVWEB_PATH) +
                     " --set-password --password-file " + password_file() + " 2>&1")
                   .exit == 0;
    }

private:
    bool copy_what_the_owner_uses() {
        const std::string copy = std::string("bash ") + KIV_COPY_FOR_USER;
        const Output program = shell(copy + " program " + KIVCTL_PATH + " " + dir_ + "/bin");
        const Output files = shell(copy + " files " + KIVWEB_DATA + " " + data_dir());
        if (program.exit != 0 || files.exit != 0) {
            std::filesystem::remove_all(dir_);
            dir_.clear();
            return false;
        }
        kivctl_ = program.text.substr(0, program.text.find('\n'));
        // Not copied (a cross build's emulator script): it runs from the build tree.
        if (running_as_root() && shell(as_owner() + kivctl_ + " --version >/dev/null 2>&1").exit != 0)
            cannot_run_ = "the service user cannot run " + kivctl_ +
                          " (a build tree under a directory closed to other users, as a clone in root's home is)";
        return true;
    }

    std::string dir_;
    std::string kivctl_;
    std::string cannot_run_;
};

// A kivweb process; its stdout and stderr come back through a pipe, read line by line.
class Process : public kivtest::ChildProcess {
public:
    explicit Process(const std::vector<std::string> &args) : ChildProcess(KIVWEB_PATH, args) {}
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
        std::vector<std::string> args = {"--listen",   "127.0.0.1:0", "--store",         w.store(),
                                         "--data-dir", w.data_dir(),  "--password-file", w.password_file()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    Process process_;
    int port_ = 0;
};

}  // namespace kivwebtest
