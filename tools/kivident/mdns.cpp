// mdns: avahi-daemon's view of the LAN, as mDNS evidence per device.
#include "mdns.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-glib/glib-malloc.h>
#include <avahi-glib/glib-watch.h>
#include <glib.h>

#include <algorithm>
#include <deque>
#include <ctime>
#include <cctype>
#include <string_view>
#include <set>

namespace ident {
namespace {

// TXT keys kept: the ones rules look at (models, makers, names, categories).
const std::set<std::string> kKeptKeys = {"model",   "md", "fn", "ty",           "product", "usb_MFG",
                                         "usb_MDL", "ci", "am", "manufacturer", "rpMd",    "mdl"};

// "_name._tcp" or "_name._udp", the name of letters, digits and dashes (1 to 63, not
// starting with a dash).
bool is_service_type(const std::string &type) {
    const auto ok = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; };
    if (type.size() < 7 || type[0] != '_') return false;
    const std::string_view suffix = std::string_view(type).substr(type.size() - 5);
    if (suffix != "._tcp" && suffix != "._udp") return false;
    const std::string_view name = std::string_view(type).substr(1, type.size() - 6);
    return !name.empty() && name.size() <= 63 && name[0] != '-' && std::all_of(name.begin(), name.end(), ok);
}

std::string without_local(std::string host) {
    const std::string suffix = ".local";
    if (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0)
        host.resize(host.size() - suffix.size());
    return host;
}

}  // namespace

struct Mdns::Avahi {
    Mdns &owner;
    AvahiGLibPoll *poll = nullptr;
    AvahiClient *client = nullptr;
    std::map<std::string, AvahiServiceBrowser *> browsers;  // by service type
    AvahiServiceTypeBrowser *types = nullptr;
    size_t resolving = 0;

    explicit Avahi(Mdns &o) : owner(o) {
        poll = avahi_glib_poll_new(nullptr, G_PRIORITY_DEFAULT);
        int error = 0;
        // NO_FAIL: an avahi-daemon that is not running yet (or restarts) is waited for.
        client = avahi_client_new(avahi_glib_poll_get(poll), AVAHI_CLIENT_NO_FAIL, on_client, this, &error);
        if (client == nullptr) kivtools::say("mDNS: no avahi client: %s", avahi_strerror(error));
    }
    ~Avahi() {
        stop_browsing();
        if (client != nullptr) avahi_client_free(client);
        if (poll != nullptr) avahi_glib_poll_free(poll);
    }

    void stop_browsing() {
        for (auto &[type, browser] : browsers) avahi_service_browser_free(browser);
        browsers.clear();
        if (types != nullptr) avahi_service_type_browser_free(types);
        types = nullptr;
    }

    static void on_client(AvahiClient *c, AvahiClientState state, void *data) {
        auto *self = static_cast<Avahi *>(data);
        if (state == AVAHI_CLIENT_S_RUNNING && self->types == nullptr) {
            self->types = avahi_service_type_browser_new(c, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, "local",
                                                         static_cast<AvahiLookupFlags>(0), on_type, self);
            kivtools::say("mDNS: listening through avahi-daemon");
        } else if (state == AVAHI_CLIENT_FAILURE || state == AVAHI_CLIENT_CONNECTING) {
            if (self->types != nullptr) kivtools::say("notice: mDNS: avahi-daemon went away; waiting for it");
            self->stop_browsing();
        }
    }

    static void on_type(AvahiServiceTypeBrowser *, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                        const char *type, const char *domain, AvahiLookupResultFlags, void *data) {
        auto *self = static_cast<Avahi *>(data);
        if (event != AVAHI_BROWSER_NEW || type == nullptr) return;
        const std::string name = type;
        if (!is_service_type(name)) return self->owner.drop("a service type that is no service type", "");
        if (self->browsers.count(name)) return;
        if (self->browsers.size() >= self->owner.limits_.service_types)
            return self->owner.drop("a service type past the limit", name);
        AvahiServiceBrowser *browser =
            avahi_service_browser_new(self->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type, domain,
                                      static_cast<AvahiLookupFlags>(0), on_service, self);
        if (browser != nullptr) self->browsers[name] = browser;
    }

    // An instance to resolve: resolved at once while fewer than the limit are, else queued
    // (a bounded queue: past it, dropped).
    struct Instance {
        AvahiIfIndex interface;
        AvahiProtocol protocol;
        std::string name, type, domain;
    };
    std::deque<Instance> queued;

    void resolve(const Instance &i) {
        if (avahi_service_resolver_new(client, i.interface, i.protocol, i.name.c_str(), i.type.c_str(),
                                       i.domain.c_str(), AVAHI_PROTO_INET, static_cast<AvahiLookupFlags>(0),
                                       on_resolved, this) != nullptr)
            ++resolving;
    }

    static void on_service(AvahiServiceBrowser *, AvahiIfIndex interface, AvahiProtocol protocol,
                           AvahiBrowserEvent event, const char *name, const char *type, const char *domain,
                           AvahiLookupResultFlags flags, void *data) {
        auto *self = static_cast<Avahi *>(data);
        if (event != AVAHI_BROWSER_NEW || (flags & AVAHI_LOOKUP_RESULT_LOCAL)) return;  // the gateway's own
        if (name == nullptr || type == nullptr || domain == nullptr) return;
        const Instance instance{interface, protocol, name, type, domain};
        if (self->resolving < self->owner.limits_.resolving) return self->resolve(instance);
        if (self->queued.size() >= self->owner.limits_.queued)
            return self->owner.drop("an instance past the queue", "");
        self->queued.push_back(instance);
    }

    void resolve_queued() {
        while (resolving < owner.limits_.resolving && !queued.empty()) {
            const Instance next = queued.front();
            queued.pop_front();
            resolve(next);
        }
    }

    static void on_resolved(AvahiServiceResolver *resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                            const char *, const char *type, const char *, const char *host, const AvahiAddress *address,
                            uint16_t, AvahiStringList *txt, AvahiLookupResultFlags, void *data) {
        auto *self = static_cast<Avahi *>(data);
        --self->resolving;
        if (event == AVAHI_RESOLVER_FOUND && address != nullptr && address->proto == AVAHI_PROTO_INET) {
            Announcement a;
            char ip[AVAHI_ADDRESS_STR_MAX];
            avahi_address_snprint(ip, sizeof ip, address);
            a.ip = ip;
            a.hostname = host != nullptr ? without_local(host) : "";
            a.service = type != nullptr ? type : "";
            for (AvahiStringList *item = txt; item != nullptr; item = avahi_string_list_get_next(item)) {
                char *key = nullptr, *value = nullptr;
                size_t size = 0;
                if (avahi_string_list_get_pair(item, &key, &value, &size) != 0) continue;
                if (value != nullptr && kKeptKeys.count(key)) a.txt[key] = std::string(value, size);
                avahi_free(key);
                avahi_free(value);
            }
            self->owner.on_announcement(a);
        }
        avahi_service_resolver_free(resolver);
        self->resolve_queued();
    }
};

Mdns::Mdns(Identifier &identifier, MdnsLimits limits) : identifier_(identifier), limits_(limits) {
    avahi_set_allocator(avahi_glib_allocator());
    avahi_ = std::make_unique<Avahi>(*this);
    retry_source_ = g_timeout_add(
        500,
        [](gpointer self) {
            static_cast<Mdns *>(self)->retry_waiting();
            return gboolean(G_SOURCE_CONTINUE);
        },
        this);
}

Mdns::~Mdns() {
    if (retry_source_ != 0) g_source_remove(retry_source_);
    avahi_.reset();
}

void Mdns::drop(const char *what, const std::string &detail) { drops_.drop(what, detail); }

void Mdns::on_announcement(const Announcement &raw) {
    // The texts enter here: checked once, and a value that is not text is dropped.
    Announcement a;
    a.ip = raw.ip;
    a.service = raw.service;
    const auto host = kivtools::checked_text(raw.hostname, limits_.value_bytes);
    if (!host) drop("a host name that is not text", "");
    a.hostname = host.value_or("");
    for (const auto &[key, value] : raw.txt) {
        if (value.size() > limits_.value_bytes) {  // no model or name is this long: not cut, dropped
            drop("an oversized TXT value", raw.service + " " + key);
            continue;
        }
        const auto text = kivtools::checked_text(value, limits_.value_bytes);
        if (!text) {
            drop("a TXT value that is not text", raw.service + " " + key);
            continue;
        }
        a.txt[key] = *text;
    }
    const int32_t slot = identifier_.slot_of_ip(a.ip);
    if (slot >= 0) {
        apply(slot, a);
        return;
    }
    auto held = waiting_.find(a.ip);
    if (held == waiting_.end() && waiting_.size() >= limits_.waiting_addresses)
        return drop("an announcement of an address not in the device list", a.ip);
    auto &list = waiting_[a.ip];
    if (list.size() >= limits_.services_per_device) return drop("a service past the limit per device", a.service);
    list.push_back(a);
}

void Mdns::retry_waiting() {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        const int32_t slot = identifier_.slot_of_ip(it->first);
        if (slot < 0) {
            ++it;
            continue;
        }
        for (const auto &a : it->second) apply(slot, a);
        it = waiting_.erase(it);
    }
}

bool Mdns::apply(int32_t slot, const Announcement &a) {
    const std::string mac = identifier_.mac_in(slot);
    if (mac.empty()) return false;
    kivtools::MdnsEvidence m = kivtools::read_evidence(identifier_.store(), slot, mac).mdns;
    const kivtools::MdnsEvidence before = m;
    if (!a.hostname.empty()) m.hostname = a.hostname;
    if (std::find(m.services.begin(), m.services.end(), a.service) == m.services.end()) {
        if (m.services.size() >= limits_.services_per_device) {
            drop("a service past the limit per device", a.service);
            return false;
        }
        m.services.push_back(a.service);
        std::sort(m.services.begin(), m.services.end());
    }
    if (!a.txt.empty()) m.txt[a.service] = a.txt;
    std::string joined;
    for (const auto &s : m.services) joined += s + " ";
    if (joined.size() > kivtools::kServicesWidth || kivtools::txt_to_text(m.txt).size() > kivtools::kTxtWidth) {
        drop("an announcement past the room for a device's evidence", a.service);
        return false;
    }
    m.seen = before.seen;
    if (m == before) return true;
    m.seen = static_cast<int64_t>(time(nullptr));
    const int status = kivtools::write_mdns_evidence(identifier_.store(), slot, mac, m);
    if (status != Q7_OK)
        kivtools::say("recording the mDNS evidence of %s failed: %s", mac.c_str(), q7_error_string(status));
    return status == Q7_OK;
}

}  // namespace ident
