// kiv-dhcp-hook: dnsmasq's lease script (--dhcp-script). dnsmasq runs it once per lease
// event, one at a time:
//     kiv-dhcp-hook add|old|del MAC IP [HOSTNAME]
// with the lease's details in DNSMASQ_* variables. "add" (a new lease) and "old" (a
// renewal, or a lease read back at dnsmasq's start) report the device's signature with
// the state "UP"; "del" (released or expired) marks the device "DOWN" and leaves it in
// the list. "init" prints no leases: dnsmasq keeps its own lease file.
//
// A store that does not exist is refused (exit 1): leases written to a new store at a
// mistyped Q7_STORE_DIR would go where nobody reads them. KIV_CREATE_STORE=1 lets the
// hook create it, as a producer's first start may.
//
// Exit status, which dnsmasq logs: 0 done or nothing to do; 1 a library call failed or
// the store is missing; 2 the arguments are not a lease; 3 the time limit passed (the
// store did not answer).
#include <arpa/inet.h>
#include <chrono>
#include <ctime>
#include <optional>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kivtools/evidence.h"
#include "kivtools/neighbours.h"
#include "kivtools/oui.h"
#include "kivtools/producer.h"
#include "kivtools/report.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTimedOut = 3;
// dnsmasq waits for each script run before the next one: never hold it up for long.
constexpr unsigned kTimeLimitSeconds = 5;

struct LeaseEvent {
    std::string action, mac, ip, hostname, interface, vendor_class, requested_options;
    std::string client_id, domain, user_class;
};

std::string env(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

LeaseEvent read_event(int argc, char **argv) {
    LeaseEvent event;
    event.action = argv[1];
    event.mac = argc > 2 ? argv[2] : "";
    event.ip = argc > 3 ? argv[3] : "";
    // The name the device sent is its own; the argument may be one dnsmasq's
    // configuration gave it.
    event.hostname = env("DNSMASQ_SUPPLIED_HOSTNAME");
    if (event.hostname.empty() && argc > 4) event.hostname = argv[4];
    event.interface = env("DNSMASQ_INTERFACE");
    event.vendor_class = env("DNSMASQ_VENDOR_CLASS");
    event.requested_options = env("DNSMASQ_REQUESTED_OPTIONS");
    // For the recognition service's evidence only: the device list has no field for them.
    event.client_id = env("DNSMASQ_CLIENT_ID");
    event.domain = env("DNSMASQ_DOMAIN");
    for (int i = 0; i < 8; ++i) {
        const std::string user_class = env(("DNSMASQ_USER_CLASS" + std::to_string(i)).c_str());
        if (user_class.empty()) break;
        event.user_class += (event.user_class.empty() ? "" : ",") + user_class;
    }
    // DNSMASQ_LEASE_EXPIRES / DNSMASQ_TIME_REMAINING have no field in the device list; a
    // renewal reports the device again instead.
    return event;
}

bool is_ipv4(const std::string &text) {
    in_addr address;
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// One evidence text as the device sent it, checked; a text that is not UTF-8 or holds a
// control character is left out (and said), never stored.
std::string evidence_text(const char *what, const std::string &text, size_t width) {
    const std::optional<std::string> checked = kivtools::checked_text(text, width);
    if (!checked)
        kivtools::say("notice: the %s is not UTF-8 text or holds control characters; left out of the evidence", what);
    return checked.value_or("");
}

// What the lease tells the recognition service (kivident), which follows the store's
// table "KivEvidence": the hook hands it over there, so it never waits for the service.
kivtools::DhcpEvidence evidence_of(const LeaseEvent &event) {
    kivtools::DhcpEvidence e;
    e.options = evidence_text("requested options", event.requested_options, kivtools::kDhcpOptionsWidth);
    e.vendor_class = evidence_text("vendor class", event.vendor_class, kivtools::kDhcpTextWidth);
    e.client_id = evidence_text("client id", event.client_id, kivtools::kDhcpTextWidth);
    e.hostname = evidence_text("host name", event.hostname, kivtools::kNameWidth);
    e.domain = evidence_text("domain", event.domain, kivtools::kDhcpTextWidth);
    e.user_class = evidence_text("user class", event.user_class, kivtools::kDhcpTextWidth);
    return e;
}

// As with the signature, a text the event does not carry leaves the stored one.
kivtools::DhcpEvidence merged(kivtools::DhcpEvidence e, const kivtools::DhcpEvidence &stored) {
    for (auto [field, held] : {std::pair{&e.options, &stored.options},
                               {&e.vendor_class, &stored.vendor_class},
                               {&e.client_id, &stored.client_id},
                               {&e.hostname, &stored.hostname},
                               {&e.domain, &stored.domain},
                               {&e.user_class, &stored.user_class}})
        if (field->empty()) *field = *held;
    e.seen = stored.seen;
    return e;
}

bool same_evidence(const kivtools::DhcpEvidence &event, const kivtools::DhcpEvidence &stored) {
    return merged(event, stored) == stored;
}

void on_time_limit(int) {
    static const char text[] = "kiv-dhcp-hook: gave up: the store did not answer within the time limit\n";
    (void)!write(STDERR_FILENO, text, sizeof text - 1);
    _exit(kExitTimedOut);
}

// The store as it is, looked at before the library starts (its start builds the whole
// slot table): a renewal that brings nothing new, or a release of a device that is DOWN
// already, ends here without a write. Held while the library runs, it keeps the library
// on the store that was found.
class StorePeek {
public:
    StorePeek() : store_(q7_init_ex(Q7_OPEN_EXISTING)) {
        // The store's refusal of a missing store is the one that says how to create it.
        missing_ = store_ == nullptr && std::strstr(q7_last_error(), "q7ctl init") != nullptr;
    }
    ~StorePeek() {
        if (store_ != nullptr) q7_destroy(store_);
    }
    StorePeek(const StorePeek &) = delete;
    StorePeek &operator=(const StorePeek &) = delete;
    kivtools::Stored device(const std::string &mac) const { return kivtools::peek_stored(store_, mac); }
    // No store where Q7_STORE_DIR points (other failures are the library's to report).
    bool missing() const { return missing_; }
    kivtools::DhcpEvidence evidence(int32_t slot, const std::string &mac) const {
        return kivtools::read_evidence(store_, slot, mac).dhcp;
    }

private:
    q7_handle *store_;
    bool missing_ = false;
};

int mark_down(const LeaseEvent &event, const StorePeek &peek) {
    if (peek.device(event.mac).state == "DOWN") return 0;
    const kivtools::Session session;
    if (session.status() != 0) return kExitFailed;
    const int32_t status = kivtools::report_field(event.mac, kivtools::kFieldState, "DOWN", kivtools::kDhcpHookId);
    if (status == -12) {
        kivtools::say("notice: %s is not in the device list; nothing to mark DOWN", event.mac.c_str());
        return 0;
    }
    if (status != 0) {
        kivtools::say("marking %s DOWN failed: %s", event.mac.c_str(),
                       kivtools::call_failure_text("kiv_update_table_field", status).c_str());
        return kExitFailed;
    }
    return 0;
}

int record_evidence(const kivtools::Session &session, const std::string &mac, kivtools::DhcpEvidence evidence) {
    const int32_t slot = kivtools::read_stored(session.store(), mac).slot;
    if (slot < 0) return 0;  // removed meanwhile
    const kivtools::DhcpEvidence stored = kivtools::read_evidence(session.store(), slot, mac).dhcp;
    if (same_evidence(evidence, stored)) return 0;
    evidence = merged(evidence, stored);
    evidence.seen = static_cast<int64_t>(time(nullptr));
    const int status = kivtools::write_dhcp_evidence(session.store(), slot, mac, evidence);
    if (status != Q7_OK) {
        kivtools::say("recording the DHCP evidence of %s failed: %s", mac.c_str(), q7_error_string(status));
        return kExitFailed;
    }
    return 0;
}

// dnsmasq reads its lease file back when it starts and reports every lease as "old",
// just as it reports a renewal: a device that left long ago would be UP again until the
// presence daemon found it gone. A renewal came from the device, and dnsmasq's answer makes
// the kernel resolve it; a lease read back did not. So an "old" lease is believed when the
// neighbour table vouches for its MAC at its address, waiting a moment for that answer.
bool neighbours_vouch_for(const LeaseEvent &lease) {
    in_addr ip;
    uint8_t mac[6];
    if (inet_pton(AF_INET, lease.ip.c_str(), &ip) != 1 || !oui::parse_mac(lease.mac, mac)) return false;
    kivtools::Netlink netlink;
    if (!netlink.open_requests()) return false;
    std::vector<kivtools::Neighbour> table;
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!netlink.dump(table)) return false;
        for (const kivtools::Neighbour &neighbour : table)
            if (kivtools::vouches_for(neighbour, ip, mac)) return true;
    }
    return false;
}

// The state an event reports: "UP", but a device that is not UP stays as it is (a device
// not listed yet is listed DOWN) on an "old" lease the neighbour table does not vouch for.
std::string state_for(const LeaseEvent &event, const kivtools::Stored &stored) {
    if (event.action != "old" || stored.state == "UP" || neighbours_vouch_for(event)) return "UP";
    const std::string kept = stored.slot >= 0 && !stored.state.empty() ? stored.state : "DOWN";
    kivtools::say("notice: %s: lease of %s not confirmed by the neighbour table; left %s", event.mac.c_str(),
                  event.ip.c_str(), kept.c_str());
    return kept;
}

int report_up(const LeaseEvent &event, const StorePeek &peek) {
    const std::string state = state_for(event, peek.device(event.mac));
    const kivtools::Signature signature{
        event.mac, event.ip, state, event.hostname, event.vendor_class, event.requested_options, event.interface};
    const kivtools::DhcpEvidence evidence = evidence_of(event);
    const kivtools::Stored held = peek.device(event.mac);
    if (kivtools::changes_nothing(signature, held) && same_evidence(evidence, peek.evidence(held.slot, event.mac)))
        return 0;
    const kivtools::Session session;
    if (session.status() != 0) return kExitFailed;
    const kivtools::Stored stored = kivtools::read_stored(session.store(), event.mac);
    int32_t status = kivtools::report_signature(signature, stored, kivtools::kDhcpHookId);
    if (status != 0) {
        kivtools::say("reporting %s (%s) failed: %s", event.mac.c_str(), event.ip.c_str(),
                       kivtools::call_failure_text("update_device_signature", status).c_str());
        return kExitFailed;
    }
    const std::string registry = env("KIV_OUI_DIR");
    status = kivtools::report_vendor(session.store(), event.mac, kivtools::kDhcpHookId,
                                     registry.empty() ? std::string(oui::kRegistryDir) : registry, true);
    if (status != 0) {
        kivtools::say("reporting the vendor of %s failed: %s", event.mac.c_str(),
                       kivtools::call_failure_text("update_device_detail", status).c_str());
        return kExitFailed;
    }
    return record_evidence(session, event.mac, evidence);
}

// `kiv-dhcp-hook --help`: what an operator setting up dnsmasq needs; the man page is made
// from it.
void print_help() {
    std::printf(
        "kiv-dhcp-hook: dnsmasq's lease script; reports DHCP leases to the gateway's device list.\n"
        "Usage: kiv-dhcp-hook add|old|del MAC IP [HOSTNAME]\n"
        "dnsmasq runs it once per lease event (dhcp-script=PATH, dhcp-scriptuser=the store's owner).\n"
        "\n"
        "Events:\n"
        "  add, old     a new or renewed lease: the device's signature with the state UP; a new\n"
        "               device gets the lowest free slot, and its vendor from the IEEE registry.\n"
        "               An old lease (also one dnsmasq reads back at its start) brings a device\n"
        "               that is not UP back UP only when the kernel's neighbour table has it\n"
        "               at that address; else it keeps its state (a new device is listed DOWN)\n"
        "  del          a released or expired lease: the device is marked DOWN and stays listed\n"
        "  init, tftp, arp-*  ignored, as are DHCPv6 leases\n"
        "\n"
        "Environment:\n"
        "  DNSMASQ_SUPPLIED_HOSTNAME  the host name the device supplied (else HOSTNAME)\n"
        "  DNSMASQ_VENDOR_CLASS       its vendor class\n"
        "  DNSMASQ_REQUESTED_OPTIONS  the options it asked for\n"
        "  DNSMASQ_INTERFACE          the interface of the lease\n"
        "  DNSMASQ_CLIENT_ID, DNSMASQ_DOMAIN, DNSMASQ_USER_CLASS0...\n"
        "                             kept with the above as the device's DHCP evidence (the\n"
        "                             store's table KivEvidence) for the recognition service\n"
        "  Q7_STORE_DIR               the store (default /var/lib/q7store); run the hook as its owner.\n"
        "                             A missing store is refused (exit 1), unless:\n"
        "  KIV_CREATE_STORE=1         create the store when it is missing\n"
        "  KIV_OUI_DIR                the IEEE registry files (default %s)\n"
        "\n"
        "Exit status: 0 done or nothing to do; 1 a library call failed (the call, its status and\n"
        "its meaning on stderr) or the store is missing; 2 the arguments are not a lease; 3 the\n"
        "store did not answer within %u seconds (dnsmasq waits for the hook, so it never waits longer).\n",
        oui::kRegistryDir, kTimeLimitSeconds);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        print_help();
        return 0;
    }
    std::signal(SIGALRM, on_time_limit);
    alarm(kTimeLimitSeconds);
    if (argc < 2) {
        kivtools::say("usage: kiv-dhcp-hook add|old|del MAC IP [HOSTNAME] (dnsmasq's --dhcp-script)");
        return kExitUsage;
    }
    const LeaseEvent event = read_event(argc, argv);
    if (event.action != "add" && event.action != "old" && event.action != "del") return 0;  // init, tftp, arp-*
    if (!env("DNSMASQ_IAID").empty()) return 0;  // a DHCPv6 lease: the list keeps IPv4 addresses
    LeaseEvent lease = event;
    lease.mac = kivtools::normal_mac(event.mac);
    if (lease.mac.empty() || !is_ipv4(event.ip)) {
        kivtools::say("not a lease: MAC \"%s\", IP \"%s\" (want AA:BB:CC:DD:EE:FF and a dotted IPv4 address)",
                      event.mac.c_str(), event.ip.c_str());
        return kExitUsage;
    }
    const StorePeek peek;
    if (peek.missing() && env("KIV_CREATE_STORE") != "1") {
        kivtools::say("%s (or set KIV_CREATE_STORE=1 for the hook to create it)", q7_last_error());
        return kExitFailed;
    }
    return lease.action == "del" ? mark_down(lease, peek) : report_up(lease, peek);
}
