// neighbours: rtnetlink requests and events as libmnl's rtnl examples make them: a
// message header, an ndmsg, attributes parsed into a table by type.
#include "kivtools/neighbours.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <libmnl/libmnl.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <fstream>
#include <vector>

#include "kivtools/oui.h"

namespace kivtools {
namespace {

// A request is answered within this time, or taken as failed.
constexpr int kAnswerTimeoutMs = 2000;

// Types above NDA_MAX, which a newer kernel may send, are skipped: the table has NDA_MAX + 1
// places, and a larger type would write past its end. If a type comes twice, the later one stays.
int keep_attribute(const nlattr *attribute, void *data) {
    if (mnl_attr_type_valid(attribute, NDA_MAX) < 0) return MNL_CB_OK;
    static_cast<const nlattr **>(data)[mnl_attr_get_type(attribute)] = attribute;
    return MNL_CB_OK;
}

uint32_t ticks_to_ms(uint32_t ticks) {
    // Read once, at the first call; 100 ticks a second stand in when the system does not say.
    static const long per_second = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
    // Widened to 64 bits before multiplying, as 32 bits would overflow from 4294968 ticks on. At
    // 100 ticks a second, 250 ticks give 2500 ms.
    return static_cast<uint32_t>(static_cast<uint64_t>(ticks) * 1000 / static_cast<uint64_t>(per_second));
}

// Used for events and for dumps alike; `data` must point to a NeighbourHandler. Messages that do
// not fit return MNL_CB_OK as well, since any error result would end the run and lose the messages
// after them in the buffer.
int on_message(const nlmsghdr *header, void *data) {
    if (header->nlmsg_type != RTM_NEWNEIGH && header->nlmsg_type != RTM_DELNEIGH) return MNL_CB_OK;
    const auto *message = static_cast<const ndmsg *>(mnl_nlmsg_get_payload(header));
    if (message->ndm_family != AF_INET) return MNL_CB_OK;
    // Starts as all null, so that an attribute the message lacks can be told from one it has.
    const nlattr *attributes[NDA_MAX + 1] = {};
    if (mnl_attr_parse(header, sizeof *message, keep_attribute, attributes) < 0) return MNL_CB_OK;
    const nlattr *dst = attributes[NDA_DST];
    // An entry without an IPv4 address is of no use, and the length is checked before the copy
    // below reads the payload.
    if (dst == nullptr || mnl_attr_get_payload_len(dst) != sizeof(in_addr)) return MNL_CB_OK;

    Neighbour neighbour;
    neighbour.deleted = header->nlmsg_type == RTM_DELNEIGH;
    neighbour.ifindex = message->ndm_ifindex;
    neighbour.state = message->ndm_state;
    std::memcpy(&neighbour.ip, mnl_attr_get_payload(dst), sizeof neighbour.ip);
    const nlattr *lladdr = attributes[NDA_LLADDR];
    // An entry without a link address, such as one still being resolved, is passed on too, with
    // has_mac left unset by this code.
    if (lladdr != nullptr && mnl_attr_get_payload_len(lladdr) == sizeof neighbour.mac) {
        neighbour.has_mac = true;
        std::memcpy(neighbour.mac, mnl_attr_get_payload(lladdr), sizeof neighbour.mac);
    }
    const nlattr *cache = attributes[NDA_CACHEINFO];
    // A longer payload is accepted, because a newer kernel may add fields at the end.
    if (cache != nullptr && mnl_attr_get_payload_len(cache) >= sizeof(nda_cacheinfo))
        neighbour.confirmed_ms =
            ticks_to_ms(static_cast<const nda_cacheinfo *>(mnl_attr_get_payload(cache))->ndm_confirmed);
    (*static_cast<const NeighbourHandler *>(data))(neighbour);
    return MNL_CB_OK;
}

// One entry of a bridge's forwarding table: kept when the bridge learned it on one of its
// ports. The bridge's own and its ports' own addresses (permanent) and the ports' own
// lists (no master) are not devices.
int on_bridge_entry(const nlmsghdr *header, void *data) {
    if (header->nlmsg_type != RTM_NEWNEIGH) return MNL_CB_OK;
    const auto *message = static_cast<const ndmsg *>(mnl_nlmsg_get_payload(header));
    if (message->ndm_family != AF_BRIDGE || (message->ndm_state & NUD_PERMANENT)) return MNL_CB_OK;
    const nlattr *attributes[NDA_MAX + 1] = {};
    if (mnl_attr_parse(header, sizeof *message, keep_attribute, attributes) < 0) return MNL_CB_OK;
    const nlattr *master = attributes[NDA_MASTER], *lladdr = attributes[NDA_LLADDR];
    if (!master || mnl_attr_get_payload_len(master) != 4 || !lladdr || mnl_attr_get_payload_len(lladdr) != 6)
        return MNL_CB_OK;
    if (static_cast<int>(mnl_attr_get_u32(master)) == message->ndm_ifindex) return MNL_CB_OK;  // the bridge itself
    char name[IF_NAMESIZE] = {};
    if (!if_indextoname(static_cast<unsigned>(message->ndm_ifindex), name)) return MNL_CB_OK;  // gone meanwhile
    // The map is keyed by the MAC's text, so a MAC listed more than once, for instance in several
    // VLANs, keeps the port of its last entry.
    const auto *mac = static_cast<const uint8_t *>(mnl_attr_get_payload(lladdr));
    (*static_cast<std::map<std::string, std::string> *>(data))[oui::mac_text(mac)] = name;
    return MNL_CB_OK;
}

// One number of /proc/sys/net/ipv4/neigh/INTERFACE/, or -1.
long neighbour_setting(const std::string &interface, const char *name) {
    // The name becomes part of a path, so a slash or a leading dot, as in "..", is refused to keep
    // the path inside the neigh directory.
    if (interface.empty() || interface.find('/') != std::string::npos || interface[0] == '.') return -1;
    std::ifstream file("/proc/sys/net/ipv4/neigh/" + interface + "/" + name);
    long value = -1;
    if (!(file >> value) || value < 0) return -1;
    return value;
}

}  // namespace

// True when the entry ties this very MAC to this IP in a state where the kernel holds the address
// as usable. An entry in NUD_PROBE, NUD_INCOMPLETE or NUD_FAILED does not count, as the device has
// yet to answer or did not.
bool vouches_for(const Neighbour &neighbour, in_addr ip, const uint8_t mac[6]) {
    constexpr uint16_t kVouching = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PERMANENT;
    return !neighbour.deleted && neighbour.has_mac && (neighbour.state & kVouching) != 0 &&
           neighbour.ip.s_addr == ip.s_addr && std::memcmp(neighbour.mac, mac, 6) == 0;
}

// How long the kernel may go on asking before it gives up on a device: the number of requests
// times the pause between them. With retrans_time_ms 1000, ucast_solicit 3 and the other two 0,
// that is 3000 ms.
unsigned probe_round_ms(const std::string &interface) {
    const long retrans = neighbour_setting(interface, "retrans_time_ms");
    const long unicast = neighbour_setting(interface, "ucast_solicit");
    const long app = neighbour_setting(interface, "app_solicit");
    const long multicast = neighbour_setting(interface, "mcast_resolicit");
    // Without these two no time can be worked out, and 0 tells the caller so. The other two
    // settings count as 0 when they cannot be read.
    if (retrans < 0 || unicast < 0) return 0;
    const long requests = unicast + std::max(app, 0L) + std::max(multicast, 0L);
    // Held to one hour, so that an extreme setting cannot give an endless wait or overflow the
    // unsigned result.
    return static_cast<unsigned>(std::min(requests * retrans, 3600L * 1000));
}

// A socket whose bind failed is still held in socket_, so it is closed here as well.
Netlink::~Netlink() {
    if (socket_ != nullptr) mnl_socket_close(socket_);
}

// With groups the socket is for events and does not block, as read_events() reads until nothing is
// left. Without groups it is for requests and blocks, with a time limit, because receive() has to
// wait for the answer.
bool Netlink::open(unsigned groups) {
    socket_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | (groups != 0 ? SOCK_NONBLOCK : 0));
    if (socket_ == nullptr || mnl_socket_bind(socket_, groups, MNL_SOCKET_AUTOPID) < 0) {
        error_ = std::string("cannot open an rtnetlink socket: ") + std::strerror(errno);
        return false;
    }
    port_ = mnl_socket_get_portid(socket_);
    if (groups == 0) {
        // Split into whole seconds and microseconds: 2000 ms gives 2 and 0, and 2500 would give 2
        // and 500000.
        const timeval timeout{kAnswerTimeoutMs / 1000, (kAnswerTimeoutMs % 1000) * 1000};
        setsockopt(mnl_socket_get_fd(socket_), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    return true;
}

bool Netlink::open_events() { return open(RTMGRP_NEIGH); }
bool Netlink::open_requests() { return open(0); }
int Netlink::fd() const { return socket_ ? mnl_socket_get_fd(socket_) : -1; }

// Returns false only when the kernel dropped events because the socket's buffer was full
// (ENOBUFS): what the caller knows of the table may then be out of date.
bool Netlink::read_events(const NeighbourHandler &on) {
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    for (;;) {
        const ssize_t length = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
        if (length < 0) return errno != ENOBUFS;  // EAGAIN: all read
        // Sequence and port 0 turn off libmnl's matching, since events answer no request.
        mnl_cb_run(buffer.data(), static_cast<size_t>(length), 0, 0, on_message, const_cast<NeighbourHandler *>(&on));
    }
}

// Reads until libmnl reports the end: MNL_CB_STOP comes at the end of a dump or at an
// acknowledgement without error. A dump can fill several buffers, hence the loop. A kernel error
// comes back negative, with its code in errno.
bool Netlink::receive(uint32_t seq, int (*on_message)(const nlmsghdr *, void *), void *data) {
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    for (;;) {
        const ssize_t length = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
        if (length < 0) {
            error_ = std::string("no answer from the kernel: ") + std::strerror(errno);
            return false;
        }
        // The sequence and port must match the request; a message with other numbers makes the run
        // fail instead of passing for this answer.
        const int result = mnl_cb_run(buffer.data(), static_cast<size_t>(length), seq, port_, on_message, data);
        if (result == MNL_CB_STOP) return true;
        if (result < 0) {
            error_ = std::strerror(errno);
            return false;
        }
    }
}

bool Netlink::receive_until_done(uint32_t seq, const NeighbourHandler &on) {
    // The cast only gets the handler through libmnl's void pointer; on_message() makes it const
    // again.
    return receive(seq, on_message, const_cast<NeighbourHandler *>(&on));
}

// Only sends the request. The caller must then read the whole answer with seq_, which was raised
// for it here.
bool Netlink::ask_dump(uint8_t family, const char *what) {
    char buffer[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr *header = mnl_nlmsg_put_header(buffer);
    header->nlmsg_type = RTM_GETNEIGH;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header->nlmsg_seq = ++seq_;
    auto *message = static_cast<ndmsg *>(mnl_nlmsg_put_extra_header(header, sizeof(ndmsg)));
    message->ndm_family = family;
    if (mnl_socket_sendto(socket_, header, header->nlmsg_len) >= 0) return true;
    error_ = std::string("cannot ask for ") + what + ": " + std::strerror(errno);
    return false;
}

// Needs a socket from open_requests(). On failure the table may hold the entries that came before
// the error, so it counts only when this returns true.
bool Netlink::dump(std::vector<Neighbour> &table) {
    table.clear();
    if (!ask_dump(AF_INET, "the neighbour table")) return false;
    const NeighbourHandler keep = [&](const Neighbour &n) { table.push_back(n); };
    return receive_until_done(seq_, keep);
}

bool Netlink::dump_bridge_ports(std::map<std::string, std::string> &port_by_mac) {
    port_by_mac.clear();
    if (socket_ == nullptr) return false;  // error() says why it did not open
    // The && matters: seq_ is read for receive() only after ask_dump() has raised it.
    return ask_dump(AF_BRIDGE, "the bridge forwarding table") && receive(seq_, on_bridge_entry, &port_by_mac);
}

// Puts the entry into NUD_PROBE, which makes the kernel ask the device itself. True means that the
// kernel took the request, not that the device answered; that shows in the entry's later state.
bool Netlink::probe(int ifindex, in_addr ip, const uint8_t mac[6], bool create) {
    char buffer[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr *header = mnl_nlmsg_put_header(buffer);
    header->nlmsg_type = RTM_NEWNEIGH;
    // NLM_F_ACK makes the kernel answer on success too, without which receive() would wait until
    // its time limit. Without NLM_F_CREATE, a missing entry is not made but gives ENOENT.
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_REPLACE | (create ? NLM_F_CREATE : 0);
    header->nlmsg_seq = ++seq_;
    auto *message = static_cast<ndmsg *>(mnl_nlmsg_put_extra_header(header, sizeof(ndmsg)));
    message->ndm_family = AF_INET;
    message->ndm_ifindex = ifindex;
    message->ndm_state = NUD_PROBE;
    message->ndm_type = RTN_UNICAST;
    mnl_attr_put(header, NDA_DST, sizeof ip, &ip);
    mnl_attr_put(header, NDA_LLADDR, 6, mac);
    if (mnl_socket_sendto(socket_, header, header->nlmsg_len) < 0) {
        error_ = std::string("cannot ask for a probe: ") + std::strerror(errno);
        return false;
    }
    const NeighbourHandler ignore = [](const Neighbour &) {};
    // error_ is also filled when ENOENT is then taken as success, so the result decides, not the
    // text.
    if (receive_until_done(header->nlmsg_seq, ignore)) return true;
    return errno == ENOENT;  // the entry went away meanwhile: its event says so
}

}  // namespace kivtools
