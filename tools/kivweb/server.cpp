// The site: a table of routes, one gate for the Host, sessions and CSRF, the page's files,
// the event streams, the login with its one password check at a time, and the process
// around them (binding, reading the secrets, leaving root, signals).
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <variant>

#include "http.h"
#include "kivtools/device_view.h"
#include "kivtools/failure.h"
#include "kivtools/input.h"
#include "kivtools/library.h"
#include "kivweb.h"

namespace kivweb {
namespace {

constexpr const char *kCookie = "kivweb_session";
// Also the longest that stream_events() waits for a change before it writes something, and so
// roughly how long a closed page can go unnoticed while nothing changes.
constexpr auto kKeepAlive = std::chrono::seconds(15);  // an idle event stream sends a comment

// ------------------------------------------------------------------ replies

HttpAnswer json_text(int status, std::string text) {
    return {status, std::move(text), "application/json; charset=utf-8", {{"Cache-Control", "no-store"}}};
}

HttpAnswer json_answer(int status, const json &body) { return json_text(status, kivtools::dump_json(body)); }

HttpAnswer reply_answer(const Reply &reply) {
    if (!reply.text) return json_text(reply.http, kivtools::dump_json(reply.body));
    HttpAnswer answer = json_text(reply.http, "");
    answer.shared_body = reply.text;
    return answer;
}

HttpAnswer error_answer(int status, const std::string &text) { return json_answer(status, {{"error", text}}); }

// The body as a JSON object, or the answer that refuses it.
std::variant<json, HttpAnswer> body_object(const HttpRequest &req) {
    if (req.header("Content-Type").rfind("application/json", 0) != 0)
        return error_answer(415, "the body must be JSON (Content-Type: application/json)");
    try {
        json body = json::parse(req.body);
        if (!body.is_object()) return error_answer(400, "the body must be a JSON object");
        return body;
    } catch (const json::parse_error &e) {
        return error_answer(400, std::string("malformed JSON: ") + e.what());
    }
}

// ------------------------------------------------------------------ sessions

std::string cookie_token(const HttpRequest &req) {
    const std::string cookies = req.header("Cookie");
    const std::string key = std::string(kCookie) + "=";
    for (size_t at = 0; at < cookies.size();) {
        while (at < cookies.size() && (cookies[at] == ' ' || cookies[at] == ';')) ++at;
        const size_t end = std::min(cookies.find(';', at), cookies.size());
        if (cookies.compare(at, key.size(), key) == 0) return cookies.substr(at + key.size(), end - at - key.size());
        at = end;
    }
    return "";
}

// Compares in constant time, so the timing does not tell how many leading characters were right.
// The sizes must be compared first, because sodium_memcmp() reads the same number of bytes from
// both. A missing header arrives as "" and so never equals a non-empty token.
bool same_text(const std::string &a, const std::string &b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_change(const std::string &method) { return method != "GET"; }

std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The host of a Host header, without its port and brackets, in lower case.
std::string host_name_of(const std::string &header) {
    std::string host = header;
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        host = close == std::string::npos ? host : host.substr(1, close - 1);
    } else if (const size_t colon = host.find(':'); colon != std::string::npos) {
        host = host.substr(0, colon);
    }
    return lower(host);
}

// ------------------------------------------------------------------ login

// One password check at a time, on a thread of its own, so that the loop keeps serving
// while a check takes its 64 MiB and tenth of a second. A login that finds it busy is
// refused at once ("busy"): queued checks would let a burst hold every visitor up.
class PasswordChecker {
public:
    PasswordChecker() : thread_([this] { work(); }) {}
    ~PasswordChecker() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    // Waits until no check is in flight (its `then` has run).
    void wait_idle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return !in_flight_; });
    }
    // Runs `check` on the checker's thread, then `then`; false when a check is running.
    // The checker takes the next check before `then` runs, so that the answer it leads to
    // never finds the checker still busy.
    bool start(std::function<void()> check, std::function<void()> then) {
        std::lock_guard lock(mutex_);
        if (busy_) return false;
        busy_ = in_flight_ = true;
        check_ = std::move(check);
        then_ = std::move(then);
        wake_.notify_all();
        return true;
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || check_; });
            if (!check_) return;  // stopping, nothing left
            auto check = std::move(check_);
            auto then = std::move(then_);
            check_ = then_ = nullptr;
            lock.unlock();
            check();
            lock.lock();
            busy_ = false;
            lock.unlock();
            then();
            lock.lock();
            in_flight_ = false;
            idle_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::function<void()> check_, then_;
    bool busy_ = false;
    bool in_flight_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// A login's state while its password is checked: the connection waits (suspended).
struct LoginCheck : Pending {
    bool matches = false;
};

// ------------------------------------------------------------------ event streams

struct Site;

// One page following the changes: its place in the events, its session, and whether its
// connection waits (suspended) for the next event.
struct Stream {
    Site *site = nullptr;
    MHD_Connection *connection = nullptr;
    int fd = -1;
    std::string token;
    uint64_t after = 0;
    bool resumed = false;
    bool first = true;
    bool suspended = false;
    bool ended = false;
    std::string pending;  // written in part: the rest goes first
    Clock::time_point last_sent = Clock::now();
};

struct Site {
    const Config &config;
    std::string password_hash;
    StaticFiles files;
    Sessions sessions;
    LoginLimiter limiter;
    EventHub hub;
    PasswordChecker checker;
    std::set<Stream *> streams;
    std::vector<std::string> host_names;  // lower case
    // Set it before configure(), which fixes the default headers from it.
    bool tls = false;

    explicit Site(const Config &c)
        : config(c), sessions(std::chrono::milliseconds(static_cast<long long>(c.session_minutes * 60000))) {
        host_names = {"localhost", lower(c.host)};
        for (const auto &name : c.server_names) host_names.push_back(lower(name));
    }

    void send(const HttpRequest &req, const HttpAnswer &answer) const { send_answer(req.connection, answer, tls); }

    // A browser session cookie: it ends with the browser, and the server ends the session
    // after its idle time (renewed by every use) whatever the browser keeps.
    std::string session_cookie(const std::string &token) const {
        return std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict" + (tls ? "; Secure" : "");
    }
    std::string expired_cookie() const {
        return std::string(kCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0" + (tls ? "; Secure" : "");
    }

    // Pages are served only under the names the server has: a page of another site whose
    // name was made to point here (DNS rebinding) gets 421, not the API.
    bool known_host(const HttpRequest &req) const {
        const std::string host = host_name_of(req.header("Host"));
        if (host.empty()) return false;
        if (host == lower(req.local_address)) return true;
        return std::find(host_names.begin(), host_names.end(), host) != host_names.end();
    }

    // Refuses an API request without a live session (401), or a change without the
    // session's CSRF token (403); login and the session query are open.
    std::optional<HttpAnswer> gate(const HttpRequest &req) {
        if (!known_host(req)) return error_answer(421, "this server does not serve that host name");
        if (req.path.rfind("/api/", 0) != 0 || req.path == "/api/v1/login" || req.path == "/api/v1/session")
            return std::nullopt;
        const auto session = sessions.find(cookie_token(req));
        if (!session) return error_answer(401, "log in first");
        if (is_change(req.method) && !same_text(req.header("X-CSRF-Token"), session->csrf))
            return error_answer(403, "missing or wrong CSRF token (X-CSRF-Token)");
        return std::nullopt;
    }

    // A login counts against its address before the password is checked; the check runs on
    // the checker's thread while the connection waits, and this runs again when it is done.
    void login(HttpRequest &req) {
        if (auto *check = dynamic_cast<LoginCheck *>(req.pending.get())) return finish_login(req, check->matches);
        const auto body = body_object(req);
        if (const auto *refused = std::get_if<HttpAnswer>(&body)) return send(req, *refused);
        const json &object = std::get<json>(body);
        if (!object.contains("password") || !object["password"].is_string())
            return send(req, error_answer(400, "give the password as {\"password\": \"...\"}"));
        if (const int wait = limiter.wait_seconds(req.client); wait > 0) return send(req, too_many(wait));
        auto pending = std::make_unique<LoginCheck>();
        LoginCheck *state = pending.get();
        MHD_Connection *connection = req.connection;
        const std::string password = object["password"].get<std::string>();
        auto check = [this, state, password] { state->matches = password_matches(password_hash, password); };
        auto then = [this, connection] {
            std::lock_guard suspended(suspend_lock);
            MHD_resume_connection(connection);
            hub.wake();  // the loop runs the library again, which answers the login
        };
        // Counted only when checked: a refusal as busy costs the owner nothing.
        std::lock_guard hold(suspend_lock);  // the check cannot resume before the suspension
        if (!checker.start(check, then)) {
            HttpAnswer busy = error_answer(503, "busy checking another login; try again in a second");
            busy.headers.emplace_back("Retry-After", "1");
            return send(req, busy);
        }
        limiter.attempt(req.client);
        req.pending = std::move(pending);
        MHD_suspend_connection(connection);
    }

    static HttpAnswer too_many(int wait) {
        HttpAnswer answer = error_answer(429, "too many failed logins; try again in " + std::to_string(wait) + " s");
        answer.headers.emplace_back("Retry-After", std::to_string(wait));
        return answer;
    }

    void finish_login(HttpRequest &req, bool matches) {
        req.pending.reset();
        if (!matches) {
            std::cerr << "kivweb: failed login from " << req.client << std::endl;
            return send(req, error_answer(401, "wrong password"));
        }
        limiter.succeeded(req.client);
        const Session session = sessions.open();
        std::cerr << "kivweb: login from " << req.client << std::endl;
        HttpAnswer answer = json_answer(200, {{"ok", true}, {"csrf", session.csrf}});
        answer.headers.emplace_back("Set-Cookie", session_cookie(session.token));
        send(req, answer);
    }

    void session_state(const HttpRequest &req) {
        const auto session = sessions.find(cookie_token(req));
        if (!session) return send(req, json_answer(200, {{"logged_in", false}}));
        send(req, json_answer(200, {{"logged_in", true}, {"csrf", session->csrf}}));
    }

    void logout(const HttpRequest &req) {
        const std::string token = cookie_token(req);
        sessions.close(token);
        end_streams([&](const Stream &s) { return s.token == token; });
        HttpAnswer answer = json_answer(200, {{"ok", true}});
        answer.headers.emplace_back("Set-Cookie", expired_cookie());
        send(req, answer);
    }

    // ------------------------------------------------------------ the page

    void page_file(const HttpRequest &req, const std::string &name) {
        const StaticFile *file = files.find(name);
        if (!file) return send(req, error_answer(404, "no such page"));
        const bool versioned = req.query("v") == file->version;
        HttpAnswer answer{200, "", file->content_type, {{"ETag", file->etag}}};
        answer.headers.emplace_back("Cache-Control", versioned ? "public, max-age=31536000, immutable" : "no-cache");
        if (req.header("If-None-Match") == file->etag) answer.status = 304;
        else answer.fixed_body = &file->body;
        send(req, answer);
    }

    // ------------------------------------------------------------ events

    // Sends "hello" with the current id first, so a page that reads the list after it
    // misses nothing; then every change; "lost" when the page fell too far behind.
    void events(const HttpRequest &req) {
        if (!hub.join()) return send(req, error_answer(503, "too many pages follow the changes; close one"));
        auto stream = std::make_unique<Stream>();
        stream->site = this;
        stream->connection = req.connection;
        stream->token = cookie_token(req);
        stream->after = hub.last_id();
        const std::string seen = req.header("Last-Event-ID");
        if (!seen.empty() && seen.size() < 20 && seen.find_first_not_of("0123456789") == std::string::npos &&
            std::stoull(seen) <= stream->after) {
            stream->after = std::stoull(seen);
            stream->resumed = true;
        }
        if (const MHD_ConnectionInfo *info = MHD_get_connection_info(req.connection, MHD_CONNECTION_INFO_CONNECTION_FD))
            stream->fd = info->connect_fd;
        MHD_Response *response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &Site::read_stream,
                                                                   stream.get(), &Site::free_stream);
        if (!response) {
            hub.leave();
            return send(req, error_answer(500, "cannot start the event stream"));
        }
        streams.insert(stream.release());
        HttpAnswer headers{200, "", "text/event-stream", {{"Cache-Control", "no-store"}}};
        add_headers(response, headers, tls);
        // The stream lives until the page goes, its session ends, or the server stops.
        MHD_set_connection_option(req.connection, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
        MHD_queue_response(req.connection, 200, response);
        MHD_destroy_response(response);
    }

    // The next text of a stream: hello, the events after its place, or a comment when
    // nothing was sent for a while; empty when there is nothing to send.
    std::string next_text(Stream &s) {
        if (s.first) {
            s.first = false;
            return "retry: 1000\nid: " + std::to_string(s.after) + "\nevent: " + (s.resumed ? "resumed" : "hello") +
                   "\ndata: {}\n\n";
        }
        bool lost = false;
        std::string out;
        const std::vector<Event> events = hub.after(s.after, lost);
        if (lost) out += "event: lost\ndata: {}\n\n";
        for (const Event &e : events) {
            out += "id: " + std::to_string(e.id) + "\nevent: " + e.type + "\ndata: " + kivtools::dump_json(e.data) +
                   "\n\n";
            s.after = e.id;
        }
        if (out.empty() && Clock::now() - s.last_sent >= kKeepAlive) out = ": still here\n\n";
        return out;
    }

    static ssize_t read_stream(void *cls, uint64_t, char *buffer, size_t room) {
        auto *s = static_cast<Stream *>(cls);
        if (s->ended) return MHD_CONTENT_READER_END_OF_STREAM;
        if (s->pending.empty()) s->pending = s->site->next_text(*s);
        if (s->pending.empty()) {
            // Nothing to send: the connection waits outside the library's loop until an
            // event, its keep-alive comment, its session's end or its page's end.
            MHD_suspend_connection(s->connection);
            s->suspended = true;
            return 0;
        }
        const size_t length = std::min(room, s->pending.size());
        std::memcpy(buffer, s->pending.data(), length);
        s->pending.erase(0, length);
        s->last_sent = Clock::now();
        return static_cast<ssize_t>(length);
    }

    static void free_stream(void *cls) {
        auto *s = static_cast<Stream *>(cls);
        s->site->streams.erase(s);
        s->site->hub.leave();
        delete s;
    }

    void resume(Stream &s) {
        if (!s.suspended) return;
        s.suspended = false;
        MHD_resume_connection(s.connection);
        hub.wake();  // resumed from a handler, it waits for the loop's next turn
    }

    template <typename Which>
    void end_streams(Which which) {
        for (Stream *s : streams)
            if (which(*s)) {
                s->ended = true;
                resume(*s);
            }
    }

    // What the loop waits on besides the library: new events, and the end of a waiting
    // stream's page (a suspended connection is not watched by the library).
    std::vector<pollfd> watch() {
        std::vector<pollfd> fds = {{hub.wake_fd(), POLLIN, 0}};
        for (Stream *s : streams)
            if (s->suspended && s->fd >= 0) fds.push_back({s->fd, POLLRDHUP | POLLIN, 0});
        return fds;
    }

    void ready(const std::vector<pollfd> &fds) {
        if (!fds.empty() && fds[0].revents) hub.drain();
        std::set<int> gone;
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents) gone.insert(fds[i].fd);
        const auto now = Clock::now();
        for (Stream *s : streams) {
            if (gone.count(s->fd) || !sessions.alive(s->token)) s->ended = true;
            if (s->ended || hub.last_id() > s->after || now - s->last_sent >= kKeepAlive) resume(*s);
        }
    }

    // ------------------------------------------------------------ routes

    void handle(HttpRequest &req) {
        if (req.path == "/api/v1/login" && req.method == "POST" && req.pending) return login(req);
        if (const auto refused = gate(req)) return send(req, *refused);
        const std::string &m = req.method;
        const std::string &p = req.path;
        if (p == "/api/v1/login" && m == "POST") return login(req);
        if (p == "/api/v1/session" && m == "GET") return session_state(req);
        if (p == "/api/v1/logout" && m == "POST") return logout(req);
        if (p == "/api/v1/devices" && m == "GET") return send(req, reply_answer(device_list()));
        if (p == "/api/v1/summary" && m == "GET") return send(req, reply_answer(summary()));
        if (p == "/api/v1/types" && m == "GET") return send(req, json_answer(200, device_types()));
        if (p == "/api/v1/acl" && m == "GET") return send(req, reply_answer(acl_state()));
        if (p == "/api/v1/acl" && m == "PUT") return put_acl(req);
        if (p == "/api/v1/events" && m == "GET") return events(req);
        if (p.rfind("/api/v1/devices/", 0) == 0 && ends_with(p, "/pause") && m == "POST")
            return pause_route(req, p.substr(16, p.size() - 16 - 6));
        if (p.rfind("/api/v1/devices/", 0) == 0) return device_route(req, p.substr(16));
        if (p == "/api/v1/history" && m == "GET")
            return send(req, reply_answer(history_list(req.query("slot") == std::optional<std::string>("none"))));
        if (p == "/api/v1/household-events" && m == "GET") return recent_events_route(req);
        if (p.rfind("/api/v1/history/", 0) == 0) return history_route(req, p.substr(16));
        if (p == "/api/v1/schedules" && m == "GET") return send(req, reply_answer(schedule_list()));
        if (p == "/api/v1/schedules" && m == "POST") return with_body(req, [](const json &b) { return add_schedule(b); });
        if (p.rfind("/api/v1/schedules/", 0) == 0) return schedule_route(req, p.substr(18));
        if (p == "/" && m == "GET") return page_file(req, "index.html");
        if ((p == "/kivweb.css" || p == "/kivweb.js" || p == "/favicon.svg") && m == "GET")
            return page_file(req, p.substr(1));
        send(req, error_answer(404, "no such page"));
    }

    void put_acl(const HttpRequest &req) {
        const auto body = body_object(req);
        if (const auto *refused = std::get_if<HttpAnswer>(&body)) return send(req, *refused);
        const json &object = std::get<json>(body);
        if (!object.contains("acl") || !object["acl"].is_boolean())
            return send(req, error_answer(400, "give {\"acl\": true} or {\"acl\": false}"));
        send(req, reply_answer(set_acl(object["acl"].get<bool>())));
    }

    static bool ends_with(const std::string &text, const std::string &end) {
        return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    }

    // The body as a JSON object to `make` the answer, or the refusal of the body.
    template <typename Make>
    void with_body(const HttpRequest &req, Make make) const {
        const auto body = body_object(req);
        if (const auto *refused = std::get_if<HttpAnswer>(&body)) return send(req, *refused);
        send(req, reply_answer(make(std::get<json>(body))));
    }

    // The time rules: /api/v1/schedules/NAME (DELETE) and /api/v1/schedules/NAME/bonus
    // (POST). The name comes decoded from the path.
    void schedule_route(const HttpRequest &req, std::string name) const {
        const bool bonus = ends_with(name, "/bonus");
        if (bonus) name.resize(name.size() - 6);
        if (name.empty() || name.find('/') != std::string::npos || req.method != (bonus ? "POST" : "DELETE"))
            return send(req, error_answer(404, "no such page"));
        if (!bonus) return send(req, reply_answer(remove_schedule(name)));
        with_body(req, [&](const json &b) { return give_bonus(name, b); });
    }

    // /api/v1/household-events?max=N: the newest N (1 to 1024, default 100), newest last.
    void recent_events_route(const HttpRequest &req) const {
        const std::string most = req.query("max").value_or("100");
        if (most.empty() || most.size() > 4 || most.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(most) < 1 || std::stoi(most) > 1024)
            return send(req, error_answer(400, "max must be a number from 1 to 1024"));
        send(req, reply_answer(household_events(static_cast<size_t>(std::stoi(most)))));
    }

    // /api/v1/history/DEVICE (GET; DELETE forgets it), /api/v1/history/DEVICE/merge and
    // /api/v1/history/DEVICE/split (POST, with a body).
    void history_route(const HttpRequest &req, std::string which) const {
        std::string action;
        if (const size_t slash = which.find('/'); slash != std::string::npos) {
            action = which.substr(slash + 1);
            which.resize(slash);
        }
        const std::string &m = req.method;
        if (which.empty()) return send(req, error_answer(404, "no such page"));
        if (action.empty() && m == "GET") return send(req, reply_answer(history_one(which)));
        if (action.empty() && m == "DELETE") return send(req, reply_answer(forget_history(which)));
        if (action == "merge" && m == "POST")
            return with_body(req, [&](const json &b) { return merge_history(which, b); });
        if (action == "split" && m == "POST")
            return with_body(req, [&](const json &b) { return split_history(which, b); });
        send(req, error_answer(404, "no such page"));
    }

    // /api/v1/devices/MAC/pause (POST).
    void pause_route(const HttpRequest &req, const std::string &rest) const {
        std::string mac;
        try {
            mac = kivtools::device_mac(rest);
        } catch (const kivtools::UsageError &e) {
            return send(req, error_answer(400, e.text));
        }
        with_body(req, [&](const json &b) { return pause_device(mac, b); });
    }

    // /api/v1/devices/MAC and /api/v1/devices/MAC/access.
    void device_route(const HttpRequest &req, std::string rest) {
        const bool access = rest.size() > 7 && rest.compare(rest.size() - 7, 7, "/access") == 0;
        if (access) rest.resize(rest.size() - 7);
        const std::string &m = req.method;
        if (rest.empty() || rest.find('/') != std::string::npos || (access && m != "PUT") ||
            (!access && m != "GET" && m != "PATCH" && m != "DELETE"))
            return send(req, error_answer(404, "no such page"));
        std::string mac;
        try {
            mac = kivtools::device_mac(rest);
        } catch (const kivtools::UsageError &e) {
            return send(req, error_answer(400, e.text));
        }
        try {
            send(req, device_answer(req, mac, access));
        } catch (const kivtools::UsageError &e) {
            send(req, error_answer(400, e.text));
        } catch (const kivtools::CallFailed &e) {
            send(req,
                 json_answer(500, {{"ok", false}, {"call", e.call}, {"status", e.status}, {"message", e.meaning}}));
        }
    }

    static HttpAnswer device_answer(const HttpRequest &req, const std::string &mac, bool access) {
        if (req.method == "GET") return reply_answer(device_one(mac));
        if (req.method == "DELETE") return reply_answer(remove_device(mac));
        const auto body = body_object(req);
        if (const auto *refused = std::get_if<HttpAnswer>(&body)) return *refused;
        const json &object = std::get<json>(body);
        if (!access) return reply_answer(set_custom_values(mac, object));
        if (!object.contains("access") || !object["access"].is_string())
            return error_answer(400, "give {\"access\": \"allow\"} or {\"access\": \"block\"}");
        return reply_answer(set_access(mac, object["access"].get<std::string>()));
    }

    std::mutex suspend_lock;
};

// ------------------------------------------------------------------ process

bool is_loopback(const std::string &host) {
    // Looks at the text alone, without a name lookup, and decides only whether serve() prints its
    // warning.
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// The option wins over the environment, and the environment over the built-in path.
std::string store_dir(const Config &config) {
    if (!config.store.empty()) return config.store;
    const char *env = std::getenv("Q7_STORE_DIR");
    // Empty is refused, as the store refuses it: it must not quietly mean the default.
    if (env && !*env) throw StartError{"Q7_STORE_DIR is set but empty; name a directory, or unset it for /var/lib/q7store"};
    return env ? env : "/var/lib/q7store";
}

// The user kivweb serves as: the store's owner when started as root (a store owned by root
// is refused: kivweb never serves as root), else itself.
uid_t service_user(const std::string &store) {
    if (geteuid() != 0) return geteuid();
    struct stat st {};
    if (stat(store.c_str(), &st) != 0)
        throw StartError{"cannot find the store " + store + ": " + std::strerror(errno) +
                         " (create it as the service user: q7ctl init)"};
    if (st.st_uid == 0)
        throw StartError{"kivweb does not serve as root, and the store " + store +
                         " belongs to root: give the store to the service user that runs the producers "
                         "(chown -R USER: " + store + ") or start kivweb as that user"};
    return st.st_uid;
}

// Started as root, become the service user (and that user's groups). The change of user
// clears the parent-death signal a launcher may have asked for (a test that must not leave
// kivweb behind when it is killed); it is asked for again.
void leave_root(uid_t uid) {
    if (geteuid() != 0) return;
    int death_signal = 0;
    prctl(PR_GET_PDEATHSIG, &death_signal);
    const passwd *user = getpwuid(uid);
    const gid_t group = user ? user->pw_gid : uid;
    const bool groups_set = user ? initgroups(user->pw_name, group) == 0 : setgroups(0, nullptr) == 0;
    if (!groups_set || setgid(group) != 0 || setuid(uid) != 0)
        throw StartError{"cannot become the store's owner (uid " + std::to_string(uid) + "): " + std::strerror(errno)};
    if (setuid(0) == 0) throw StartError{"root could be regained after leaving it; refusing to serve"};
    if (death_signal != 0) prctl(PR_SET_PDEATHSIG, death_signal);
}

// SIGTERM and SIGINT, blocked in every thread, are read by the loop from a signalfd.
class Signals {
public:
    Signals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        signal(SIGPIPE, SIG_IGN);  // a page that goes away must not end the server
        fd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
        if (fd_ < 0) throw StartError{std::string("cannot take signals: ") + std::strerror(errno)};
    }
    ~Signals() { close(fd_); }
    int fd() const { return fd_; }

private:
    sigset_t set_;
    int fd_ = -1;
};

class ListenSocket {
public:
    ListenSocket(const Config &config) : fd_(listen_on(config.host, config.port, port_)) {
        if (fd_ < 0)
            throw StartError{"cannot listen on " + config.host + ":" + std::to_string(config.port) + ": " +
                             std::strerror(errno)};
    }
    ~ListenSocket() { close(fd_); }
    int fd() const { return fd_; }
    int port() const { return port_; }

private:
    int port_ = 0;
    int fd_;
};

}  // namespace

int serve(const Config &config) {
    if (config.tls_cert.empty() != config.tls_key.empty()) throw StartError{"TLS needs both --tls-cert and --tls-key"};
    const std::string store = store_dir(config);
    const uid_t user = service_user(store);
    Signals signals;  // before any thread starts, so that every thread has them blocked
    Site site(config);
    site.password_hash = read_password_hash(config.password_file, user);
    site.files.load(config.data_dir);
    site.tls = !config.tls_cert.empty();
    setenv("Q7_STORE_DIR", store.c_str(), 1);

    HttpSetup setup;
    if (site.tls) {
        setup.tls_key = read_secret_file(config.tls_key, "TLS key", user);
        setup.tls_cert = read_secret_file(config.tls_cert, "TLS certificate", user);
    }
    ListenSocket listener(config);
    leave_root(user);

    // An existing store only: a page over a new empty store would show nothing true.
    kivtools::Library library(config.log_level, kivtools::StoreUse::existing);
    std::thread feed([&] { follow_store_changes(site.hub); });
    std::thread household([&] { follow_household_events(site.hub); });
    struct JoinFeeds {
        EventHub &hub;
        std::thread &feed, &household;
        ~JoinFeeds() {
            hub.stop();
            feed.join();
            household.join();
        }
    } join_feeds{site.hub, feed, household};

    setup.listen_fd = listener.fd();
    setup.handle = [&](HttpRequest &req) { site.handle(req); };
    setup.watch = [&] { return site.watch(); };
    setup.ready = [&](const std::vector<pollfd> &fds) { site.ready(fds); };
    setup.closing = [&] {
        site.end_streams([](const Stream &) { return true; });
        site.checker.wait_idle();
    };
    HttpServer server(std::move(setup));

    const std::string scheme = site.tls ? "https" : "http";
    const std::string host = config.host.find(':') != std::string::npos ? "[" + config.host + "]" : config.host;
    std::cerr << "kivweb: serving " << scheme << "://" << host << ":" << listener.port() << "/ for the store " << store
              << std::endl;
    if (!is_loopback(config.host) && !site.tls)
        std::cerr << "kivweb: warning: " << config.host
                  << " is reachable from the network and the connection is not encrypted (--tls-cert, --tls-key)"
                  << std::endl;
    server.run(signals.fd());
    std::cerr << "kivweb: stopped" << std::endl;
    return 0;
}

}  // namespace kivweb
