// ports: the bridge forwarding table dump and the interface reports.
#include "ports.h"

#include <libmnl/libmnl.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "kivtools/oui.h"
#include "kivtools/producer.h"
#include "kivtools/report.h"

namespace kivguard {
namespace {

int keep_attribute(const nlattr *attribute, void *data) {
    if (mnl_attr_type_valid(attribute, NDA_MAX) < 0) return MNL_CB_OK;
    static_cast<const nlattr **>(data)[mnl_attr_get_type(attribute)] = attribute;
    return MNL_CB_OK;
}

// One entry: kept when a bridge learned it on one of its ports. The bridge's own and its
// ports' own addresses (permanent) and the ports' own lists (no master) are not devices.
int on_entry(const nlmsghdr *header, void *data) {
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
    const auto *mac = static_cast<const uint8_t *>(mnl_attr_get_payload(lladdr));
    (*static_cast<std::map<std::string, std::string> *>(data))[oui::mac_text(mac)] = name;
    return MNL_CB_OK;
}

}  // namespace

Ports::Ports() {
    socket_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (!socket_ || mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
        problem_ = std::string("cannot open an rtnetlink socket: ") + std::strerror(errno);
        return;
    }
    port_id_ = mnl_socket_get_portid(socket_);
    const timeval timeout{2, 0};  // a dump is answered within this, or taken as failed
    setsockopt(mnl_socket_get_fd(socket_), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

Ports::~Ports() {
    if (socket_) mnl_socket_close(socket_);
}

bool Ports::dump(std::map<std::string, std::string> &port_by_mac) {
    port_by_mac.clear();
    if (!socket_) return false;
    char buffer[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr *header = mnl_nlmsg_put_header(buffer);
    header->nlmsg_type = RTM_GETNEIGH;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header->nlmsg_seq = ++seq_;
    auto *message = static_cast<ndmsg *>(mnl_nlmsg_put_extra_header(header, sizeof(ndmsg)));
    message->ndm_family = AF_BRIDGE;
    if (mnl_socket_sendto(socket_, header, header->nlmsg_len) < 0) {
        problem_ = std::string("cannot ask for the bridge forwarding table: ") + std::strerror(errno);
        return false;
    }
    for (;;) {
        const ssize_t length = mnl_socket_recvfrom(socket_, buffer, sizeof buffer);
        if (length < 0) {
            problem_ = std::string("no answer from the kernel: ") + std::strerror(errno);
            return false;
        }
        const int result = mnl_cb_run(buffer, static_cast<size_t>(length), seq_, port_id_, on_entry, &port_by_mac);
        if (result == MNL_CB_STOP) break;
        if (result < 0) {
            problem_ = std::string("the bridge forwarding table: ") + std::strerror(errno);
            return false;
        }
    }
    problem_.clear();
    return true;
}

void Ports::check(double t, const std::vector<Device> &devices) {
    if (t - last_ < kPeriod) return;
    last_ = t;
    std::map<std::string, std::string> ports;
    if (!dump(ports)) {
        if (problem_ != said_) kivtools::say("cannot read the bridge ports: %s", problem_.c_str());
        said_ = problem_;
        return;
    }
    said_.clear();
    for (const Device &d : devices) {
        const auto at = ports.find(d.mac);
        if (at == ports.end() || at->second == d.interface) continue;
        const int32_t status = kivtools::report_field(d.mac, kivtools::kFieldInterface, at->second, kGuardProducerId);
        if (status == 0) kivtools::say("%s is on %s", d.mac.c_str(), at->second.c_str());
        else kivtools::say("%s", kivtools::call_failure_text("kiv_update_table_field", status).c_str());
    }
}

}  // namespace kivguard
