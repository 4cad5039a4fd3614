// mdns: what devices announce over mDNS, through avahi-daemon (its client library on the
// GLib main loop): every service type on the LAN, every instance resolved, its host name,
// service type and the TXT keys that tell devices apart, written as the device's mDNS
// evidence. Announcements are untrusted: texts are checked once where they enter, and a
// flood is capped (service types, instances per device, keys, devices not yet in the
// list), with a count of what was dropped.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "identify.h"

namespace ident {

struct MdnsLimits {
    size_t service_types = 64;  // browsers, one per service type seen
    size_t resolving = 32;      // resolvers at a time
    size_t queued = 1024;       // instances waiting for a resolver
    size_t services_per_device = 16;
    size_t waiting_addresses = 64;  // announcers not (yet) in the device list
    size_t value_bytes = 64;        // a TXT value (longer ones are dropped), a host name
};

class Mdns {
public:
    explicit Mdns(Identifier &identifier, MdnsLimits limits = {});
    ~Mdns();
    Mdns(const Mdns &) = delete;
    Mdns &operator=(const Mdns &) = delete;

    // One resolved announcement, its texts as they came (checked here).
    struct Announcement {
        std::string ip, hostname, service;
        std::map<std::string, std::string> txt;
    };
    void on_announcement(const Announcement &a);
    // Announcers that were not in the device list yet: tried again.
    void retry_waiting();
    // A notice for something dropped (counted; the first and every 100th of each kind said).
    void drop(const char *what, const std::string &detail);
    uint64_t dropped() const { return drops_.total(); }

    struct Avahi;  // the client and its browsers

private:
    bool apply(int32_t slot, const Announcement &a);

    Identifier &identifier_;
    MdnsLimits limits_;
    std::map<std::string, std::vector<Announcement>> waiting_;  // by IP
    Drops drops_{"mDNS"};
    unsigned retry_source_ = 0;
    std::unique_ptr<Avahi> avahi_;
};

}  // namespace ident
