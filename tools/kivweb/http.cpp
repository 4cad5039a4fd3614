// The HTTP loop: libmicrohttpd in its external epoll mode, one thread, one poll.
#include "http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace kivweb {

using Clock = std::chrono::steady_clock;

// Per socket: when its present request began, so that the loop can end one whose head and
// body take too long. A request "begins" at accept and again after every answer on a
// kept-alive connection.
struct HttpServer::Connection {
    int fd = -1;
    Clock::time_point since = Clock::now();
    // True while a request is still arriving: on_request clears it once the request is whole,
    // on_completed sets it again. The deadline applies only while it is true, so a suspended
    // request or a long stream is not cut off.
    bool in_head = true;
    // Set at the shutdown; the entry stays listed until the library reports the close, and without
    // this flag each turn would shut the socket down again.
    bool ended = false;
};

namespace {

// Every request's own state: the request as it arrives, then the handler's.
struct RequestState {
    HttpRequest request;
    bool body_too_long = false;
    // Set once an answer was queued early or the whole request was reached; together with
    // `pending` it tells a resumed request from an answered one.
    bool started = false;
};

std::string address_text(const sockaddr *address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text, sizeof text);
    std::string out = text;
    // An IPv4 client on an IPv6 socket shows as an IPv4-mapped address; dropping the seven
    // characters of the prefix gives the same text as an IPv4 socket would.
    if (out.rfind("::ffff:", 0) == 0 && out.find('.') != std::string::npos) out = out.substr(7);
    return out;
}

// Asks the accepted socket, not the listening one, so the result is the address actually reached
// even when listening on a wildcard. Empty when the socket cannot be asked.
std::string local_address_of(int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0) return "";
    return address_text(reinterpret_cast<sockaddr *>(&local));
}

int socket_of(MHD_Connection *c) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info ? info->connect_fd : -1;
}

void log_line(void *, const char *format, va_list args) {
    // A longer message is cut to 511 characters and the terminator.
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::cerr << "kivweb: http: " << text << std::endl;
}

// Closes the connection, since the unread rest of the body must not be taken for the next request.
HttpAnswer too_long_answer() {
    return {413,
            R"x({"error":"request body too long (at most 16 KiB)"})x",
            "application/json; charset=utf-8",
            {{"Connection", "close"}}};
}

}  // namespace

// An absent header and an empty one both give an empty string.
std::string HttpRequest::header(const char *name) const {
    const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value ? value : "";
}

// Unlike header(), tells absent from empty: `?name=` gives an empty string, while a bare `?name`
// counts as absent because the library holds no value for it.
std::optional<std::string> HttpRequest::query(const char *name) const {
    const char *value = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
    if (!value) return std::nullopt;
    return std::string(value);
}

void add_headers(MHD_Response *response, const HttpAnswer &answer, bool tls) {
    // The page runs only its own files, is never framed, and no response is sniffed into
    // another type.
    MHD_add_response_header(response, "Content-Security-Policy",
                            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
                            "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
                            "frame-ancestors 'none'");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    if (tls) MHD_add_response_header(response, "Strict-Transport-Security", "max-age=31536000");
    if (answer.status != 304) MHD_add_response_header(response, "Content-Type", answer.type.c_str());
    // The library adds these beside the ones above and does not replace them, so an answer should
    // not name one of those again.
    for (const auto &[name, value] : answer.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
}

namespace {

using SharedBody = std::shared_ptr<const std::string>;

// Drops one reference; the string itself goes only when no other holder is left.
void release_shared_body(void *kept) { delete static_cast<SharedBody *>(kept); }

// The response over the answer's body: copied, or kept where it lies.
MHD_Response *response_of(const HttpAnswer &answer) {
    if (answer.shared_body) {
        // A shared_ptr of the response's own, on the heap, keeps the bytes alive until the library
        // frees the response, even if the other holders let go meanwhile.
        auto *kept = new SharedBody(answer.shared_body);
        MHD_Response *response = MHD_create_response_from_buffer_with_free_callback_cls(
            (*kept)->size(), const_cast<char *>((*kept)->data()), release_shared_body, kept);
        // The library runs the callback only for a response it created, so a failure has to
        // release the reference here.
        if (!response) delete kept;
        return response;
    }
    // A fixed body is sent from where it lies and must outlive the response; a plain body is
    // copied, since `answer` may be gone as soon as the caller returns.
    const std::string &body = answer.fixed_body ? *answer.fixed_body : answer.body;
    return MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()),
                                           answer.fixed_body ? MHD_RESPMEM_PERSISTENT : MHD_RESPMEM_MUST_COPY);
}

}  // namespace

void send_answer(MHD_Connection *connection, const HttpAnswer &answer, bool tls) {
    MHD_Response *response = response_of(answer);
    if (!response) return;
    add_headers(response, answer, tls);
    MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
    // Gives up only our reference: the queued response holds its own until it is sent.
    MHD_destroy_response(response);
}

int listen_on(const std::string &host, int port, int &bound_port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
        // getaddrinfo reports through its own codes, so errno is set by hand to keep the promise
        // in the header.
        errno = EADDRNOTAVAIL;
        return -1;
    }
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd >= 0 && (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
                    bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0)) {
        // close() may overwrite errno, and the caller needs the reason of the first step that
        // failed.
        const int saved = errno;
        close(fd);
        fd = -1;
        errno = saved;
    }
    freeaddrinfo(found);
    if (fd < 0) return -1;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // With port 0 the kernel picks the port, so the real one is read back from the socket.
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length);
    bound_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                                   : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    return fd;
}

HttpServer::HttpServer(HttpSetup setup) : setup_(std::move(setup)) {
    const bool tls = !setup_.tls_cert.empty();
    // No flag asks for a thread of the library's own, so nothing is served until run() calls
    // MHD_run. Suspending must be allowed here for handlers that wait on another thread.
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (tls) flags |= MHD_USE_TLS;
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&log_line), nullptr},
        {MHD_OPTION_LISTEN_SOCKET, setup_.listen_fd, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, HttpLimits::kConnections, nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, HttpLimits::kPerAddress, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, HttpLimits::kConnectionMemory, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, HttpLimits::kIdleSeconds, nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&HttpServer::on_completed), this},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&HttpServer::on_connection), this},
    };
    if (tls) {
        // The library gets bare pointers into setup_, which lives as long as the daemon does.
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(setup_.tls_cert.c_str())});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(setup_.tls_key.c_str())});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    // The port is 0 because the listening socket is passed in the options. A failed start leaves
    // daemon_ null, which run() reports.
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &HttpServer::on_request, this, MHD_OPTION_ARRAY,
                               options.data(), MHD_OPTION_END);
}

HttpServer::~HttpServer() {
    // Stopping still calls on_completed and on_connection, which use connections_; the members are
    // alive until this body ends.
    if (daemon_) MHD_stop_daemon(daemon_);
}

void HttpServer::on_connection(void *cls, MHD_Connection *c, void **socket_context,
                               MHD_ConnectionNotificationCode code) {
    auto *self = static_cast<HttpServer *>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto *connection = new Connection;
        connection->fd = socket_of(c);
        *socket_context = connection;
        self->connections_.push_back(connection);
    } else if (auto *connection = static_cast<Connection *>(*socket_context)) {
        // Taken off the list before it is deleted, so that end_overdue_heads never meets a dead
        // pointer. Both run on the loop's thread and need no lock.
        std::erase(self->connections_, connection);
        delete connection;
        *socket_context = nullptr;
    }
}

// The library calls this several times for one request: first with the head alone (no state yet),
// then for each piece of the body, then with no upload once the request is whole, and again after
// a suspended connection is resumed.
MHD_Result HttpServer::on_request(void *cls, MHD_Connection *c, const char *url, const char *method, const char *,
                                  const char *upload, size_t *upload_size, void **context) {
    auto *self = static_cast<HttpServer *>(cls);
    auto *state = static_cast<RequestState *>(*context);
    if (!state) {
        state = new RequestState;
        *context = state;
        HttpRequest &r = state->request;
        r.connection = c;
        r.method = std::strcmp(method, "HEAD") == 0 ? "GET" : method;
        r.path = url;
        if (const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
            r.client = address_text(info->client_addr);
        r.local_address = local_address_of(socket_of(c));
        const std::string length = r.header("Content-Length");
        // Refuses by the announced length before the body is read: 16384 passes, 16385 does not.
        // More than nine digits is refused unparsed, so the number cannot overflow.
        if (!length.empty() &&
            (length.size() > 9 || std::strtoull(length.c_str(), nullptr, 10) > HttpLimits::kLongestBody)) {
            send_answer(c, too_long_answer(), !self->setup_.tls_cert.empty());
            state->started = true;
        }
        return MHD_YES;
    }
    // Also bounds a body sent without a length. Once too long, the flag stays set and the 413
    // waits for the end of the upload. The size is zeroed to say that the piece was consumed, or
    // the library would offer it again.
    if (*upload_size != 0) {
        if (state->request.body.size() + *upload_size > HttpLimits::kLongestBody) state->body_too_long = true;
        else state->request.body.append(upload, *upload_size);
        *upload_size = 0;
        return MHD_YES;
    }
    if (state->started && !state->request.pending) return MHD_YES;  // answered already
    state->started = true;
    // The request is whole: its deadline (head and body) is met.
    if (const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT))
        if (auto *connection = static_cast<Connection *>(info->socket_context)) connection->in_head = false;
    if (state->body_too_long) {
        send_answer(c, too_long_answer(), !self->setup_.tls_cert.empty());
        return MHD_YES;
    }
    // An exception must not pass through the library's C frames. Its text goes to the log only;
    // the client gets a plain 500.
    try {
        self->setup_.handle(state->request);
    } catch (const std::exception &e) {
        std::cerr << "kivweb: " << e.what() << std::endl;
        send_answer(c, {500, R"({"error":"internal error"})"}, !self->setup_.tls_cert.empty());
    }
    return MHD_YES;
}

void HttpServer::on_completed(void *cls, MHD_Connection *c, void **context, MHD_RequestTerminationCode) {
    // Runs for aborted requests too, and takes `pending` with it, so a handler's waiting state
    // ends here at the latest.
    delete static_cast<RequestState *>(*context);
    *context = nullptr;
    // A kept-alive connection's next head begins now.
    (void)cls;
    if (const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT)) {
        if (auto *connection = static_cast<Connection *>(info->socket_context)) {
            connection->in_head = true;
            // Restarts the clock, so a kept-alive connection that sends nothing more also ends
            // after the deadline.
            connection->since = Clock::now();
        }
    }
}

// A request not whole (head and body) by its deadline ends: the socket is shut down (not closed, so that
// its number cannot be reused under libmicrohttpd), which the library then sees as the
// client's end and closes. libmicrohttpd closes sockets only inside MHD_run, on this thread.
void HttpServer::end_overdue_heads() {
    const auto now = Clock::now();
    for (Connection *connection : connections_) {
        // With the 10 second deadline, a head begun at 0 s is left alone at 9.9 s and ended on the
        // first turn from 10 s on, about a second later at most.
        if (!connection->in_head || connection->ended || now - connection->since < HttpLimits::kHeadDeadline) continue;
        connection->ended = true;
        shutdown(connection->fd, SHUT_RDWR);
    }
}

void HttpServer::run(int signal_fd) {
    if (!daemon_) throw std::runtime_error("the HTTP server did not start");
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    const int epoll_fd = info ? info->epoll_fd : -1;
    for (;;) {
        // The signal and the library's epoll descriptor, itself readable when one of its sockets
        // is ready, hold the first two places; ready() gets what follows them.
        std::vector<pollfd> fds = {{signal_fd, POLLIN, 0}, {epoll_fd, POLLIN, 0}};
        const std::vector<pollfd> extra = setup_.watch();
        fds.insert(fds.end(), extra.begin(), extra.end());
        MHD_UNSIGNED_LONG_LONG wait_ms = 1000;
        // Capped so that ready() and the deadlines get a turn each second: 4500 becomes 1000, 200
        // stays 200, and no timeout at all means 1000.
        if (MHD_get_timeout(daemon_, &wait_ms) != MHD_YES || wait_ms > 1000) wait_ms = 1000;
        if (poll(fds.data(), fds.size(), static_cast<int>(wait_ms)) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo signal{};
            if (read(signal_fd, &signal, sizeof signal) == sizeof signal) {
                std::cerr << "kivweb: " << strsignal(static_cast<int>(signal.ssi_signo)) << ", stopping" << std::endl;
                break;
            }
        }
        // Comes before MHD_run, so connections resumed here, and sockets shut down by the next
        // call, are dealt with in this same turn.
        setup_.ready(std::vector<pollfd>(fds.begin() + 2, fds.end()));
        end_overdue_heads();
        MHD_run(daemon_);
    }
    setup_.closing();
    // Resuming only marks a connection; this run takes it up, since the daemon must not be stopped
    // with connections still suspended.
    MHD_run(daemon_);
}

}  // namespace kivweb
