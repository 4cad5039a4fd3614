// kivmqtt: the gateway's device list on an MQTT broker, for a home-automation hub (its
// device trackers appear by MQTT discovery) or an operator's collector.
//     kivmqtt [--host HOST] [--port PORT] [--username NAME --password-file FILE]
//             [--cafile FILE] [--gateway-id ID] [--topic-prefix P] [--allow-commands] ...
// It follows the store's change feed and publishes each change as it commits; after every
// connect it publishes the whole list again. It runs in the foreground (for systemd), logs
// one line per event on stderr, and stops on SIGTERM or SIGINT. Exit status: 0 stopped;
// 1 the store or the MQTT client could not be set up; 2 bad usage.
#include <CLI/CLI.hpp>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "bridge.h"
#include "connection.h"
#include "kivtools/journal_notice.h"
#include "kivtools/change_feed.h"
#include "kivtools/event_loop.h"
#include "kivtools/producer.h"

namespace {

using namespace kivmqtt;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct Options {
    ConnectionOptions connection;
    std::string password_file;
    std::string gateway_id;
    std::string topic_prefix;
    std::string discovery_prefix = "homeassistant";
    bool allow_commands = false;
    int verbosity = 0;
};

using kivtools::Fd;
using kivtools::stop_signals;

// The password: the file's first line. "" with `problem` set when it cannot be read.
std::string read_password(const std::string &path, std::string &problem) {
    std::ifstream file(path);
    if (!file) {
        problem = "cannot read the password file " + path + ": " + std::strerror(errno);
        return "";
    }
    std::string line;
    std::getline(file, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) problem = "the password file " + path + " holds no password";
    struct stat st {};
    if (problem.empty() && stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
        kivtools::say("notice: the password file %s can be read by others (chmod 600 it)", path.c_str());
    return line;
}

std::string host_name() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// Fills in the defaults that follow from other options; a usage problem, or "".
std::string complete(Options &o) {
    if (o.gateway_id.empty()) o.gateway_id = gateway_id_from(host_name());
    if (const auto problem = gateway_id_problem(o.gateway_id); !problem.empty())
        return "--gateway-id \"" + o.gateway_id + "\": " + problem;
    if (o.topic_prefix.empty()) o.topic_prefix = "kiv/" + o.gateway_id;
    for (const auto &[name, prefix] :
         {std::pair{"--topic-prefix", o.topic_prefix}, std::pair{"--discovery-prefix", o.discovery_prefix}})
        if (const auto problem = prefix_problem(prefix); !problem.empty())
            return std::string(name) + " \"" + prefix + "\": " + problem;
    if (o.connection.port == 0) o.connection.port = o.connection.ca_file.empty() ? 1883 : 8883;
    if (o.connection.client_id.empty()) o.connection.client_id = "kivmqtt-" + o.gateway_id;
    if (!o.password_file.empty()) {
        if (o.connection.username.empty()) return "--password-file needs --username";
        std::string problem;
        o.connection.password = read_password(o.password_file, problem);
        if (!problem.empty()) return problem;
    }
    o.connection.will_topic = o.topic_prefix + "/status";
    return "";
}

int run(const Options &options) {
    const kivtools::Session session(kivtools::daemon_log_level(options.verbosity));
    if (session.status() != 0) return kExitFailed;
    Connection connection(options.connection);
    if (!connection.setup_error().empty()) {
        kivtools::say("%s", connection.setup_error().c_str());
        return kExitFailed;
    }
    const Fd signals(stop_signals());
    kivtools::JournalNotice notice(session.store());
    if (signals.get() < 0 || notice.fd() < 0) {
        kivtools::say("cannot set up the event loop: %s", std::strerror(errno));
        return kExitFailed;
    }

    // The feed first, then the reading: a change in between is in the feed.
    kivtools::ChangeFeed feed(session.store());
    Bridge bridge(Topics{options.topic_prefix, options.discovery_prefix, options.gateway_id}, connection,
                  options.allow_commands);
    bridge.start();
    notice.arm(feed.position());

    std::vector<kivtools::DeviceChange> changes;
    for (;;) {
        pollfd watched[] = {
            {signals.get(), POLLIN, 0}, {notice.fd(), POLLIN, 0}, {connection.fd(), connection.poll_events(), 0}};
        const int ready = poll(watched, watched[2].fd >= 0 ? 3 : 2, connection.timeout_ms());
        if (ready < 0) {
            if (errno == EINTR) continue;
            kivtools::say("poll failed: %s", std::strerror(errno));
            return kExitFailed;
        }
        if (watched[0].revents & POLLIN) break;
        if (watched[1].revents & POLLIN) {
            kivtools::take_noticed_changes(notice, feed, changes);
            bridge.on_changes(changes);
        }
        connection.handle(watched[2].fd >= 0 ? watched[2].revents : 0);
        if (connection.take_connected()) bridge.on_connected();
        for (const auto &message : connection.take_messages()) bridge.on_message(message);
        // A quiet moment (at most a second apart): slots whose reading failed are read again.
        if (ready == 0) bridge.retry();
    }
    bridge.stop();
    connection.close(std::chrono::seconds(2));
    kivtools::say("stopped");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    CLI::App app{"Publishes the gateway's device list to an MQTT broker, with discovery for a home-automation hub.",
                 "kivmqtt"};
    app.add_option("--host", o.connection.host, "the broker's host name or address")->capture_default_str();
    app.add_option("--port", o.connection.port, "the broker's port (default 1883, 8883 with --cafile)")
        ->check(CLI::Range(1, 65535));
    app.add_option("--username", o.connection.username, "the user name at the broker");
    app.add_option("--password-file", o.password_file, "a file whose first line is the password at the broker");
    app.add_option("--cafile", o.connection.ca_file, "TLS: the CA certificate that signed the broker's certificate")
        ->check(CLI::ExistingFile);
    app.add_option("--keepalive", o.connection.keepalive_s, "seconds between keep-alive messages")
        ->check(CLI::Range(5, 3600))
        ->capture_default_str();
    app.add_option("--client-id", o.connection.client_id, "the MQTT client id (default kivmqtt-GATEWAY-ID)");
    app.add_option("--gateway-id", o.gateway_id,
                   "this gateway's id in topics and unique ids: letters, digits, '_', '-' (default: the host name)");
    app.add_option("--topic-prefix", o.topic_prefix, "the bridge's topics (default kiv/GATEWAY-ID)");
    app.add_option("--discovery-prefix", o.discovery_prefix, "the hub's discovery topics")->capture_default_str();
    app.add_flag("--allow-commands", o.allow_commands,
                 "run the block, allow and rename commands received on PREFIX/devices/MAC/access/set and .../name/set");
    app.add_option("--queue-size", o.connection.queue_size,
                   "events kept while the broker is away (the oldest go first)")
        ->check(CLI::Range(1, 1000000))
        ->capture_default_str();
    app.add_option("--retry-max", o.connection.retry_max_s, "seconds: the longest wait between connect attempts")
        ->check(CLI::Range(1, 3600))
        ->capture_default_str();
    app.add_flag("-v,--verbose", o.verbosity, "the library's notices (-v) or everything (-vv) on stderr");
    o.connection.port = 0;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        return app.exit(error) == 0 ? 0 : kExitUsage;
    }
    if (const std::string problem = complete(o); !problem.empty()) {
        kivtools::say("%s", problem.c_str());
        return kExitUsage;
    }
    return run(o);
}
