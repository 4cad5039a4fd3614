// kivweb's HTTP side under the routes: libmicrohttpd driven by one poll loop of our own.
//
// Every connection costs a descriptor and a bounded memory pool, never a thread: a slow or
// silent client waits in the loop without holding up anyone. The loop gives each request
// head a deadline (libmicrohttpd's own timeout restarts with every byte, so a trickle would
// never end; the body has the same deadline), caps connections in all and per client address, and bounds the head's size
// (431 beyond it) through the connection's memory pool.
#pragma once

#include <microhttpd.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivweb {

// What a handler that waits for another thread keeps between the calls of one request.
struct Pending {
    virtual ~Pending() = default;
};

// One request, as the handlers see it. The body is complete (and at most kLongestBody
// bytes) when a handler runs.
struct HttpRequest {
    MHD_Connection *connection = nullptr;
    std::string method;  // HEAD is routed as GET; the library leaves out the body
    std::string path;
    std::string body;
    std::string client;         // the client's address, as text
    std::string local_address;  // the address the client reached, as text
    std::unique_ptr<Pending> pending;

    std::string header(const char *name) const;
    std::optional<std::string> query(const char *name) const;
};

struct HttpAnswer {
    int status = 200;
    std::string body;
    std::string type = "application/json; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers = {};
    const std::string *fixed_body = nullptr;  // served without a copy (the page's files)
    // Served without a copy and kept until sent (the cached device list, a few hundred
    // KiB: each copy cost more than the rest of the answer).
    std::shared_ptr<const std::string> shared_body = nullptr;
};

// The headers every response carries, and the answer's own.
void add_headers(MHD_Response *response, const HttpAnswer &answer, bool tls);
// Sends `answer` with the headers every response carries.
void send_answer(MHD_Connection *connection, const HttpAnswer &answer, bool tls);

// The loop's limits.
struct HttpLimits {
    static constexpr size_t kLongestBody = 16 * 1024;
    static constexpr size_t kConnectionMemory = 16 * 1024;  // the head, and the buffers, of a connection
    static constexpr unsigned kConnections = 512;
    static constexpr unsigned kPerAddress = 32;
    // From accept (or the last answer) to a whole request, head and body.
    static constexpr auto kHeadDeadline = std::chrono::seconds(10);
    static constexpr unsigned kIdleSeconds = 10;
};

struct HttpSetup {
    int listen_fd = -1;
    std::string tls_cert, tls_key;              // PEM text; empty: plain HTTP
    std::function<void(HttpRequest &)> handle;  // must answer, suspend, or leave a stream queued
    // Called on every turn of the loop (at least once a second) with the descriptors it
    // asked for ready; `watch` gives the descriptors to wait on next.
    std::function<std::vector<pollfd>()> watch;
    std::function<void(const std::vector<pollfd> &)> ready;
    // Called once before the daemon stops: every suspended connection must be resumed.
    std::function<void()> closing;
};

class HttpServer {
public:
    explicit HttpServer(HttpSetup setup);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Serves until SIGTERM or SIGINT (which the caller has blocked in every thread).
    void run(int signal_fd);

    struct Connection;

private:
    static MHD_Result on_request(void *cls, MHD_Connection *c, const char *url, const char *method, const char *version,
                                 const char *upload, size_t *upload_size, void **context);
    static void on_completed(void *cls, MHD_Connection *c, void **context, MHD_RequestTerminationCode code);
    static void on_connection(void *cls, MHD_Connection *c, void **socket_context, MHD_ConnectionNotificationCode code);
    void end_overdue_heads();

    HttpSetup setup_;
    MHD_Daemon *daemon_ = nullptr;
    std::vector<Connection *> connections_;
};

// A socket bound and listening on host:port (port 0: any free one); -1 with errno set.
int listen_on(const std::string &host, int port, int &bound_port);

}  // namespace kivweb
