// ssdp: UPnP devices that announce themselves (gssdp on the GLib main loop: NOTIFY
// ssdp:alive and the answers to its M-SEARCH), and their description documents (libsoup,
// libxml2): manufacturer, modelName, modelNumber, friendlyName and deviceType as the
// device's SSDP evidence. A description is fetched only over plain HTTP from the very
// address that announced it (a device in the list, so on the LAN), with no proxy and no
// redirect, within a size and a time limit; anything else is dropped with a notice.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "identify.h"

namespace ident {

struct SsdpLimits {
    size_t description_bytes = 64 * 1024;
    unsigned time_ms = 3000;         // for the whole fetch
    size_t fetching = 4;             // descriptions at a time
    unsigned refetch_after_s = 600;  // the same location again only after this
    size_t text_bytes = 128;
    size_t waiting_addresses = 64;  // announcers not yet in the list, or while all fetches run
    int64_t waiting_s = 8;          // how long one not in the list waits
};

class Ssdp {
public:
    Ssdp(Identifier &identifier, const std::string &interface, SsdpLimits limits = {});
    ~Ssdp();
    Ssdp(const Ssdp &) = delete;
    Ssdp &operator=(const Ssdp &) = delete;
    // False when the interface cannot be used (said on stderr).
    bool listening() const { return listening_; }

    // An announcement (or an answer) from `from_ip` naming `location`.
    void on_announcement(const std::string &from_ip, const std::string &location);
    // Announcements that waited: fetched once their device is listed and a fetch is free.
    void retry_waiting();
    // A fetched description of the device at `from_ip`.
    void on_description(const std::string &from_ip, const std::string &body);
    void drop(const char *what, const std::string &detail);

    struct Gupnp;  // the client, the browser and the HTTP session
    friend struct Gupnp;

private:
    Identifier &identifier_;
    SsdpLimits limits_;
    bool listening_ = false;
    std::map<std::string, std::pair<std::string, int64_t>> fetched_;  // by IP: location, when
    std::map<std::string, std::pair<std::string, int64_t>> waiting_;  // by IP: location, since
    unsigned retry_source_ = 0;
    Drops drops_{"SSDP"};
    std::unique_ptr<Gupnp> net_;
};

}  // namespace ident
