// kivweb: the gateway's "Connected devices" page.
//
//   kivweb --listen 127.0.0.1:8080 --store DIR      serve (foreground; SIGTERM stops)
//   kivweb --set-password                           set the administrator password
//
// Exit status: 0 stopped cleanly or password set; 1 could not start (the reason and what
// to do are printed); 2 bad usage.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "kivtools/failure.h"
#include "kivweb.h"
#include "kivcli/store_option.h"

#ifndef KIVWEB_DATA_DIR
// A build can define its own path, and --data-dir overrides either at run time.
#define KIVWEB_DATA_DIR "/usr/share/kivweb"
#endif

namespace {

// "HOST:PORT", "[V6]:PORT" or ":PORT" (loopback).
void parse_listen(const std::string &text, kivweb::Config &config) {
    // The last colon splits the text, because an IPv6 host holds colons itself: "[::1]:8080" gives
    // the host "[::1]" and the port "8080", and the brackets are then stripped to leave "::1".
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) throw CLI::ValidationError("--listen", "give HOST:PORT, e.g. 127.0.0.1:8080");
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // The digits-only test refuses signs and spaces that stoi would accept, and the limit of five
    // characters keeps stoi within an int: 99999 still converts and is then refused as above
    // 65535.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) > 65535)
        throw CLI::ValidationError("--listen", "the port must be a number 0 to 65535 (0: any free port)");
    config.host = host.empty() ? "127.0.0.1" : host;
    config.port = std::stoi(port);
}

}  // namespace

// Works in two stages with their own exit statuses: reading the command line ends in 2 when it
// fails, and setting the password or serving ends in 1 when it throws one of the three error types
// below.
int main(int argc, char **argv) {
    kivweb::Config config;
    config.data_dir = KIVWEB_DATA_DIR;
    config.password_file = "/var/lib/kivweb/password";
    std::string listen = "127.0.0.1:8080";
    bool set_password = false;
    int verbosity = 0;

    CLI::App app{"kivweb: the gateway's connected devices page and its JSON API", "kivweb"};
    app.add_option("--listen", listen, "HOST:PORT to listen on (loopback unless told otherwise)")->capture_default_str();
    app.add_option("--store", config.store, "the store directory (default: Q7_STORE_DIR, else /var/lib/q7store)")
        ->check(kivcli::names_a_directory());
    app.add_option("--data-dir", config.data_dir, "where the page's files are")->capture_default_str();
    app.add_option("--password-file", config.password_file, "the administrator password's hash")
        ->capture_default_str();
    app.add_flag("--set-password", set_password, "read a new administrator password (terminal or stdin) and exit");
    app.add_option("--tls-cert", config.tls_cert, "serve HTTPS with this certificate (PEM)");
    app.add_option("--tls-key", config.tls_key, "and this private key (PEM)");
    // The lower bound keeps zero and negative times out: 0.01 minutes is 0.6 seconds, and the
    // upper bound is 1440 minutes, one day.
    app.add_option("--session-minutes", config.session_minutes, "idle minutes until a login ends")
        ->check(CLI::Range(0.01, 24.0 * 60))
        ->capture_default_str();
    app.add_option("--server-name", config.server_names,
                   "a name the page is reached by (besides localhost and the server's addresses); may repeat");
    app.add_flag("-v,--verbose", verbosity, "show the library's log lines on stderr (-v errors, -vvv all)");
    try {
        app.parse(argc, argv);
        // Stays inside this try because its ValidationError is a ParseError, so a bad --listen is
        // reported and ends like any other usage error.
        parse_listen(listen, config);
    } catch (const CLI::ParseError &e) {
        // app.exit prints the help or the error and returns 0 for --help; its other codes become
        // 2, since 1 means that kivweb could not start.
        return app.exit(e) == 0 ? 0 : 2;
    }
    // More -v flags lower the threshold and so show more: none gives 5 (no lines), -v gives 4, -vv
    // gives 2, and -vvv or more gives 1.
    config.log_level = verbosity == 0 ? 5 : verbosity == 1 ? 4 : verbosity == 2 ? 2 : 1;

    try {
        if (set_password) {
            kivweb::set_password(config.password_file);
            std::cerr << "kivweb: password set in " << config.password_file << std::endl;
            return 0;
        }
        return kivweb::serve(config);
    } catch (const kivweb::StartError &e) {
        std::cerr << "kivweb: " << e.text << std::endl;
    } catch (const kivtools::Refused &e) {
        std::cerr << "kivweb: " << e.text << std::endl;
    } catch (const kivtools::CallFailed &e) {
        std::cerr << "kivweb: " << e.call << " returned " << e.status << ": " << e.meaning << std::endl;
    }
    return 1;
}
