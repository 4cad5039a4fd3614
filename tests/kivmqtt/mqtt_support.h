// What the bridge's integration tests and benchmark share: a real broker (Debian's
// mosquitto) on a free loopback port with a password file and, when asked, TLS with a CA
// made for the test; a real subscriber (libmosquitto) that keeps every message and the
// latest payload of each topic; the bridge as a process with its log in a file; the store
// bound to the library in this process, as any producer has it. Everything started here
// is stopped when its owner goes out of scope, also when a test fails.
#pragma once

#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../harness/temp_dir.h"
#include "kivapi.h"

namespace mqtttest {

inline constexpr const char *kUser = "bridge";
inline constexpr const char *kPassword = "s3cret pass";
inline constexpr const char *kMosquitto = "/usr/sbin/mosquitto";
inline constexpr const char *kMosquittoPasswd = "/usr/bin/mosquitto_passwd";

using Clock = std::chrono::steady_clock;

// Polls `done` every 10 ms until it holds or `limit` passes; its last answer.
inline bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline std::string read_file(const std::string &path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

inline bool run_quietly(const std::string &line) { return std::system((line + " >/dev/null 2>&1").c_str()) == 0; }

// Empty when a broker can be started here; else why not.
inline std::string why_no_broker() {
    if (access(kMosquitto, X_OK) != 0) return std::string(kMosquitto) + " is not installed (Debian's mosquitto)";
    if (access(kMosquittoPasswd, X_OK) != 0) return std::string(kMosquittoPasswd) + " is not installed";
    return "";
}

// A loopback port that was free a moment ago.
inline int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// A program beside the test, stdout and stderr into a file; SIGKILLed at the end at the latest.
class Process {
public:
    Process(const std::vector<std::string> &argv, const std::string &log_path) : log_(log_path) {
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char *> args;
            for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Process() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // SIGTERM, then at most `limit`: the exit status, or -1 (killed by a signal, or still running).
    int stop(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = Clock::now() + limit;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    pid_t pid() const { return pid_; }
    std::string log() const { return read_file(log_); }
    bool wait_for_log(const std::string &text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return wait_until([&] { return log().find(text) != std::string::npos; }, limit);
    }

private:
    pid_t pid_ = -1;
    std::string log_;
};

using kivtest::TempDir;

// A CA, and a broker certificate it signed for localhost and 127.0.0.1 (openssl).
struct TestCa {
    std::string ca, cert, key;
};
inline std::optional<TestCa> make_test_ca(const TempDir &dir) {
    const TestCa files{dir / "ca.crt", dir / "broker.crt", dir / "broker.key"};
    const std::string d = dir.path();
    const bool made =
        run_quietly("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=kivmqtt-test-ca -keyout " + d +
                    "/ca.key -out " + files.ca) &&
        run_quietly("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + files.key + " -out " + d +
                    "/broker.csr") &&
        run_quietly("printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > " + d + "/san.ext") &&
        run_quietly("openssl x509 -req -in " + d + "/broker.csr -CA " + files.ca + " -CAkey " + d +
                    "/ca.key -CAcreateserial -days 2 -extfile " + d + "/san.ext -out " + files.cert);
    if (!made) return std::nullopt;
    return files;
}

// mosquitto on 127.0.0.1:port, no anonymous clients, nothing persisted (a restart loses
// every retained message): stop() and start() again on the same port is a broker restart.
class Broker {
public:
    Broker(const TempDir &dir, const TestCa *tls = nullptr) : dir_(dir), port_(free_port()) {
        run_quietly(std::string(kMosquittoPasswd) + " -c -b " + (dir / "passwd") + " " + kUser + " '" + kPassword +
                    "'");
        chmod((dir / "passwd").c_str(), 0600);
        const passwd *me = getpwuid(geteuid());
        std::ofstream conf(dir / "mosquitto.conf");
        conf << "listener " << port_ << " 127.0.0.1\n"
             << "allow_anonymous false\n"
             << "password_file " << (dir / "passwd") << "\n"
             << "persistence false\n"
             << "set_tcp_nodelay true\n"
             << "user " << (me ? me->pw_name : "root") << "\n"
             << "log_type error\nlog_type warning\nlog_type notice\n";
        if (tls) conf << "cafile " << tls->ca << "\ncertfile " << tls->cert << "\nkeyfile " << tls->key << "\n";
    }
    // True once the broker takes connections.
    bool start() {
        process_.reset();
        process_ = std::make_unique<Process>(std::vector<std::string>{kMosquitto, "-c", dir_ / "mosquitto.conf"},
                                             dir_ / "broker.log");
        return wait_until([&] { return accepts(); }, std::chrono::seconds(10));
    }
    void stop() {
        if (process_) process_->stop();
        process_.reset();
    }
    int port() const { return port_; }
    std::string log() const { return read_file(dir_ / "broker.log"); }

private:
    bool accepts() const {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        close(fd);
        return ok;
    }
    const TempDir &dir_;
    int port_;
    std::unique_ptr<Process> process_;
};

struct Received {
    std::string topic, payload;
    bool retained;
    Clock::time_point at;
};

// A subscriber of its own (libmosquitto with its network thread).
class Subscriber {
public:
    Subscriber(int port, std::vector<std::string> topics = {"#"}, const std::string &ca_file = "",
               const char *password = kPassword)
        : topics_(std::move(topics)) {
        mosquitto_lib_init();
        client_ = mosquitto_new(nullptr, true, this);
        mosquitto_username_pw_set(client_, kUser, password);
        if (!ca_file.empty()) mosquitto_tls_set(client_, ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
        mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_connect_callback_set(client_, [](mosquitto *m, void *self, int rc) {
            auto &s = *static_cast<Subscriber *>(self);
            if (rc != 0) return;
            for (const auto &t : s.topics_) mosquitto_subscribe(m, nullptr, t.c_str(), 1);
        });
        mosquitto_subscribe_callback_set(client_, [](mosquitto *, void *self, int, int, const int *) {
            auto &s = *static_cast<Subscriber *>(self);
            std::lock_guard lock(s.mutex_);
            ++s.subscribed_;
            s.changed_.notify_all();
        });
        mosquitto_message_callback_set(client_, [](mosquitto *, void *self, const mosquitto_message *m) {
            auto &s = *static_cast<Subscriber *>(self);
            Received r{m->topic, std::string(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen)),
                       m->retain, Clock::now()};
            std::lock_guard lock(s.mutex_);
            if (r.payload.empty()) s.latest_.erase(r.topic);
            else s.latest_[r.topic] = r.payload;
            s.all_.push_back(std::move(r));
            s.changed_.notify_all();
        });
        mosquitto_connect_async(client_, ca_file.empty() ? "127.0.0.1" : "localhost", port, 30);
        mosquitto_loop_start(client_);
    }
    ~Subscriber() {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, true);
        mosquitto_destroy(client_);
        mosquitto_lib_cleanup();
    }
    Subscriber(const Subscriber &) = delete;
    Subscriber &operator=(const Subscriber &) = delete;

    // True once every subscription is granted (retained messages follow).
    bool wait_subscribed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return subscribed_ >= topics_.size(); });
    }
    // Waits until `done` holds over what was received, at most `limit`.
    bool wait(const std::function<bool(const std::map<std::string, std::string> &latest,
                                       const std::vector<Received> &all)> &done,
              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(latest_, all_); });
    }
    bool wait_for(const std::string &topic, const std::string &payload,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return wait(
            [&](const auto &latest, const auto &) {
                const auto at = latest.find(topic);
                return payload.empty() ? at == latest.end() : at != latest.end() && at->second == payload;
            },
            limit);
    }
    std::map<std::string, std::string> latest() {
        std::lock_guard lock(mutex_);
        return latest_;
    }
    std::vector<Received> all() {
        std::lock_guard lock(mutex_);
        return all_;
    }
    std::optional<std::string> latest(const std::string &topic) {
        std::lock_guard lock(mutex_);
        const auto at = latest_.find(topic);
        if (at == latest_.end()) return std::nullopt;
        return at->second;
    }
    // Publishes as any client would (QoS 1).
    void publish(const std::string &topic, const std::string &payload, bool retained = false) {
        mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                          retained);
    }

private:
    std::vector<std::string> topics_;
    mosquitto *client_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t subscribed_ = 0;
    std::map<std::string, std::string> latest_;
    std::vector<Received> all_;
};

// The store of this test in Q7_STORE_DIR, bound to the library in this process.
class Store {
public:
    explicit Store(const TempDir &dir) {
        const std::string path = dir / "store";
        setenv("Q7_STORE_DIR", path.c_str(), 1);
        __log_level = 4;
        status_ = kiv_init();
    }
    ~Store() {
        if (status_ == 0) kiv_uninit();
    }
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;
    int32_t status() const { return status_; }

    // A device as a DHCP producer reports it.
    static int32_t report(const std::string &mac, const std::string &ip, const std::string &state,
                          const std::string &hostname = "") {
        device_signature_record r{};
        mac.copy(r.device_mac, 17);
        ip.copy(r.device_ip, 15);
        state.copy(r.device_state, 7);
        hostname.copy(r.device_dhcp_hostname, 64);
        return update_device_signature(r, 20);
    }
    static int32_t set_state(const std::string &mac, const std::string &state) {
        return kiv_update_table_field(mac.c_str(), 6, state.c_str(), static_cast<int32_t>(state.size() + 1), 40);
    }
    // "02:00:00:00:HH:LL" for n.
    static std::string mac_for(int n) {
        char text[18];
        std::snprintf(text, sizeof text, "02:00:00:00:%02X:%02X", (n >> 8) & 0xff, n & 0xff);
        return text;
    }
    static std::string ip_for(int n) { return "10.0." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1); }

private:
    int32_t status_ = -1;
};

// "aabbccddeeff" of a MAC text.
inline std::string hex_of(const std::string &mac) {
    std::string hex;
    for (char c : mac)
        if (c != ':') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

}  // namespace mqtttest
