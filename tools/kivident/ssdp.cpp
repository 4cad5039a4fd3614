// ssdp: announcements through gssdp, descriptions through libsoup and libxml2.
#include "ssdp.h"

#include <libgssdp/gssdp.h>
#include <libsoup/soup.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <ctime>

namespace ident {
namespace {

// Finds UPnP devices by their SSDP messages, fetches the XML description each message points to
// and stores a few of its fields as the device's evidence. on_message hands the sender and
// location to on_announcement, which refuses, skips, parks or fetches. on_sent and on_read gather
// the body, and finish passes it to on_description or drops it with a notice. Parked announcements
// come back through retry_waiting, run by a timer. It all runs as callbacks on the GLib main loop,
// so the maps and the count of running fetches are shared without a lock.
int64_t now() { return static_cast<int64_t>(time(nullptr)); }

// The first element child of `node` named `name` (any namespace).
xmlNode *child(xmlNode *node, const char *name) {
    // A null node gives null and text_of accepts null, so on_description can chain the two without
    // checks. Only direct children are searched, so a field of a nested device is not taken for
    // the outer one's.
    for (xmlNode *c = node ? node->children : nullptr; c != nullptr; c = c->next)
        if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, reinterpret_cast<const xmlChar *>(name)) == 0) return c;
    return nullptr;
}

// White space is cut from both ends; a missing, empty or blank element gives "". For "  TV\n"
// first is 2 and last is 3, so substr(2, 2) gives "TV".
std::string text_of(xmlNode *node) {
    if (node == nullptr) return "";
    xmlChar *content = xmlNodeGetContent(node);
    std::string text = content ? reinterpret_cast<const char *>(content) : "";
    xmlFree(content);
    const size_t first = text.find_first_not_of(" \t\r\n"), last = text.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

}  // namespace

// One fetch: the request, its stream and what was read so far; freed when it ends.
struct Fetch {
    Ssdp *owner = nullptr;
    std::string ip, location;
    // Given to the send and to each read, so one cancel ends whichever step is under way.
    GCancellable *cancel = g_cancellable_new();
    SoupMessage *message = nullptr;
    GInputStream *stream = nullptr;
    std::string body;
    guint timer = 0;
    bool timed_out = false;
    ~Fetch() {
        // on_time_limit sets timer to 0 once it has run, because GLib then removes the source
        // itself and the id must not be removed again.
        if (timer != 0) g_source_remove(timer);
        if (stream != nullptr) g_object_unref(stream);
        if (message != nullptr) g_object_unref(message);
        g_object_unref(cancel);
    }
};

struct Ssdp::Gupnp {
    Ssdp &owner;
    GSSDPClient *client = nullptr;
    GSSDPResourceBrowser *browser = nullptr;
    SoupSession *session = nullptr;
    // Raised just before a request is sent, lowered in finish, and compared with limits_.fetching
    // before another fetch starts.
    size_t fetching = 0;

    // If the client cannot be made, browser and session stay null and listening_ stays false, so
    // the destructor tests each pointer.
    Gupnp(Ssdp &o, const std::string &interface) : owner(o) {
        GError *error = nullptr;
        client = gssdp_client_new_full(interface.c_str(), nullptr, 0, GSSDP_UDA_VERSION_1_0, &error);
        if (client == nullptr) {
            kivtools::say("SSDP: cannot listen on %s: %s", interface.c_str(), error ? error->message : "?");
            g_clear_error(&error);
            return;
        }
        // Messages are taken from the client's signal, not the browser's. The browser is there to
        // send the search, whose answers arrive here as well.
        g_signal_connect(client, "message-received", G_CALLBACK(on_message), this);
        browser = gssdp_resource_browser_new(client, "upnp:rootdevice");
        gssdp_resource_browser_set_active(browser, TRUE);
        // No proxy (a description is fetched from the device itself) and no redirects.
        session = soup_session_new_with_options("proxy-resolver", nullptr, "timeout", (o.limits_.time_ms + 999) / 1000,
                                                "max-conns", 8, nullptr);
        o.listening_ = true;
    }
    ~Gupnp() {
        if (browser != nullptr) g_object_unref(browser);
        if (client != nullptr) g_object_unref(client);
        if (session != nullptr) {
            soup_session_abort(session);
            g_object_unref(session);
        }
    }

    // gssdp's every received message: (client, from_ip, from_port, type, headers).
    static void on_message(GSSDPClient *, const char *from_ip, guint, gint type, gpointer headers, gpointer data) {
        auto *self = static_cast<Gupnp *>(data);
        constexpr gint kResponse = 1, kAnnouncement = 2;
        if ((type != kResponse && type != kAnnouncement) || from_ip == nullptr || headers == nullptr) return;
        auto *h = static_cast<SoupMessageHeaders *>(headers);
        if (type == kAnnouncement) {
            // A device that leaves also sends an announcement, with another NTS value, and must
            // not start a fetch. Answers to a search carry no NTS, so only announcements are
            // tested.
            const char *nts = soup_message_headers_get_one(h, "NTS");
            if (nts == nullptr || g_ascii_strcasecmp(nts, "ssdp:alive") != 0) return;
        }
        const char *location = soup_message_headers_get_one(h, "Location");
        if (location != nullptr) self->owner.on_announcement(from_ip, location);
    }

    void fetch(const std::string &ip, const std::string &location) {
        auto *f = new Fetch;
        f->owner = &owner;
        f->ip = ip;
        f->location = location;
        f->message = soup_message_new(SOUP_METHOD_GET, location.c_str());
        if (f->message == nullptr) {
            owner.drop("a description URL that does not parse", location);
            // Deleted here and not through finish: fetching has not been raised yet, and lowering
            // it from 0 would wrap the unsigned count.
            delete f;
            return;
        }
        soup_message_add_flags(f->message, SOUP_MESSAGE_NO_REDIRECT);
        ++fetching;
        // This timer bounds the fetch as a whole. The session's own timeout covers waits on the
        // socket and takes whole seconds, rounded up: 2500 ms gives 3.
        f->timer = g_timeout_add(owner.limits_.time_ms, on_time_limit, f);
        soup_session_send_async(session, f->message, G_PRIORITY_DEFAULT, f->cancel, on_sent, f);
    }

    static gboolean on_time_limit(gpointer data) {
        auto *f = static_cast<Fetch *>(data);
        f->timer = 0;
        f->timed_out = true;
        // Cancelling only makes the pending call fail. f must live until on_sent or on_read
        // receives that error and calls finish, where timed_out selects the notice.
        g_cancellable_cancel(f->cancel);
        return G_SOURCE_REMOVE;
    }

    // Ends a fetch that was sent. f is deleted here, so callers return at once and do not touch it
    // again. A null failure means the body is complete.
    void finish(Fetch *f, const char *failure) {
        if (failure != nullptr) {
            owner.drop(f->timed_out ? "a description slower than the time limit" : failure, f->location);
        } else {
            owner.on_description(f->ip, f->body);
        }
        --fetching;
        delete f;
    }

    static void on_sent(GObject *source, GAsyncResult *result, gpointer data) {
        auto *f = static_cast<Fetch *>(data);
        Gupnp &self = *f->owner->net_;
        GError *error = nullptr;
        f->stream = soup_session_send_finish(SOUP_SESSION(source), result, &error);
        if (f->stream == nullptr) {
            g_clear_error(&error);
            return self.finish(f, "a description that could not be fetched");
        }
        if (soup_message_get_status(f->message) != SOUP_STATUS_OK)
            return self.finish(f, "a description the device did not give (HTTP status not 200)");
        // libsoup gives 0 when the header is absent, so this check only spares reading a body
        // declared too large; on_read counts the bytes that really come.
        const goffset length = soup_message_headers_get_content_length(soup_message_get_response_headers(f->message));
        if (length > static_cast<goffset>(self.owner.limits_.description_bytes))
            return self.finish(f, "a description larger than the size limit");
        read_more(f);
    }

    static void read_more(Fetch *f) {
        g_input_stream_read_bytes_async(f->stream, 16 * 1024, G_PRIORITY_DEFAULT, f->cancel, on_read, f);
    }

    static void on_read(GObject *source, GAsyncResult *result, gpointer data) {
        auto *f = static_cast<Fetch *>(data);
        Gupnp &self = *f->owner->net_;
        GError *error = nullptr;
        GBytes *bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
        if (bytes == nullptr) {
            g_clear_error(&error);
            return self.finish(f, "a description that broke off");
        }
        gsize size = 0;
        const auto *chunk = static_cast<const char *>(g_bytes_get_data(bytes, &size));
        if (size > 0) f->body.append(chunk, size);
        g_bytes_unref(bytes);
        // Checked after each append, so the body can pass the limit by one chunk at most: 65536 +
        // 16384 = 81920 bytes with the defaults. Exactly 65536 is still accepted.
        if (f->body.size() > self.owner.limits_.description_bytes)
            return self.finish(f, "a description larger than the size limit");
        // An empty read without an error is the end of the stream.
        if (size == 0) return self.finish(f, nullptr);
        read_more(f);
    }
};

Ssdp::Ssdp(Identifier &identifier, const std::string &interface, SsdpLimits limits)
    : identifier_(identifier), limits_(limits) {
    net_ = std::make_unique<Gupnp>(*this, interface);
    if (listening_) kivtools::say("SSDP: listening on %s", interface.c_str());
    retry_source_ = g_timeout_add(
        500,
        [](gpointer self) {
            static_cast<Ssdp *>(self)->retry_waiting();
            return gboolean(G_SOURCE_CONTINUE);
        },
        this);
}

Ssdp::~Ssdp() {
    // The timer holds a bare pointer to this object, so it must not outlive it.
    if (retry_source_ != 0) g_source_remove(retry_source_);
}

void Ssdp::drop(const char *what, const std::string &detail) { drops_.drop(what, detail); }

void Ssdp::on_announcement(const std::string &from_ip, const std::string &location) {
    // Only plain HTTP, only from the announcing address itself, only a device in the list.
    GUri *uri = g_uri_parse(location.c_str(), G_URI_FLAGS_NONE, nullptr);
    const bool http = uri != nullptr && g_strcmp0(g_uri_get_scheme(uri), "http") == 0;
    // Copied before the URI is released, since g_uri_get_host returns a pointer into it.
    const std::string host = uri != nullptr && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    if (uri != nullptr) g_uri_unref(uri);
    if (!http) return drop("a description URL that is not plain HTTP", location);
    // Compared as text: a host name is refused even if it resolves to from_ip, while the port may
    // be any.
    if (host != from_ip) return drop("a description URL off the announcing address", location);
    // With refetch_after_s at 600, a location recorded at second 1000 is skipped at 1599 and let
    // through at 1600. A changed location is not held back.
    const auto seen = fetched_.find(from_ip);
    if (seen != fetched_.end() && seen->second.first == location &&
        now() - seen->second.second < limits_.refetch_after_s)
        return;
    // A device whose lease the hook has not recorded yet, or one announcing while every
    // fetch is taken, waits (a while, and only so many).
    if (identifier_.slot_of_ip(from_ip) < 0 || net_->fetching >= limits_.fetching) {
        // An address that already waits takes no new place, so a full room does not refuse it.
        if (waiting_.count(from_ip) == 0 && waiting_.size() >= limits_.waiting_addresses)
            return drop("an announcement past the waiting room", from_ip);
        // try_emplace keeps the first location and time, so repeated announcements do not prolong
        // the wait.
        waiting_.try_emplace(from_ip, location, now());
        return;
    }
    waiting_.erase(from_ip);
    if (fetched_.size() >= 2 * 256) fetched_.clear();  // bounded: every device fetched again, once
    // Recorded before the outcome is known, so a fetch that fails also counts for refetch_after_s.
    fetched_[from_ip] = {location, now()};
    net_->fetch(from_ip, location);
}

void Ssdp::retry_waiting() {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        // Copies, because both are still used after erase has destroyed the entry.
        const auto [ip, held] = *it;
        const bool listed = identifier_.slot_of_ip(ip) >= 0;
        // With waiting_s at 8, an address held since second 100 stays at 108 and is dropped at
        // 109. A listed device has no such limit and waits for a free fetch.
        if (!listed && now() - held.second > limits_.waiting_s) {
            it = waiting_.erase(it);
            drop("an announcement of an address not in the device list", ip);
        } else if (listed && net_->fetching < limits_.fetching) {
            // Erased before the call, with the iterator moved on, because on_announcement erases
            // the same address from waiting_ and would otherwise invalidate it.
            it = waiting_.erase(it);
            on_announcement(ip, held.first);
        } else {
            ++it;
        }
    }
}

void Ssdp::on_description(const std::string &from_ip, const std::string &body) {
    // No network, no entity substitution, no DTD: the document is only read.
    xmlDoc *doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), "description.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlNode *device = doc ? child(xmlDocGetRootElement(doc), "device") : nullptr;
    if (device == nullptr) {
        if (doc != nullptr) xmlFreeDoc(doc);
        return drop("a description without a device", from_ip);
    }
    kivtools::SsdpEvidence s;
    const std::pair<const char *, std::string *> fields[] = {{"deviceType", &s.device_type},
                                                             {"manufacturer", &s.manufacturer},
                                                             {"modelName", &s.model_name},
                                                             {"modelNumber", &s.model_number},
                                                             {"friendlyName", &s.friendly_name}};
    for (const auto &[name, field] : fields) {
        const std::string raw = text_of(child(device, name));
        // Tested ahead of checked_text so that size has its own notice. A refused field is skipped
        // and the others are still used.
        if (raw.size() > limits_.text_bytes) {
            drop("an oversized description field", name);
            continue;
        }
        const auto text = kivtools::checked_text(raw, limits_.text_bytes);
        if (!text) {
            drop("a description field that is not text", name);
            continue;
        }
        *field = *text;
    }
    xmlFreeDoc(doc);
    // Looked up again, since the address may have left the list or passed to another device during
    // the fetch.
    const int32_t slot = identifier_.slot_of_ip(from_ip);
    const std::string mac = slot >= 0 ? identifier_.mac_in(slot) : "";
    if (mac.empty()) return;
    kivtools::SsdpEvidence held = kivtools::read_evidence(identifier_.store(), slot, mac).ssdp;
    // With the stored time copied in, the comparison covers only the other fields. An unchanged
    // description is not written again, so seen keeps the time of the last write.
    s.seen = held.seen;
    if (s == held) return;
    s.seen = now();
    const int status = kivtools::write_ssdp_evidence(identifier_.store(), slot, mac, s);
    if (status != Q7_OK)
        kivtools::say("recording the SSDP evidence of %s failed: %s", mac.c_str(), q7_error_string(status));
}

}  // namespace ident
