// kivweb against what a client on the LAN can do to it, over real sockets on loopback: heads
// without end, clients that trickle or say nothing, many event streams, bursts of logins,
// other host names; and how sessions end (logout, idle time) and what credentials it takes.
// Every case is bounded in connections and time and stops by itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "kivweb_process.h"

namespace {

using json = nlohmann::json;
using kivwebtest::Server;
using kivwebtest::Workspace;
using Clock = std::chrono::steady_clock;

// Under the emulator every step is many times slower: the loads scale down.
bool emulated() { return std::string(KIV_EMULATOR).size() > 0; }

long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A TCP connection from a loopback address of our choice (127.0.0.0/8 is all loopback), so
// that a test can act as several clients of the LAN.
class Socket {
public:
    Socket(int port, const std::string &from = "127.0.0.1") {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in source{AF_INET, 0, {}, {}};
        inet_pton(AF_INET, from.c_str(), &source.sin_addr);
        sockaddr_in server{AF_INET, htons(static_cast<uint16_t>(port)), {}, {}};
        inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        timeval timeout{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        connected_ = bind(fd_, reinterpret_cast<sockaddr *>(&source), sizeof source) == 0 &&
                     connect(fd_, reinterpret_cast<sockaddr *>(&server), sizeof server) == 0;
    }
    ~Socket() { close(fd_); }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    bool connected() const { return connected_; }
    bool send(const std::string &text) {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    }
    // What arrives until the server closes or `timeout_ms` passes without a byte.
    std::string receive(int timeout_ms = 5000) {
        std::string out;
        char buffer[4096];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) break;
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }
    // True when the server has closed the connection (waiting at most `timeout_ms`).
    bool closed_by_server(int timeout_ms) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        char buffer[4096];
        while (Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
        }
        return false;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// One whole request and its answer's status line (empty when none came).
// An event stream's answer never ends: `quiet_ms` is how long a pause ends the reading.
std::string status_line(int port, const std::string &request, const std::string &from = "127.0.0.1",
                        int quiet_ms = 3000) {
    Socket s(port, from);
    if (!s.connected() || !s.send(request)) return "";
    const std::string answer = s.receive(quiet_ms);
    return answer.substr(0, answer.find("\r\n"));
}

std::string get(const std::string &path, const std::string &host = "127.0.0.1", const std::string &extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n";
}

std::string login_request(const std::string &password, const std::string &host = "127.0.0.1") {
    const std::string body = json{{"password", password}}.dump();
    return "POST /api/v1/login HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The session cookie of a login, or empty.
std::string log_in(int port) {
    httplib::Client client("127.0.0.1", port);
    for (int attempt = 0; attempt < 20; ++attempt) {
        const auto r =
            client.Post("/api/v1/login", json{{"password", kivwebtest::kPassword}}.dump(), "application/json");
        if (r && r->status == 200) {
            const std::string cookie = r->get_header_value("Set-Cookie");
            return cookie.substr(0, cookie.find(';'));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // busy: another login is checked
    }
    return "";
}

// A demo store, a password and a kivweb on it.
class Kivweb : public ::testing::Test {
protected:
    void start(std::vector<std::string> extra = {}) {
        ASSERT_FALSE(work_.dir().empty());
        ASSERT_EQ(work_.kivctl("demo").exit, 0);
        ASSERT_TRUE(work_.set_password());
        server_ = std::make_unique<Server>(work_, std::move(extra));
        ASSERT_NE(server_->port(), 0) << server_->process().output();
        port_ = server_->port();
    }
    // The visitor's page, timed; its status line in `status`.
    double visit_ms(std::string &status) {
        const auto start = Clock::now();
        status = status_line(port_, get("/"));
        return ms_since(start);
    }

    Workspace work_;
    std::unique_ptr<Server> server_;
    int port_ = 0;
};

// ------------------------------------------------------------------ heads

TEST_F(Kivweb, AHeadWithoutEndIsCutAt431WithBoundedMemory) {
    start();
    const long before = rss_kib(server_->process().pid());
    // Four clients send header lines without end: each is answered 431 and closed long
    // before its bytes could add up (the pool holds 16 KiB).
    std::vector<std::future<std::pair<size_t, std::string>>> floods;
    for (int i = 0; i < 4; ++i)
        floods.push_back(std::async(std::launch::async, [&] {
            Socket s(port_);
            s.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
            const std::string line = "X-Flood: " + std::string(8000, 'a') + "\r\n";
            size_t sent = 0;
            const auto start = Clock::now();
            while (ms_since(start) < 3000 && sent < (64u << 20) && s.send(line)) sent += line.size();
            return std::make_pair(sent, s.receive(1000));
        }));
    for (auto &flood : floods) {
        const auto [sent, answer] = flood.get();
        EXPECT_LT(sent, 16u << 20) << "the server kept reading a head without end";
        if (!answer.empty()) {
            EXPECT_EQ(answer.rfind("HTTP/1.1 431", 0), 0u) << answer.substr(0, 80);
        }
    }
    EXPECT_LT(rss_kib(server_->process().pid()) - before, 16 * 1024) << "KiB more resident memory after the flood";

    const struct {
        const char *what;
        std::string headers;
        const char *status;
    } cases[] = {
        {"20,000 short headers",
         [] {
             std::string h;
             for (int i = 0; i < 20000; ++i) h += "X-" + std::to_string(i) + ": a\r\n";
             return h;
         }(),
         "HTTP/1.1 431"},
        {"one header of 20 KB", "X-Big: " + std::string(20000, 'b') + "\r\n", "HTTP/1.1 431"},
        {"a head of 12 KB", "X-Big: " + std::string(12000, 'b') + "\r\n", "HTTP/1.1 200"},
    };
    for (const auto &c : cases) {
        const std::string line = status_line(port_, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers + "\r\n");
        EXPECT_EQ(line.rfind(c.status, 0), 0u) << c.what << ": " << line;
    }
    std::string status;
    visit_ms(status);
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
}

// Slow clients from several addresses, one header byte at a time, with every event stream
// open: a visitor is still served at once, and each trickle ends at its head's deadline
// (10 s) however steadily it sends.
TEST_F(Kivweb, SlowClientsNeitherStallAVisitorNorOutliveTheirHeadDeadline) {
    start();
    const std::string cookie = log_in(port_);
    ASSERT_FALSE(cookie.empty());
    std::vector<std::unique_ptr<Socket>> streams;
    for (int i = 0; i < 8; ++i) {
        streams.push_back(std::make_unique<Socket>(port_));
        ASSERT_TRUE(streams.back()->send(get("/api/v1/events", "127.0.0.1", "Cookie: " + cookie + "\r\n")));
        EXPECT_NE(streams.back()->receive(300).find("event: hello"), std::string::npos) << i;
    }
    const int slow = emulated() ? 20 : 64;
    std::vector<std::unique_ptr<Socket>> trickles;
    for (int i = 0; i < slow; ++i) {
        trickles.push_back(std::make_unique<Socket>(port_, "127.0.1." + std::to_string(1 + i / 16)));
        ASSERT_TRUE(trickles.back()->connected()) << i;
        trickles.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    }
    const auto start = Clock::now();
    double slowest_visit = 0;
    bool all_open_at_8s = true;
    while (ms_since(start) < 12000) {
        for (auto &t : trickles) t->send("a");
        std::string status;
        slowest_visit = std::max(slowest_visit, visit_ms(status));
        EXPECT_EQ(status, "HTTP/1.1 200 OK");
        if (ms_since(start) < 8000)
            for (auto &t : trickles) all_open_at_8s = all_open_at_8s && !t->closed_by_server(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (ms_since(start) > 10500 &&
            std::all_of(trickles.begin(), trickles.end(), [](auto &t) { return t->closed_by_server(0); }))
            break;
    }
    EXPECT_LT(slowest_visit, emulated() ? 3000 : 500) << "ms for the visitor's page";
    EXPECT_TRUE(all_open_at_8s) << "a slow client was cut before its deadline";
    for (size_t i = 0; i < trickles.size(); ++i) EXPECT_TRUE(trickles[i]->closed_by_server(2000)) << i;
}

TEST_F(Kivweb, OneAddressCannotTakeEveryConnection) {
    start();
    std::vector<std::unique_ptr<Socket>> held;
    for (int i = 0; i < 40; ++i) held.push_back(std::make_unique<Socket>(port_, "127.0.2.1"));
    int refused = 0;
    for (auto &s : held) refused += s->closed_by_server(100) ? 1 : 0;
    EXPECT_EQ(refused, 40 - 32) << "connections from one address beyond its 32";
    std::string status;
    visit_ms(status);
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
}

// ------------------------------------------------------------------ event streams

TEST_F(Kivweb, AClosedPageGivesBackItsStreamAtOnce) {
    start();
    const std::string cookie = log_in(port_);
    ASSERT_FALSE(cookie.empty());
    const std::string request = get("/api/v1/events", "127.0.0.1", "Cookie: " + cookie + "\r\n");
    std::vector<std::unique_ptr<Socket>> streams;
    for (int i = 0; i < 8; ++i) {
        streams.push_back(std::make_unique<Socket>(port_));
        streams.back()->send(request);
        ASSERT_NE(streams.back()->receive(300).find("event: hello"), std::string::npos) << i;
    }
    EXPECT_EQ(status_line(port_, request), "HTTP/1.1 503 Service Unavailable");
    streams.pop_back();  // the page goes
    const auto start = Clock::now();
    std::string line;
    while (ms_since(start) < 3000 && (line = status_line(port_, request, "127.0.0.1", 200)) != "HTTP/1.1 200 OK")
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(line, "HTTP/1.1 200 OK");
    EXPECT_LT(ms_since(start), 1000) << "ms until a closed page's place was free (200 of them reading)";
}

TEST_F(Kivweb, LogoutEndsTheSessionsStreams) {
    start();
    const std::string cookie = log_in(port_);
    ASSERT_FALSE(cookie.empty());
    Socket stream(port_);
    stream.send(get("/api/v1/events", "127.0.0.1", "Cookie: " + cookie + "\r\n"));
    ASSERT_NE(stream.receive(300).find("event: hello"), std::string::npos);
    httplib::Client client("127.0.0.1", port_);
    const auto session = json::parse(client.Get("/api/v1/session", {{"Cookie", cookie}})->body);
    const auto out = client.Post("/api/v1/logout", {{"Cookie", cookie}, {"X-CSRF-Token", session["csrf"]}}, "", "");
    ASSERT_EQ(out->status, 200);
    EXPECT_TRUE(stream.closed_by_server(1000)) << "the stream outlived its session";
}

// The idle time counts from the last use: a page in use stays logged in past it, a page
// left alone is logged out after it, and its event stream ends with the session.
TEST_F(Kivweb, SessionsEndAfterTheirIdleTimeNotBeforeWhileInUse) {
    start({"--session-minutes", "0.03"});  // 1.8 s
    const std::string cookie = log_in(port_);
    ASSERT_FALSE(cookie.empty());
    httplib::Client client("127.0.0.1", port_);
    const auto start = Clock::now();
    while (ms_since(start) < 3500) {
        ASSERT_EQ(client.Get("/api/v1/summary", {{"Cookie", cookie}})->status, 200) << ms_since(start) << " ms in";
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    Socket stream(port_);
    stream.send(get("/api/v1/events", "127.0.0.1", "Cookie: " + cookie + "\r\n"));
    ASSERT_NE(stream.receive(300).find("event: hello"), std::string::npos);
    EXPECT_TRUE(stream.closed_by_server(4000)) << "the stream outlived its idle session";
    EXPECT_EQ(client.Get("/api/v1/summary", {{"Cookie", cookie}})->status, 401);
}

// ------------------------------------------------------------------ logins

// A burst of wrong logins from one address: the address's five attempts are checked, the
// rest refused without a check (busy, or too many), and the owner at another address
// still gets in while a visitor is served at once.
TEST_F(Kivweb, ALoginBurstChecksAtMostTheLimitAndLetsTheOwnerIn) {
    start();
    std::vector<std::future<std::string>> burst;
    for (int i = 0; i < 30; ++i)
        burst.push_back(std::async(std::launch::async,
                                   [&] { return status_line(port_, login_request("wrong guess"), "127.0.3.1"); }));
    std::string status;
    const double visit = visit_ms(status);
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    EXPECT_LT(visit, emulated() ? 3000 : 500) << "ms for the visitor's page during the burst";
    std::map<std::string, int> answers;
    for (auto &b : burst) ++answers[b.get()];
    for (const auto &[line, count] : answers)
        EXPECT_TRUE(line == "HTTP/1.1 401 Unauthorized" || line == "HTTP/1.1 503 Service Unavailable" ||
                    line == "HTTP/1.1 429 Too Many Requests")
            << count << " x " << line;
    // Keep trying until the burst's address is refused as "too many".
    for (int i = 0;
         i < 30 && status_line(port_, login_request("wrong guess"), "127.0.3.1").find("429") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(log_in(port_).empty()) << "the owner at another address was locked out";
    const std::string out = server_->process().output();
    size_t checked = 0;
    for (size_t at = out.find("failed login from 127.0.3.1"); at != std::string::npos;
         at = out.find("failed login from 127.0.3.1", at + 1))
        ++checked;
    EXPECT_EQ(checked, 5u) << "wrong passwords checked from one address";
}

// ------------------------------------------------------------------ host names

TEST_F(Kivweb, OnlyTheServersOwnNamesAreServed) {
    start({"--server-name", "Gateway.lan"});
    const std::string port = ":" + std::to_string(port_);
    const struct {
        std::string host;
        const char *status;
    } cases[] = {
        {"127.0.0.1" + port, "HTTP/1.1 200"},    {"127.0.0.1", "HTTP/1.1 200"},
        {"localhost" + port, "HTTP/1.1 200"},    {"gateway.lan", "HTTP/1.1 200"},
        {"GATEWAY.LAN" + port, "HTTP/1.1 200"},  {"evil.example", "HTTP/1.1 421"},
        {"evil.example" + port, "HTTP/1.1 421"}, {"127.0.0.1.evil.example", "HTTP/1.1 421"},
        {"[::1]" + port, "HTTP/1.1 421"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(status_line(port_, get("/", c.host)).rfind(c.status, 0), 0u) << c.host;
        EXPECT_EQ(status_line(port_, get("/api/v1/session", c.host)).rfind(c.status, 0), 0u) << c.host;
    }
    // A login through a rebound name is not even counted: it cannot lock the owner out.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(status_line(port_, login_request("guess", "evil.example")).rfind("HTTP/1.1 421", 0), 0u);
    EXPECT_FALSE(log_in(port_).empty());
    EXPECT_EQ(server_->process().output().find("failed login"), std::string::npos);
}

// ------------------------------------------------------------------ credentials

TEST(KivwebPassword, WeakPasswordsAreRefused) {
    Workspace work;
    const struct {
        const char *password;
        bool accepted;
    } cases[] = {
        {"12345678", false},    {"password", false},
        {"aaaaaaaa", false},    {"        ", false},
        {"          ", false},  {"aaaaaaaaaaaa", false},
        {"1234567890", false},  {"Password123", false},
        {"QWERTYUIOP", false},  {"correct horse battery", true},
        {"tr0ub4dor&3x", true},
    };
    for (const auto &c : cases) EXPECT_EQ(work.set_password(c.password), c.accepted) << "'" << c.password << "'";
}

// Credential files that another user could have written are refused, as root reads them.
TEST(KivwebCredentials, FilesOthersCouldChangeAreRefused) {
    if (!kivwebtest::running_as_root()) GTEST_SKIP() << "needs root: gives files to other users";
    Workspace work;
    ASSERT_EQ(work.kivctl("demo").exit, 0);
    ASSERT_TRUE(work.set_password());
    const std::string cert = work.dir() + "/cert.pem", key = work.dir() + "/key.pem";
    const auto made =
        kivwebtest::shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + key +
                          " -out " + cert + " 2>&1");
    if (made.exit != 0) GTEST_SKIP() << "openssl cannot make a test certificate: " << made.text;
    chmod(key.c_str(), 0600);
    const std::string open_dir = work.dir() + "/open";
    mkdir(open_dir.c_str(), 0777);
    chmod(open_dir.c_str(), 01777);
    const std::string password_in_open = open_dir + "/password";
    kivwebtest::shell("cp -p " + work.password_file() + " " + password_in_open);
    const std::string strangers = work.dir() + "/strangers-password";
    kivwebtest::shell("cp -p " + work.password_file() + " " + strangers + " && chown 12345 " + strangers);
    const std::string key_644 = work.dir() + "/key-644.pem";
    kivwebtest::shell("cp -p " + key + " " + key_644 + " && chmod 644 " + key_644);

    const struct {
        const char *what;
        std::string password;
        std::vector<std::string> tls;
        const char *says;
    } cases[] = {
        {"password of another user", strangers, {}, "not to root or the service user"},
        {"password in a world-writable directory", password_in_open, {}, "may be changed by other users"},
        {"TLS key others may read", work.password_file(), {"--tls-cert", cert, "--tls-key", key_644}, "may be read"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"--listen",   "127.0.0.1:0", "--store",         work.store(),
                                         "--data-dir", KIVWEB_DATA,   "--password-file", c.password};
        args.insert(args.end(), c.tls.begin(), c.tls.end());
        kivwebtest::Process kivweb(args);
        EXPECT_EQ(kivweb.wait(), 1) << c.what;
        EXPECT_NE(kivweb.output().find(c.says), std::string::npos) << c.what << ": " << kivweb.output();
    }
    // The same key, 0600, is taken.
    Server server(work, {"--tls-cert", cert, "--tls-key", key});
    EXPECT_NE(server.port(), 0) << server.process().output();
}

}  // namespace
