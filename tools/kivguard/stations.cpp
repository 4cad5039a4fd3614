// stations: the nl80211 interface and station dumps.
#include "stations.h"

#include <linux/nl80211.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>

#include <vector>

#include "kivtools/oui.h"

namespace kivguard {
namespace {

// Reads a MAC's six bytes with no length of its own: both callers check nla_len first.
std::string mac_text(const void *bytes) { return oui::mac_text(static_cast<const uint8_t *>(bytes)); }

// An SSID is bytes, set by whoever runs the AP: only printable ASCII that fits the
// record goes on.
std::string checked_ssid(const nlattr *attribute) {
    const int length = nla_len(attribute);
    if (length <= 0 || length > 32) return "";
    const auto *bytes = static_cast<const unsigned char *>(nla_data(attribute));
    // One byte outside 0x20..0x7e drops the whole SSID, so a name with UTF-8 letters gives "",
    // which the record writer takes as "keep the stored one".
    for (int i = 0; i < length; ++i)
        if (bytes[i] < 0x20 || bytes[i] > 0x7e) return "";
    return std::string(reinterpret_cast<const char *>(bytes), static_cast<size_t>(length));
}

struct AccessPoint {
    uint32_t ifindex = 0;
    std::string mac, ssid;
};

// `table` needs NL80211_ATTR_MAX + 1 entries. They point into the message, so whatever outlives
// the callback has to be copied out.
nlattr **attributes_of(nl_msg *message, nlattr **table) {
    auto *header = static_cast<genlmsghdr *>(nlmsg_data(nlmsg_hdr(message)));
    nla_parse(table, NL80211_ATTR_MAX, genlmsg_attrdata(header, 0), genlmsg_attrlen(header, 0), nullptr);
    return table;
}

int on_interface(nl_msg *message, void *arg) {
    nlattr *tb[NL80211_ATTR_MAX + 1] = {};
    attributes_of(message, tb);
    if (!tb[NL80211_ATTR_IFINDEX] || !tb[NL80211_ATTR_MAC] || nla_len(tb[NL80211_ATTR_MAC]) != 6) return NL_SKIP;
    // Client, monitor and other interfaces are passed over; NL_SKIP only ends this message, and
    // the dump goes on with the next.
    if (!tb[NL80211_ATTR_IFTYPE] || nla_get_u32(tb[NL80211_ATTR_IFTYPE]) != NL80211_IFTYPE_AP) return NL_SKIP;
    AccessPoint ap;
    ap.ifindex = nla_get_u32(tb[NL80211_ATTR_IFINDEX]);
    ap.mac = mac_text(nla_data(tb[NL80211_ATTR_MAC]));
    if (tb[NL80211_ATTR_SSID]) ap.ssid = checked_ssid(tb[NL80211_ATTR_SSID]);
    static_cast<std::vector<AccessPoint> *>(arg)->push_back(ap);
    return NL_SKIP;
}

// What on_station gets through its void pointer: the AP being asked about and the map to fill.
// Both are borrowed from dump() for one request.
struct StationDump {
    const AccessPoint *ap;
    std::map<std::string, Station> *stations;
};

// The kernel counts in units of 100 kbit/s: 8667 is 866.7 Mbit/s and gives 866. The 32-bit
// attribute goes first because the 16-bit one cannot hold more than 6553.5 Mbit/s. Below 1 Mbit/s
// the division gives 0, the same as "not given".
uint32_t rate_of(nlattr *bitrate) {
    nlattr *rate[NL80211_RATE_INFO_MAX + 1] = {};
    if (nla_parse_nested(rate, NL80211_RATE_INFO_MAX, bitrate, nullptr) != 0) return 0;
    if (rate[NL80211_RATE_INFO_BITRATE32]) return nla_get_u32(rate[NL80211_RATE_INFO_BITRATE32]) / 10;  // 100 kbit/s
    if (rate[NL80211_RATE_INFO_BITRATE]) return nla_get_u16(rate[NL80211_RATE_INFO_BITRATE]) / 10u;
    return 0;
}

int on_station(nl_msg *message, void *arg) {
    const auto *dump = static_cast<StationDump *>(arg);
    nlattr *tb[NL80211_ATTR_MAX + 1] = {};
    attributes_of(message, tb);
    if (!tb[NL80211_ATTR_MAC] || nla_len(tb[NL80211_ATTR_MAC]) != 6 || !tb[NL80211_ATTR_STA_INFO]) return NL_SKIP;
    nlattr *info[NL80211_STA_INFO_MAX + 1] = {};
    if (nla_parse_nested(info, NL80211_STA_INFO_MAX, tb[NL80211_ATTR_STA_INFO], nullptr) != 0) return NL_SKIP;
    // Attributes the driver leaves out keep their 0. A station listed under two APs ends up with
    // the AP dumped last.
    Station station;
    station.ap_mac = dump->ap->mac;
    station.ssid = dump->ap->ssid;
    // The attribute is unsigned but carries a signed dBm: 196 becomes -60. Without the cast the
    // signal would read as positive.
    if (info[NL80211_STA_INFO_SIGNAL]) station.signal_dbm = static_cast<int8_t>(nla_get_u8(info[NL80211_STA_INFO_SIGNAL]));
    if (info[NL80211_STA_INFO_TX_BITRATE]) station.rate_mbit = rate_of(info[NL80211_STA_INFO_TX_BITRATE]);
    (*dump->stations)[mac_text(nla_data(tb[NL80211_ATTR_MAC]))] = station;
    return NL_SKIP;
}

// One dump request: `command` (with the interface when ifindex is not 0), each answer to
// `handler`. False when the kernel refused it.
bool dump_request(nl_sock *socket, int family, uint8_t command, uint32_t ifindex, nl_recvmsg_msg_cb_t handler,
                  void *arg) {
    nl_msg *message = nlmsg_alloc();
    if (!message) return false;
    genlmsg_put(message, NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, NLM_F_DUMP, command, 0);
    if (ifindex) nla_put_u32(message, NL80211_ATTR_IFINDEX, ifindex);
    // Both kinds of dump share the socket, so the handler is set anew for each request.
    nl_socket_modify_cb(socket, NL_CB_VALID, NL_CB_CUSTOM, handler, arg);
    const bool sent = nl_send_auto(socket, message) >= 0;
    nlmsg_free(message);
    // The handler runs inside this call, which reads until the dump ends, so `arg` may point to
    // the caller's locals.
    return sent && nl_recvmsgs_default(socket) >= 0;
}

}  // namespace

Stations::Stations() {
    socket_ = nl_socket_alloc();
    if (!socket_ || genl_connect(socket_) != 0) {
        // The socket is kept even when connecting failed; the destructor frees it.
        unavailable_ = "cannot open a generic netlink socket";
        return;
    }
    family_ = genl_ctrl_resolve(socket_, "nl80211");
    if (family_ < 0) unavailable_ = "the kernel has no nl80211 (no Wi-Fi here)";
}

Stations::~Stations() {
    if (socket_) nl_socket_free(socket_);
}

bool Stations::dump(std::map<std::string, Station> &stations) {
    stations.clear();
    if (!unavailable_.empty()) return false;
    std::vector<AccessPoint> aps;
    // Stations can only be asked for per interface, so the AP list is completed first. It is read
    // anew on each call, so an AP that appears later is picked up.
    if (!dump_request(socket_, family_, NL80211_CMD_GET_INTERFACE, 0, on_interface, &aps)) return false;
    for (const AccessPoint &ap : aps) {
        // The pointer to `ap` holds because `aps` no longer grows here.
        StationDump dump{&ap, &stations};
        if (!dump_request(socket_, family_, NL80211_CMD_GET_STATION, ap.ifindex, on_station, &dump)) return false;
    }
    return true;
}

}  // namespace kivguard
