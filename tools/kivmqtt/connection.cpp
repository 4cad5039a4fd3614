// The broker connection, driven from the bridge's poll loop.
#include "connection.h"

#include <mosquitto.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "kivtools/producer.h"

namespace kivmqtt {
namespace {

// MOSQ_ERR_ERRNO only says that the cause is in errno, so this must run before another call can
// change errno. The final full stop goes because callers put the text inside a longer line: "The
// connection was lost." becomes "The connection was lost".
std::string reason_of(int rc) {
    std::string text = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

// Each setup step runs only while rc is still MOSQ_ERR_SUCCESS, so setup_error_ names the first
// failure. The client keeps `this` as its callback argument, so the object must stay where it is
// for as long as the client lives.
Connection::Connection(ConnectionOptions options) : options_(std::move(options)) {
    mosquitto_lib_init();
    client_ = mosquitto_new(options_.client_id.c_str(), true, this);
    if (!client_) {
        setup_error_ = "cannot create the MQTT client: " + std::string(std::strerror(errno));
        return;
    }
    mosquitto_connect_callback_set(client_, on_connect);
    mosquitto_message_callback_set(client_, on_message);
    mosquitto_publish_callback_set(client_, on_publish);
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    int rc = MOSQ_ERR_SUCCESS;
    if (!options_.username.empty())
        rc = mosquitto_username_pw_set(client_, options_.username.c_str(),
                                       options_.password.empty() ? nullptr : options_.password.c_str());
    // The will has to be set before the connect, because it travels in the CONNECT packet. 7 is
    // the length of "offline"; 1 and true are its QoS and its retain flag.
    if (rc == MOSQ_ERR_SUCCESS && !options_.will_topic.empty())
        rc = mosquitto_will_set(client_, options_.will_topic.c_str(), 7, "offline", 1, true);
    if (rc == MOSQ_ERR_SUCCESS && !options_.ca_file.empty())
        rc = mosquitto_tls_set(client_, options_.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) setup_error_ = "cannot set up the MQTT client: " + reason_of(rc);
    // Due at once, so the first handle() starts the first connect.
    next_attempt_ = Clock::now();
}

Connection::~Connection() {
    if (client_) mosquitto_destroy(client_);
    mosquitto_lib_cleanup();
}

int Connection::fd() const { return client_ ? mosquitto_socket(client_) : -1; }

short Connection::poll_events() const {
    return static_cast<short>(POLLIN | (client_ && mosquitto_want_write(client_) ? POLLOUT : 0));
}

// At most a second in either state. With a retry 60 s away this gives 1000, with 300 ms left 300,
// and with one overdue 0; poll would take a negative value as "wait for ever".
int Connection::timeout_ms() const {
    if (connecting_ || connected_) return 1000;  // keep-alive
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_attempt_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

// Reads, writes and upkeep run in that order, and the first error ends the round. fd() is asked
// again before each step because the step before may have closed the socket. Callbacks run inside
// these calls, so connected_ and inbox_ can change here.
void Connection::handle(short revents) {
    if (!client_ || !setup_error_.empty()) return;
    if (fd() >= 0) {
        int rc = MOSQ_ERR_SUCCESS;
        if (revents & (POLLIN | POLLHUP | POLLERR)) rc = mosquitto_loop_read(client_, 1);
        if (rc == MOSQ_ERR_SUCCESS && fd() >= 0 && (revents & POLLOUT)) rc = mosquitto_loop_write(client_, 1);
        if (rc == MOSQ_ERR_SUCCESS && fd() >= 0) rc = mosquitto_loop_misc(client_);
        if (rc != MOSQ_ERR_SUCCESS) lost(reason_of(rc));
    }
    // Catches a socket that closed without an error code. After the lost() above both flags are
    // already false, so one failure is not counted twice and the back-off does not double twice.
    if ((connecting_ || connected_) && fd() < 0) lost("the connection was closed");
    if (!connecting_ && !connected_ && Clock::now() >= next_attempt_) try_connect();
}

void Connection::try_connect() {
    // Set before the call, so that lost() can clear it when the connect fails at once.
    connecting_ = true;
    const int rc = mosquitto_connect_async(client_, options_.host.c_str(), options_.port, options_.keepalive_s);
    if (rc != MOSQ_ERR_SUCCESS) lost(reason_of(rc));
}

// Clears both flags and sets the next attempt. With the default options the waits are 1, 2, 4, 8,
// 16, 32 and then 60 s; on_connect puts retry_s_ back to 0, so the next loss starts again at 1.
void Connection::lost(const std::string &why) {
    const bool was_connected = connected_;
    connected_ = connecting_ = false;
    retry_s_ = retry_s_ == 0 ? options_.retry_first_s : std::min(retry_s_ * 2, options_.retry_max_s);
    next_attempt_ = Clock::now() + std::chrono::seconds(retry_s_);
    kivtools::say("%s the broker at %s:%d: %s; trying again in %d s", was_connected ? "lost" : "cannot reach",
                  options_.host.c_str(), options_.port, why.c_str(), retry_s_);
}

void Connection::on_connect(mosquitto *, void *self, int rc) {
    auto &c = *static_cast<Connection *>(self);
    if (rc != 0) {
        // The broker answered and refused: the socket closes, and lost() says why.
        kivtools::say("the broker at %s:%d refused the connection: %s", c.options_.host.c_str(), c.options_.port,
                      mosquitto_connack_string(rc));
        return;
    }
    // connected_ must be true before flush_queue() below, since publish() refuses while it is
    // false.
    c.connecting_ = false;
    c.connected_ = c.fresh_connect_ = true;
    c.retry_s_ = 0;
    kivtools::say("connected to the broker at %s:%d", c.options_.host.c_str(), c.options_.port);
    for (const auto &pattern : c.subscriptions_) mosquitto_subscribe(c.client_, nullptr, pattern.c_str(), 1);
    for (const auto &pattern : c.scans_) {
        mosquitto_subscribe(c.client_, nullptr, pattern.c_str(), 1);
        mosquitto_unsubscribe(c.client_, nullptr, pattern.c_str());
    }
    c.flush_queue();
}

void Connection::on_message(mosquitto *, void *self, const mosquitto_message *m) {
    auto &c = *static_cast<Connection *>(self);
    Message message;
    message.topic = m->topic ? m->topic : "";
    // The payload is copied by its length, as it need not end in a zero byte and belongs to the
    // library once the callback returns. An empty one stays "".
    if (m->payload && m->payloadlen > 0)
        message.payload.assign(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen));
    message.retained = m->retain;
    c.inbox_.push_back(std::move(message));
}

void Connection::on_publish(mosquitto *, void *self, int) {
    auto &c = *static_cast<Connection *>(self);
    // The counter is unsigned; without the test an extra acknowledgement would wrap it to a huge
    // value, and close() would then wait out its whole limit.
    if (c.unacknowledged_ > 0) --c.unacknowledged_;
}

bool Connection::take_connected() { return std::exchange(fresh_connect_, false); }

std::vector<Message> Connection::take_messages() { return std::exchange(inbox_, {}); }

// Remembered for later connects, and also sent now if the connection is up.
void Connection::subscribe(const std::string &pattern) {
    subscriptions_.push_back(pattern);
    if (connected_) mosquitto_subscribe(client_, nullptr, pattern.c_str(), 1);
}

// Only recorded: unlike subscribe(), a pattern added while connected is first used at the next
// connect.
void Connection::scan_retained(const std::string &pattern) { scans_.push_back(pattern); }

// True means the client library took the message, not that the broker has it; on_publish counts it
// off later, and close() waits for that.
bool Connection::publish(const std::string &topic, const std::string &payload, bool retained) {
    if (!connected_) return false;
    const int rc = mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                     1, retained);
    if (rc != MOSQ_ERR_SUCCESS) return false;
    ++unacknowledged_;
    return true;
}

// Every event goes through the queue, even when connected, so that it cannot overtake older ones
// still waiting. With a queue_size of 1000, the 1001st waiting event pushes out the first.
void Connection::publish_event(const std::string &topic, const std::string &payload) {
    queue_.push_back({topic, payload, false});
    if (queue_.size() > options_.queue_size) {
        queue_.pop_front();
        ++dropped_;
    }
    if (connected_) flush_queue();
}

// An event leaves the queue only after publish() took it. The first refusal stops the loop, and
// the rest wait in order for the next event or connect. Drops are reported as the difference since
// the last flush: 5 already reported and 8 now gives 3.
void Connection::flush_queue() {
    const uint64_t dropped_before = reported_dropped_;
    while (!queue_.empty() && publish(queue_.front().topic, queue_.front().payload, false)) queue_.pop_front();
    if (dropped_ > dropped_before)
        kivtools::say("%llu event(s) were dropped while the broker was away, the oldest first",
                      static_cast<unsigned long long>(dropped_ - dropped_before));
    reported_dropped_ = dropped_;
}

// Both loops share one deadline, so time spent on acknowledgements is taken from the time left for
// the disconnect. The second loop keeps the client running until the DISCONNECT is out and the
// socket closed.
void Connection::close(std::chrono::milliseconds limit) {
    if (!client_ || !connected_) return;
    const auto deadline = Clock::now() + limit;
    while (fd() >= 0 && (unacknowledged_ > 0 || mosquitto_want_write(client_)) && Clock::now() < deadline)
        mosquitto_loop(client_, 50, 1);
    mosquitto_disconnect(client_);
    while (fd() >= 0 && Clock::now() < deadline) mosquitto_loop(client_, 50, 1);
    connected_ = false;
}

}  // namespace kivmqtt
