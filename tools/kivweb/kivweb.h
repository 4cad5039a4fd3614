// kivweb: the gateway's "Connected devices" page and its JSON API, over the public
// interface of the library (kivapi.h) and the store's change journal (q7lib.h).
//
// One process: an HTTP server (libmicrohttpd in one poll loop) whose routes are small
// handlers, one place for sessions and CSRF, one place that turns a library status into an
// HTTP status, one thread that follows the store's changes and hands them to the open pages,
// and one that checks passwords, one at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kivweb {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// A reason not to start, with what to do about it; main prints it and exits 1.
struct StartError {
    std::string text;
};

// ------------------------------------------------------------------ settings

struct Config {
    std::string host = "127.0.0.1";
    int port = 8080;
    std::string store;          // empty: Q7_STORE_DIR or the store's default
    std::string data_dir;       // the page's files
    std::string password_file;
    std::string tls_cert, tls_key;
    double session_minutes = 30;            // idle time after which a session ends
    std::vector<std::string> server_names;  // names the page is reached by, besides its addresses
    int log_level = 5;          // the library's log lines on stderr from this level (5: none)
};

// ------------------------------------------------------------------ password

// Reads a new password (from the terminal without echo, asked twice; else one line of
// stdin) and writes its Argon2id hash to `file`, mode 0600, replacing it atomically.
void set_password(const std::string &file);
// Why a new password is too weak, or empty when it is acceptable.
std::string weak_password_reason(const std::string &password);
// The stored hash; StartError when there is none, it is unreadable, others may read it, or
// it or its directory may be changed by someone other than root or `service_user`.
std::string read_password_hash(const std::string &file, uid_t service_user);
// A secret file (`what`: "TLS key") that only root or `service_user` owns and changes, in a
// directory no other user may write, unreadable by others; its text. StartError otherwise.
std::string read_secret_file(const std::string &file, const std::string &what, uid_t service_user);
bool password_matches(const std::string &hash, const std::string &password);

// ------------------------------------------------------------------ sessions

// Random text of `bytes` random bytes, hex-encoded.
std::string random_token(size_t bytes);

struct Session {
    std::string token;
    std::string csrf;
    Clock::time_point created, last_used;
};

// The logged-in sessions, in memory: a restart logs everyone out.
class Sessions {
public:
    explicit Sessions(std::chrono::milliseconds idle) : idle_(idle) {}
    Session open();
    // The session of a cookie token, refreshed; nothing when unknown or expired.
    std::optional<Session> find(const std::string &token);
    // Whether the session still lives, without counting as its use.
    bool alive(const std::string &token);
    void close(const std::string &token);

private:
    static constexpr size_t kMaxSessions = 32;
    static constexpr std::chrono::hours kLongest{12};
    bool expired(const Session &s, Clock::time_point now) const;

    std::mutex mutex_;
    std::chrono::milliseconds idle_;
    std::map<std::string, Session> sessions_;
};

// Login attempts per client address: after kMaxFailures within kWindow, further attempts
// are refused until the window has passed. An attempt counts before its password is
// checked, so that attempts at once cannot pass the limit together; a success forgets them.
class LoginLimiter {
public:
    // Seconds to wait before the next attempt from `address`; 0: go ahead (nothing counted).
    int wait_seconds(const std::string &address);
    // Counts an attempt from `address` and returns 0, or the seconds to wait (not counted).
    int attempt(const std::string &address);
    void succeeded(const std::string &address);

    static constexpr int kMaxFailures = 5;
    static constexpr std::chrono::seconds kWindow{60};

private:
    static constexpr size_t kMostAddresses = 1024;
    std::mutex mutex_;
    std::map<std::string, std::deque<Clock::time_point>> failures_;
};

// ---------------------------------------------------------------- page files

struct StaticFile {
    std::string body;
    std::string content_type;
    std::string etag;       // "\"<hash>\""
    std::string version;    // short hash; a request with ?v=<version> may be cached for a year
};

// The page's files, read once at start from the data directory. index.html names the
// other files with their version, so a browser keeps them until they change.
class StaticFiles {
public:
    void load(const std::string &dir);
    const StaticFile *find(const std::string &path) const;

private:
    std::map<std::string, StaticFile> files_;
};

// ------------------------------------------------------------- change events

// One device-level change, as the page receives it.
struct Event {
    uint64_t id;            // increasing; the SSE event id
    std::string type;       // "change" or "lost"
    json data;
};

// Holds the latest events for the open pages. The feed thread publishes and wakes the
// server's loop (an eventfd); every SSE connection takes the events after the id it has seen.
class EventHub {
public:
    EventHub();
    ~EventHub();
    void publish(std::string type, json data);
    // Events after `after`; sets `lost` when some of them are no longer kept.
    std::vector<Event> after(uint64_t after, bool &lost);
    uint64_t last_id();
    // Readable after a publish or a wake() (from any thread); drain() empties it.
    int wake_fd() const { return wake_fd_; }
    void wake();
    void drain();
    void stop();
    bool stopping();

    // At most this many pages follow the events at once.
    static constexpr int kMaxFollowers = 8;
    bool join();
    void leave();

private:
    static constexpr size_t kKept = 1024;
    std::mutex mutex_;
    int wake_fd_ = -1;
    std::deque<Event> events_;
    uint64_t next_id_ = 1;
    bool stop_ = false;
    int followers_ = 0;
};

// Follows the store's changes until hub.stop(); runs on its own thread.
void follow_store_changes(EventHub &hub);
// Follows the household's events (kivtools/history.h) until hub.stop(), publishing each as a
// "household" event; runs on its own thread.
void follow_household_events(EventHub &hub);

// ------------------------------------------------------------------- devices

// Every library call of kivweb holds this lock: the library's display calls share
// process-wide flags, so two requests must not interleave them.
std::mutex &library_lock();

// An API answer: HTTP status and JSON body.
struct Reply {
    int http = 200;
    json body;
    std::shared_ptr<const std::string> text = nullptr;  // the body already as JSON text (the cached list); or null
};

// What the page's changes do, through the same calls as kivctl. Each returns the call's
// status in words: {"ok", "call", "status", "message"} (and the device where there is one);
// set_custom_values, which makes a call per value, also lists each in "calls".
Reply device_list();
Reply device_one(const std::string &mac);
Reply summary();
json device_types();
Reply set_custom_values(const std::string &mac, const json &values);
Reply set_access(const std::string &mac, const std::string &access);
Reply remove_device(const std::string &mac);
Reply acl_state();
Reply set_acl(bool on);

// The time rules (schedules.cpp): {"ok", "rules"} or {"ok", "message", "rule"}; refusals
// {"ok": false, "message"} with 400 (bad input), 404 (no such rule or device), 409 (the
// store refused: a name taken, no room, nothing to lift).
Reply schedule_list();
Reply add_schedule(const json &body);  // {name, devices: [MAC], windows, days}
Reply remove_schedule(const std::string &name);
Reply pause_device(const std::string &mac, const json &body);  // {minutes} or {until: "HH:MM"}
Reply give_bonus(const std::string &name, const json &body);   // {} to the window's end, or {minutes}
// A block by hand of a device a rule holds becomes a block by hand (kivtools/schedule.h).
// Call with the library lock held.
void release_hold(const std::string &mac);

// The household's history (history.cpp). A device is named by its id (digits, or "#ID"
// encoded) or one of its MACs: 400 for text that names none, 404 for a device the history
// does not keep. Changes answer {"ok", "call", "status", "message"} and the device as it
// is after the change; refusals {"ok": false, "message"} (409: the same device twice, a
// device with one MAC to split).
// Every device the history keeps, or those with no slot now, without their sessions.
Reply history_list(bool slotless_only);
Reply history_one(const std::string &which);
Reply household_events(size_t most);  // {"events": [...]}, newest last
Reply forget_history(const std::string &which);
Reply merge_history(const std::string &which, const json &body);  // {"other": "#ID" or "MAC"}
Reply split_history(const std::string &which, const json &body);  // {"mac": MAC}

// ------------------------------------------------------------------- server

// Binds, reads its secrets, drops root, starts the library, serves until SIGTERM or SIGINT.
// Returns the exit status.
int serve(const Config &config);

}  // namespace kivweb
