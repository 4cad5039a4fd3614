// The HTTP side: a table of routes, one gate for sessions and CSRF, the headers every
// response carries, the page's files, the event stream, and the process around them
// (binding, leaving root, signals).
#include <grp.h>
#include <httplib.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "kivtools/device_view.h"
#include "kivtools/failure.h"
#include "kivtools/input.h"
#include "kivtools/library.h"
#include "kivweb.h"

namespace kivweb {
namespace {

using httplib::Request;
using httplib::Response;

constexpr size_t kLongestBody = 16 * 1024;
constexpr const char *kCookie = "kivweb_session";
constexpr auto kKeepAlive = std::chrono::seconds(15);  // an idle event stream sends a comment

// ------------------------------------------------------------------ replies

void send_json_text(Response &res, int status, const std::string &text) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(text, "application/json; charset=utf-8");
}

void send_json(Response &res, int status, const json &body) { send_json_text(res, status, kivtools::dump_json(body)); }

void send_reply(Response &res, const Reply &reply) {
    send_json_text(res, reply.http, reply.text.empty() ? kivtools::dump_json(reply.body) : reply.text);
}

void send_error(Response &res, int status, const std::string &text) { send_json(res, status, {{"error", text}}); }

// The body as a JSON object, or nothing after an error reply.
std::optional<json> body_object(const Request &req, Response &res) {
    const std::string type = req.get_header_value("Content-Type");
    if (type.rfind("application/json", 0) != 0) {
        send_error(res, 415, "the body must be JSON (Content-Type: application/json)");
        return std::nullopt;
    }
    try {
        json body = json::parse(req.body);
        if (!body.is_object()) {
            send_error(res, 400, "the body must be a JSON object");
            return std::nullopt;
        }
        return body;
    } catch (const json::parse_error &e) {
        send_error(res, 400, std::string("malformed JSON: ") + e.what());
        return std::nullopt;
    }
}

// ------------------------------------------------------------------ sessions

std::string cookie_token(const Request &req) {
    const std::string cookies = req.get_header_value("Cookie");
    const std::string key = std::string(kCookie) + "=";
    for (size_t at = 0; at < cookies.size();) {
        while (at < cookies.size() && (cookies[at] == ' ' || cookies[at] == ';')) ++at;
        const size_t end = std::min(cookies.find(';', at), cookies.size());
        if (cookies.compare(at, key.size(), key) == 0) return cookies.substr(at + key.size(), end - at - key.size());
        at = end;
    }
    return "";
}

bool same_text(const std::string &a, const std::string &b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_change(const std::string &method) { return method != "GET" && method != "HEAD"; }

// Headers of every response: the page runs only its own files, is never framed, and no
// response is sniffed into another type.
httplib::Headers security_headers(bool tls) {
    httplib::Headers headers = {
        {"Content-Security-Policy",
         "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
         "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
    };
    if (tls) headers.emplace("Strict-Transport-Security", "max-age=31536000");
    return headers;
}

struct Site {
    const Config &config;
    std::string password_hash;
    StaticFiles files;
    Sessions sessions;
    LoginLimiter limiter;
    EventHub hub;
    std::mutex hashing;  // one password check at a time: each takes 64 MiB
    bool tls = false;

    explicit Site(const Config &c) : config(c), sessions(std::chrono::minutes(c.session_minutes)) {}

    std::string session_cookie(const std::string &token, long max_age) const {
        return std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
               std::to_string(max_age) + (tls ? "; Secure" : "");
    }

    // Refuses an API request without a live session (401), or a change without the
    // session's CSRF token (403). Login and the session query are open.
    httplib::Server::HandlerResponse gate(const Request &req, Response &res) {
        if (req.path.rfind("/api/", 0) != 0) return httplib::Server::HandlerResponse::Unhandled;
        if (req.path == "/api/v1/login" || req.path == "/api/v1/session")
            return httplib::Server::HandlerResponse::Unhandled;
        const auto session = sessions.find(cookie_token(req));
        if (!session) {
            send_error(res, 401, "log in first");
        } else if (is_change(req.method) && !same_text(req.get_header_value("X-CSRF-Token"), session->csrf)) {
            send_error(res, 403, "missing or wrong CSRF token (X-CSRF-Token)");
        } else {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        res.set_header("Connection", "close");  // the body, if any, stays unread
        return httplib::Server::HandlerResponse::Handled;
    }

    void login(const Request &req, Response &res) {
        const std::string &address = req.remote_addr;
        if (const int wait = limiter.wait_seconds(address); wait > 0) {
            res.set_header("Retry-After", std::to_string(wait));
            return send_error(res, 429, "too many failed logins; try again in " + std::to_string(wait) + " s");
        }
        const auto body = body_object(req, res);
        if (!body) return;
        if (!body->contains("password") || !(*body)["password"].is_string())
            return send_error(res, 400, "give the password as {\"password\": \"...\"}");
        bool matches;
        {
            std::lock_guard lock(hashing);
            matches = password_matches(password_hash, (*body)["password"].get<std::string>());
        }
        if (!matches) {
            limiter.failed(address);
            std::cerr << "kivweb: failed login from " << address << std::endl;
            return send_error(res, 401, "wrong password");
        }
        limiter.succeeded(address);
        const Session session = sessions.open();
        std::cerr << "kivweb: login from " << address << std::endl;
        res.set_header("Set-Cookie", session_cookie(session.token, sessions.idle().count() * 60));
        send_json(res, 200, {{"ok", true}, {"csrf", session.csrf}});
    }

    void session_state(const Request &req, Response &res) {
        const auto session = sessions.find(cookie_token(req));
        if (!session) return send_json(res, 200, {{"logged_in", false}});
        send_json(res, 200, {{"logged_in", true}, {"csrf", session->csrf}});
    }

    void logout(const Request &req, Response &res) {
        sessions.close(cookie_token(req));
        res.set_header("Set-Cookie", session_cookie("", 0));
        send_json(res, 200, {{"ok", true}});
    }

    // ------------------------------------------------------------ the page

    void page_file(const Request &req, Response &res, const std::string &name) {
        const StaticFile *file = files.find(name);
        if (!file) return send_error(res, 404, "no such page");
        const bool versioned = req.has_param("v") && req.get_param_value("v") == file->version;
        res.set_header("ETag", file->etag);
        res.set_header("Cache-Control", versioned ? "public, max-age=31536000, immutable" : "no-cache");
        if (req.get_header_value("If-None-Match") == file->etag) {
            res.status = 304;
            return;
        }
        res.set_content(file->body, file->content_type.c_str());
    }

    // ------------------------------------------------------------ events

    // Sends "hello" with the current id first, so a page that reads the list after it
    // misses nothing; then every change; "lost" when the page fell too far behind.
    void events(const Request &req, Response &res) {
        if (!hub.join()) return send_error(res, 503, "too many pages follow the changes; close one");
        uint64_t after = hub.last_id();
        bool resumed = false;
        if (req.has_header("Last-Event-ID")) {
            const std::string seen = req.get_header_value("Last-Event-ID");
            if (!seen.empty() && seen.size() < 20 && seen.find_first_not_of("0123456789") == std::string::npos &&
                std::stoull(seen) <= after) {
                after = std::stoull(seen);
                resumed = true;
            }
        }
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, after, resumed, first = true](size_t, httplib::DataSink &sink) mutable {
                return stream_events(sink, after, first, resumed);
            },
            [this](bool) { hub.leave(); });
    }

    bool stream_events(httplib::DataSink &sink, uint64_t &after, bool &first, bool resumed) {
        std::string out;
        if (first) {
            first = false;
            out = "retry: 1000\nid: " + std::to_string(after) + "\nevent: " + (resumed ? "resumed" : "hello") +
                  "\ndata: {}\n\n";
        } else {
            bool lost = false;
            const auto events = hub.wait_after(after, kKeepAlive, lost);
            if (!events) return false;  // stopping
            if (lost) out += "event: lost\ndata: {}\n\n";
            for (const Event &e : *events) {
                out += "id: " + std::to_string(e.id) + "\nevent: " + e.type +
                       "\ndata: " + kivtools::dump_json(e.data) + "\n\n";
                after = e.id;
            }
            if (out.empty()) out = ": still here\n\n";
        }
        return sink.is_writable() && sink.write(out.data(), out.size());
    }

    // ------------------------------------------------------------ routes

    void add_routes(httplib::Server &server) {
        using R = const Request &;
        server.Post("/api/v1/login", [this](R req, Response &res) { login(req, res); });
        server.Get("/api/v1/session", [this](R req, Response &res) { session_state(req, res); });
        server.Post("/api/v1/logout", [this](R req, Response &res) { logout(req, res); });

        server.Get("/api/v1/devices", [](R, Response &res) { send_reply(res, device_list()); });
        server.Get("/api/v1/devices/([^/]+)", [](R req, Response &res) {
            with_mac(req, res, [&](const std::string &mac) { send_reply(res, device_one(mac)); });
        });
        server.Patch("/api/v1/devices/([^/]+)", [](R req, Response &res) {
            with_mac(req, res, [&](const std::string &mac) {
                if (const auto body = body_object(req, res)) send_reply(res, set_custom_values(mac, *body));
            });
        });
        server.Put("/api/v1/devices/([^/]+)/access", [](R req, Response &res) {
            with_mac(req, res, [&](const std::string &mac) {
                const auto body = body_object(req, res);
                if (!body) return;
                if (!body->contains("access") || !(*body)["access"].is_string())
                    return send_error(res, 400, "give {\"access\": \"allow\"} or {\"access\": \"block\"}");
                send_reply(res, set_access(mac, (*body)["access"].get<std::string>()));
            });
        });
        server.Delete("/api/v1/devices/([^/]+)", [](R req, Response &res) {
            with_mac(req, res, [&](const std::string &mac) { send_reply(res, remove_device(mac)); });
        });
        server.Get("/api/v1/summary", [](R, Response &res) { send_reply(res, summary()); });
        server.Get("/api/v1/types", [](R, Response &res) { send_json(res, 200, device_types()); });
        server.Get("/api/v1/acl", [](R, Response &res) { send_reply(res, acl_state()); });
        server.Put("/api/v1/acl", [](R req, Response &res) {
            const auto body = body_object(req, res);
            if (!body) return;
            if (!body->contains("acl") || !(*body)["acl"].is_boolean())
                return send_error(res, 400, "give {\"acl\": true} or {\"acl\": false}");
            send_reply(res, set_acl((*body)["acl"].get<bool>()));
        });
        server.Get("/api/v1/events", [this](R req, Response &res) { events(req, res); });

        server.Get("/", [this](R req, Response &res) { page_file(req, res, "index.html"); });
        server.Get("/(kivweb\\.css|kivweb\\.js|favicon\\.svg)",
                   [this](R req, Response &res) { page_file(req, res, req.matches[1]); });
    }

    // Runs `handle` with the path's MAC, upper-cased; a malformed MAC gets 400.
    template <typename Handle>
    static void with_mac(const Request &req, Response &res, Handle handle) {
        std::string mac;
        try {
            mac = kivtools::device_mac(req.matches[1]);
        } catch (const kivtools::UsageError &e) {
            return send_error(res, 400, e.text);
        }
        try {
            handle(mac);
        } catch (const kivtools::UsageError &e) {
            send_error(res, 400, e.text);
        } catch (const kivtools::CallFailed &e) {
            send_json(res, 500, {{"ok", false}, {"call", e.call}, {"status", e.status}, {"message", e.meaning}});
        }
    }

    void configure(httplib::Server &server) {
        server.set_default_headers(security_headers(tls));
        server.set_payload_max_length(kLongestBody);
        server.set_keep_alive_timeout(2);
        server.set_read_timeout(5);
        server.set_write_timeout(5);
        server.new_task_queue = [] { return new httplib::ThreadPool(EventHub::kMaxFollowers + 8); };
        server.set_pre_routing_handler([this](const Request &req, Response &res) { return gate(req, res); });
        server.set_exception_handler([](const Request &, Response &res, std::exception_ptr error) {
            std::string what = "internal error";
            try {
                std::rethrow_exception(error);
            } catch (const kivtools::CallFailed &e) {
                what = e.call + " returned " + std::to_string(e.status) + ": " + e.meaning;
            } catch (const std::exception &e) {
                what = e.what();
            } catch (...) {
            }
            std::cerr << "kivweb: " << what << std::endl;
            send_error(res, 500, what);
        });
        // Errors the server makes itself (no route, body too long, bad request) get a
        // JSON body too; the handlers' own errors already have one.
        server.set_error_handler(httplib::Server::HandlerWithResponse([](const Request &, Response &res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            const std::string text = res.status == 413   ? "request body too long (at most 16 KiB)"
                                     : res.status == 404 ? "no such page"
                                                         : "bad request";
            send_json(res, res.status, {{"error", text}});
            return httplib::Server::HandlerResponse::Handled;
        }));
        add_routes(server);
    }
};

// ------------------------------------------------------------------ process

bool is_loopback(const std::string &host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

std::string store_dir(const Config &config) {
    if (!config.store.empty()) return config.store;
    const char *env = std::getenv("Q7_STORE_DIR");
    // Empty is refused, as the store refuses it: it must not quietly mean the default.
    if (env && !*env) throw StartError{"Q7_STORE_DIR is set but empty; name a directory, or unset it for /var/lib/q7store"};
    return env ? env : "/var/lib/q7store";
}

// Started as root, become the store's owner (its user, that user's groups); a store owned
// by root is refused: kivweb never serves as root.
void leave_root(const std::string &store) {
    if (geteuid() != 0) return;
    struct stat st {};
    if (stat(store.c_str(), &st) != 0)
        throw StartError{"cannot find the store " + store + ": " + std::strerror(errno) +
                         " (create it as the service user: q7ctl init)"};
    if (st.st_uid == 0)
        throw StartError{"kivweb does not serve as root, and the store " + store +
                         " belongs to root: give the store to the service user that runs the producers "
                         "(chown -R USER: " + store + ") or start kivweb as that user"};
    const passwd *user = getpwuid(st.st_uid);
    const gid_t group = user ? user->pw_gid : st.st_gid;
    const bool groups_set = user ? initgroups(user->pw_name, group) == 0 : setgroups(0, nullptr) == 0;
    if (!groups_set || setgid(group) != 0 || setuid(st.st_uid) != 0)
        throw StartError{"cannot become the store's owner (uid " + std::to_string(st.st_uid) + "): " +
                         std::strerror(errno)};
    if (setuid(0) == 0) throw StartError{"root could be regained after leaving it; refusing to serve"};
}

// SIGTERM and SIGINT are taken by one thread that stops the server; every other thread
// has them blocked.
class Signals {
public:
    Signals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        signal(SIGPIPE, SIG_IGN);  // a page that goes away must not end the server
    }
    void on_stop(std::function<void()> stop) {
        thread_ = std::thread([this, stop] {
            int number = 0;
            sigwait(&set_, &number);
            if (done_) return;  // the server is gone already
            std::cerr << "kivweb: " << strsignal(number) << ", stopping" << std::endl;
            stop();
        });
    }
    // Ends the waiting thread (wakes it when the server stopped for another reason), so
    // that no stop reaches a server that is gone.
    void finish() {
        done_ = true;
        if (thread_.joinable()) {
            kill(getpid(), SIGTERM);
            thread_.join();
        }
    }
    ~Signals() { finish(); }

private:
    sigset_t set_;
    std::thread thread_;
    std::atomic<bool> done_{false};
};

std::unique_ptr<httplib::Server> make_server(const Config &config) {
    if (config.tls_cert.empty() != config.tls_key.empty())
        throw StartError{"TLS needs both --tls-cert and --tls-key"};
    if (config.tls_cert.empty()) return std::make_unique<httplib::Server>();
    auto server = std::make_unique<httplib::SSLServer>(config.tls_cert.c_str(), config.tls_key.c_str());
    if (!server->is_valid())
        throw StartError{"cannot load the TLS certificate " + config.tls_cert + " or key " + config.tls_key};
    return server;
}

}  // namespace

int serve(const Config &config) {
    Site site(config);
    site.password_hash = read_password_hash(config.password_file);
    site.files.load(config.data_dir);
    site.tls = !config.tls_cert.empty();
    const std::string store = store_dir(config);
    setenv("Q7_STORE_DIR", store.c_str(), 1);

    Signals signals;
    auto server = make_server(config);
    site.configure(*server);
    const int port = config.port == 0 ? server->bind_to_any_port(config.host)
                                      : (server->bind_to_port(config.host, config.port) ? config.port : -1);
    if (port < 0)
        throw StartError{"cannot listen on " + config.host + ":" + std::to_string(config.port) + ": " +
                         std::strerror(errno)};
    leave_root(store);

    // An existing store only: a page over a new empty store would show nothing true.
    kivtools::Library library(config.log_level, kivtools::StoreUse::existing);
    std::thread feed([&] { follow_store_changes(site.hub); });
    signals.on_stop([&] {
        site.hub.stop();
        server->stop();
    });

    const std::string scheme = site.tls ? "https" : "http";
    const std::string host = config.host.find(':') != std::string::npos ? "[" + config.host + "]" : config.host;
    std::cerr << "kivweb: serving " << scheme << "://" << host << ":" << port << "/ for the store " << store
              << std::endl;
    if (!is_loopback(config.host) && !site.tls)
        std::cerr << "kivweb: warning: " << config.host
                  << " is reachable from the network and the connection is not encrypted (--tls-cert, --tls-key)"
                  << std::endl;
    const bool served = server->listen_after_bind();
    signals.finish();
    site.hub.stop();
    feed.join();
    std::cerr << "kivweb: stopped" << std::endl;
    return served ? 0 : 1;
}

}  // namespace kivweb
