// connection: the bridge's one connection to the MQTT broker, through libmosquitto driven
// from the bridge's own poll loop (mosquitto_loop_read/write/misc on its socket). Nothing
// here blocks: the connect is asynchronous, and a broker that is away is tried again with
// a back-off that doubles up to a ceiling. Events published while the broker is away wait
// in a bounded queue (the oldest dropped first, and counted); retained states do not wait,
// since every connect is followed by a full resync.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace kivmqtt {

struct ConnectionOptions {
    std::string host = "localhost";
    int port = 1883;
    std::string client_id;
    std::string username;  // "": none
    std::string password;  // read from a file, never from the command line
    std::string ca_file;   // "": plain TCP; else TLS, the broker checked against this CA
    int keepalive_s = 60;
    std::string will_topic;  // "offline", retained, when the broker loses the bridge
    int retry_first_s = 1;
    int retry_max_s = 60;
    size_t queue_size = 1000;  // events kept while the broker is away
};

struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
};

class Connection {
public:
    explicit Connection(ConnectionOptions options);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Why the client could not be set up (bad TLS file, out of memory); "" when it was.
    const std::string &setup_error() const { return setup_error_; }

    // For poll: the socket (-1 while there is none) and the events to wait for.
    int fd() const;
    short poll_events() const;
    // How long poll may wait before handle() must run again (keep-alive, a retry due).
    int timeout_ms() const;
    // After poll (revents 0 when it timed out): reads, writes, keeps alive, connects when due.
    void handle(short revents);

    bool connected() const { return connected_; }
    // True once after each connect the broker accepted: time for a full resync.
    bool take_connected();
    // Messages received since the last call, in order.
    std::vector<Message> take_messages();
    // Subscribed again at every connect.
    void subscribe(const std::string &pattern);
    // At every connect, subscribed and at once unsubscribed: the broker sends the retained
    // messages of the pattern in between, and none of the live ones after (the bridge's
    // own among them).
    void scan_retained(const std::string &pattern);

    // QoS 1. A retained state while the broker is away is not kept: false.
    bool publish(const std::string &topic, const std::string &payload, bool retained);
    // QoS 1, not retained, kept in the queue while the broker is away.
    void publish_event(const std::string &topic, const std::string &payload);
    uint64_t events_dropped() const { return dropped_; }

    // Waits until the broker has acknowledged every message (beyond the client's window of
    // unacknowledged ones, messages wait inside the client, unsent), then disconnects (so
    // the last will is not sent); at most `limit` long.
    void close(std::chrono::milliseconds limit);

private:
    using Clock = std::chrono::steady_clock;

    static void on_connect(mosquitto *, void *self, int rc);
    static void on_disconnect(mosquitto *, void *self, int rc);
    static void on_message(mosquitto *, void *self, const mosquitto_message *message);
    static void on_publish(mosquitto *, void *self, int mid);

    void try_connect();
    void lost(const std::string &why);
    void flush_queue();

    ConnectionOptions options_;
    mosquitto *client_ = nullptr;
    std::string setup_error_;
    bool connecting_ = false;  // a connect is under way
    bool connected_ = false;   // the broker accepted it
    bool fresh_connect_ = false;
    bool said_unreachable_ = false;
    int retry_s_ = 0;
    Clock::time_point next_attempt_{};
    std::vector<std::string> subscriptions_, scans_;
    std::vector<Message> inbox_;
    std::deque<Message> queue_;
    uint64_t dropped_ = 0;
    uint64_t reported_dropped_ = 0;
    uint64_t unacknowledged_ = 0;  // QoS 1 messages the broker has not acknowledged yet
};

}  // namespace kivmqtt
