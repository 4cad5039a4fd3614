// kivident: the gateway's device recognition service. It follows the store's change feed
// for the evidence the DHCP lease hook records (table "KivEvidence"), listens to mDNS
// through avahi-daemon and to SSDP on the LAN interface, runs the evidence through the rules and reports each device's
// type, brand, model and OS with update_device_detail, only when they changed.
//     kivident [--rules FILE] [--local-rules FILE] [--oui-dir DIR] [--no-mdns] [--ssdp IFACE] [-v]
// It runs in the foreground (for systemd), logs one line per report on stderr, keeps no
// state but the store, looks at every device at start and stops on SIGTERM or SIGINT.
// Exit status: 0 stopped; 1 the store, the library or the rules failed; 2 bad usage.
#include <CLI/CLI.hpp>
#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <memory>

#include "identify.h"
#include "mdns.h"
#if KIVIDENT_SSDP
#include "ssdp.h"
#endif
#include "kivtools/oui.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// How often the store's change feed is looked at: a commit is seen within this time.
constexpr unsigned kFeedPeriodMs = 50;

struct Options {
    std::string rules = KIVIDENT_RULES_FILE;
    std::string local_rules = "/etc/kivident/local.rules";
    std::string registry_dir = oui::kRegistryDir;
    bool mdns = true;
    std::string ssdp_interface;  // "": no SSDP
    int verbosity = 0;
};

// The rules: the shipped file must load; the local file is optional. A line that is no
// rule is said and skipped.
bool load_rules(const Options &o, kivtools::Rules &rules) {
    if (!rules.load_file(o.rules, false)) {
        kivtools::say("cannot read the rules file %s", o.rules.c_str());
        return false;
    }
    const bool local = rules.load_file(o.local_rules, true);
    for (const auto &error : rules.errors()) kivtools::say("notice: %s (rule skipped)", error.c_str());
    kivtools::say("%zu rules from %s%s%s", rules.size(), o.rules.c_str(), local ? " and " : "",
                  local ? o.local_rules.c_str() : "");
    return true;
}

struct Loop {
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    ~Loop() { g_main_loop_unref(loop); }
};

gboolean on_stop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop *>(loop));
    return G_SOURCE_CONTINUE;
}

struct FeedWatch {
    kivtools::ChangeFeed *feed;
    ident::Identifier *identifier;
};

gboolean on_feed(gpointer data) {
    auto *watch = static_cast<FeedWatch *>(data);
    std::vector<kivtools::DeviceChange> changes;
    if (watch->feed->next(changes, 0) != Q7_OK) changes.clear();
    watch->identifier->on_changes(changes);  // also when none came: slots settle by looks
    return G_SOURCE_CONTINUE;
}

int run(const Options &o) {
#if !KIVIDENT_SSDP
    if (!o.ssdp_interface.empty()) {
        kivtools::say("--ssdp: this kivident was built without SSDP (gssdp and libsoup were not found)");
        return kExitUsage;
    }
#endif
    kivtools::Rules rules;
    if (!load_rules(o, rules)) return kExitFailed;
    const kivtools::Session session(kivtools::daemon_log_level(o.verbosity));
    if (session.status() != 0) return kExitFailed;

    ident::Identifier identifier(session, std::move(rules), o.registry_dir);
    // The feed first, then the look at every device: a change in between is in one or both.
    kivtools::ChangeFeed feed(session.store());
    identifier.reconcile();

    Loop loop;
    g_unix_signal_add(SIGTERM, on_stop, loop.loop);
    g_unix_signal_add(SIGINT, on_stop, loop.loop);
    FeedWatch watch{&feed, &identifier};
    g_timeout_add(kFeedPeriodMs, on_feed, &watch);
    std::unique_ptr<ident::Mdns> mdns;
    if (o.mdns) mdns = std::make_unique<ident::Mdns>(identifier);
#if KIVIDENT_SSDP
    std::unique_ptr<ident::Ssdp> ssdp;
    if (!o.ssdp_interface.empty()) {
        ssdp = std::make_unique<ident::Ssdp>(identifier, o.ssdp_interface);
        if (!ssdp->listening()) return kExitFailed;
    }
#endif
    g_main_loop_run(loop.loop);
    kivtools::say("stopped");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    CLI::App app{"Recognises the gateway's devices from their DHCP, mDNS and SSDP evidence.", "kivident"};
    app.add_option("--rules", o.rules, "the shipped rules file")->capture_default_str();
    app.add_option("--local-rules", o.local_rules, "the operator's rules, which win (need not exist)")
        ->capture_default_str();
    app.add_option("--oui-dir", o.registry_dir, "where the IEEE registry files are")->capture_default_str();
    app.add_flag("!--no-mdns", o.mdns, "do not listen to mDNS (avahi-daemon)");
    app.add_option("--ssdp", o.ssdp_interface, "listen to SSDP (UPnP) on this LAN interface");
    app.add_flag("-v,--verbose", o.verbosity, "the library's notices (-v) or everything (-vv) on stderr");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        return app.exit(error) == 0 ? 0 : kExitUsage;
    }
    return run(o);
}
