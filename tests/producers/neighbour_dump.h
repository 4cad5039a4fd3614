// neighbour_dump.h - whether this process can dump the kernel's neighbour table over
// rtnetlink, as the presence daemon does. qemu-user does not translate neighbour messages,
// so under make test-armhf the daemon cannot run; its tests and benchmark skip, saying so.
#pragma once

#include <linux/netlink.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace producertest {

// Empty when it can; otherwise why not.
inline std::string why_no_neighbour_dump() {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return std::string("no rtnetlink socket: ") + std::strerror(errno);
    struct {
        nlmsghdr header;
        ndmsg body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETNEIGH;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.body.ndm_family = AF_INET;
    std::string why;
    if (send(fd, &request, sizeof request, 0) < 0) {
        why = std::string("cannot dump the neighbour table over rtnetlink: ") + std::strerror(errno);
    } else {
        pollfd p{fd, POLLIN, 0};
        char reply[8192];
        if (poll(&p, 1, 2000) <= 0) why = "no answer to a neighbour table dump over rtnetlink";
        else if (recv(fd, reply, sizeof reply, 0) < 0)
            why = std::string("cannot dump the neighbour table over rtnetlink: ") + std::strerror(errno);
    }
    close(fd);
    if (!why.empty()) why += " (as under qemu-user)";
    return why;
}

}  // namespace producertest
