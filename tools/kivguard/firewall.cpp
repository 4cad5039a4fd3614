// firewall: the table's text and the transactions that make and change it.
#include "firewall.h"

#include <nftables/libnftables.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace kivguard {
namespace {

// MAC texts come from the store's bytes, formatted by kivguard, and interface names are
// checked: nothing from outside reaches the command text unchecked.
std::string element_list(const std::set<std::string> &macs) {
    // An empty set gives an empty text; install() and set_blocked() then leave out the whole
    // element clause, braces included.
    std::string text;
    for (const std::string &mac : macs) {
        std::string lower = mac;
        // The parameter is unsigned char because std::tolower is undefined for negative values,
        // which a plain char may hold.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        text += (text.empty() ? "" : ", ") + lower;
    }
    return text;
}

std::string interface_match(const char *direction, const std::vector<std::string> &wan) {
    // Without WAN interfaces the match vanishes from the rule, which then applies to every
    // forwarded packet.
    if (wan.empty()) return "";
    std::string text = std::string(direction) + " { ";
    // "oifname" with eth0 and eth1 gives: oifname { "eth0", "eth1" } and a closing space, so that
    // the rest of the rule can follow directly. The names go in as they are, so install() must
    // have checked them first.
    for (size_t i = 0; i < wan.size(); ++i) text += (i ? ", \"" : "\"") + wan[i] + "\"";
    return text + " } ";
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // libnftables repeats the offending line with a marker under it: the first line says it.
    const size_t newline = text.find('\n');
    return newline == std::string::npos ? text : text.substr(0, newline);
}

// Turns the lower-case MACs of a listing into the upper case that Device::mac uses; IPv4 texts
// pass unchanged.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

}  // namespace

// Buffering keeps libnftables' output and errors in memory instead of on stdout and stderr; run()
// and read_counters() fetch their texts from there. If no context can be made, ctx_ stays null and
// each later command returns an error text.
Firewall::Firewall() {
    ctx_ = nft_ctx_new(NFT_CTX_DEFAULT);
    if (ctx_) {
        nft_ctx_buffer_output(ctx_);
        nft_ctx_buffer_error(ctx_);
    }
}

Firewall::~Firewall() {
    if (ctx_) nft_ctx_free(ctx_);
}

// Linux allows 15 characters plus the closing zero. The empty name needs its own test, since
// all_of is true for an empty range. Quotes, spaces and braces are refused because they could end
// the quoted name in the command text.
bool Firewall::valid_interface(const std::string &name) {
    return !name.empty() && name.size() <= 15 && name != "." && name != ".." &&
           std::all_of(name.begin(), name.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '.' || c == '-' || c == '_';
           });
}

std::string Firewall::run(const std::string &commands) {
    if (!ctx_) return "cannot start libnftables";
    if (nft_run_cmd_from_buffer(ctx_, commands.c_str()) == 0) return "";
    const std::string error = trimmed(nft_ctx_get_error_buffer(ctx_));
    // An empty result means success to the callers, so a failure without a message needs a text of
    // its own.
    return error.empty() ? "nftables refused the change" : error;
}

std::string Firewall::install(const std::vector<std::string> &wan, const std::set<std::string> &blocked) {
    for (const std::string &name : wan)
        if (!valid_interface(name)) return "\"" + name + "\" is not an interface name";
    const std::string elements = blocked.empty() ? "" : " elements = { " + element_list(blocked) + " };";
    // The drop rule stands before the update of @sent, so a dropped packet is not counted as sent.
    // Only the received rule matches on the incoming interface.
    const std::string out = interface_match("oifname", wan), in = interface_match("iifname", wan);
    // "add" then "delete": the delete never fails, and the new table follows in the same
    // transaction, so a restart opens no window.
    return run("add table inet kivguard\n"
               "delete table inet kivguard\n"
               "table inet kivguard {\n"
               "  set blocked { type ether_addr;" + elements + " }\n"
               "  set sent { type ether_addr; size 1024; flags dynamic,timeout; timeout 1h; counter; }\n"
               "  set received { type ipv4_addr; size 1024; flags dynamic,timeout; timeout 1h; counter; }\n"
               "  chain forward {\n"
               "    type filter hook forward priority filter - 10; policy accept;\n"
               "    " + out + "ether saddr @blocked drop\n"
               "    " + out + "update @sent { ether saddr }\n"
               "    " + in + "update @received { ip daddr }\n"
               "  }\n"
               "}\n");
}

// Needs the table that install() made. Flush and add go in one buffer, so the old and new sets
// change over together, and the byte counters in the other two sets stay, whereas install() starts
// them anew. An empty set needs the flush alone.
std::string Firewall::set_blocked(const std::set<std::string> &blocked) {
    std::string commands = "flush set inet kivguard blocked\n";
    if (!blocked.empty()) commands += "add element inet kivguard blocked { " + element_list(blocked) + " }\n";
    return run(commands);
}

std::string Firewall::remove() { return run("add table inet kivguard\ndelete table inet kivguard\n"); }

std::string Firewall::read_counters(const char *set, std::map<std::string, uint64_t> &bytes) {
    if (!ctx_) return "cannot start libnftables";
    // The flag belongs to the context that all commands share, so it is set for this listing only
    // and put back to 0 before any return.
    nft_ctx_output_set_flags(ctx_, NFT_CTX_OUTPUT_JSON);
    const std::string problem = run(std::string("list set inet kivguard ") + set);
    nft_ctx_output_set_flags(ctx_, 0);
    const std::string text = nft_ctx_get_output_buffer(ctx_);
    if (!problem.empty()) return problem;
    // When the listing fails, the caller's map is left as it was; from here on it is emptied
    // first, so old counters never mix with new ones.
    bytes.clear();
    // The false turns exceptions off: bad JSON comes back as a discarded value, tested next.
    const nlohmann::json listing = nlohmann::json::parse(text, nullptr, false);
    if (listing.is_discarded() || !listing.contains("nftables")) return "libnftables gave no JSON listing";
    for (const auto &entry : listing["nftables"]) {
        // Entries that describe no set are passed over, and so is a set that has no elements yet.
        if (!entry.contains("set") || !entry["set"].contains("elem")) continue;
        for (const auto &item : entry["set"]["elem"]) {
            if (!item.contains("elem")) continue;
            const auto &elem = item["elem"];
            if (!elem.contains("val") || !elem["val"].is_string() || !elem.contains("counter")) continue;
            bytes[upper(elem["val"].get<std::string>())] = elem["counter"].value("bytes", uint64_t{0});
        }
    }
    return "";
}

}  // namespace kivguard
