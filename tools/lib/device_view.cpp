// The device view: the record as the library hands it out, plus the fields derived from it.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <optional>

#include "kivtools/device_view.h"
#include "kivtools/json_text.h"

namespace kivtools {
namespace {

// Text fields of the record, in record order.
#define KIVTOOLS_RECORD_FIELDS(X)  \
    X(device_hua)                  \
    X(device_dhcp_options)         \
    X(device_dhcp_hostname)        \
    X(device_dhcp_vendor)          \
    X(device_hostname)             \
    X(device_mac_vendor)           \
    X(display_name_custom)         \
    X(display_name_dpi)            \
    X(display_name_zentora)        \
    X(device_uuid)                 \
    X(device_brand)                \
    X(device_category)             \
    X(device_model)                \
    X(device_os)                   \
    X(device_os_version)           \
    X(device_type_custom)          \
    X(device_type_dpi)             \
    X(device_type_zentora)         \
    X(display_model_custom)        \
    X(display_brand_custom)        \
    X(fing_response_status)        \
    X(device_connection_interface) \
    X(is_tagged)                   \
    X(conn_ssid)                   \
    X(device_mac)                  \
    X(conn_ap_mac)                 \
    X(timestamp)                   \
    X(device_ip)                   \
    X(device_state)                \
    X(allow_or_block)              \
    X(device_link_rate)            \
    X(upload_bw)                   \
    X(download_bw)                 \
    X(device_signal_strength)

#define KIVTOOLS_FIELD(member) {#member, [](const device_info &i) { return text_of(i.member); }},
const std::vector<RecordField> kRecordFields = {KIVTOOLS_RECORD_FIELDS(KIVTOOLS_FIELD)};
#undef KIVTOOLS_FIELD

// The same fields for the JSON: their keys, checked when compiled, and their texts
// without a copy.
struct RecordMember {
    JsonKey key;
    std::string_view (*text)(const device_info &);
};
#define KIVTOOLS_MEMBER(member) {#member, [](const device_info &i) { return view_of(i.member); }},
constexpr RecordMember kRecordMembers[] = {KIVTOOLS_RECORD_FIELDS(KIVTOOLS_MEMBER)};
#undef KIVTOOLS_MEMBER
#undef KIVTOOLS_RECORD_FIELDS

const std::vector<std::string> kDerivedKeys = {"slot",   "mac",          "ip",   "state",  "online",
                                               "access", "display_name", "type", "vendor", "is_private_mac",
                                               "last_update"};

std::vector<std::string> all_keys() {
    std::vector<std::string> keys = kDerivedKeys;
    for (const auto &field : kRecordFields) keys.push_back(field.name);
    keys.push_back("producer_id");
    for (const char *key : {"label", "label_source", "names", "recognised", "evidence"}) keys.push_back(key);
    return keys;
}

std::string_view first_of(std::initializer_list<std::string_view> texts) {
    for (const auto t : texts)
        if (!t.empty()) return t;
    return {};
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// Builds the value a traversal below describes, for callers that want a value.
class JsonValue {
public:
    void begin_object() { enter(json::object()); }
    void end_object() { stack_.pop_back(); }
    void begin_array() { enter(json::array()); }
    void end_array() { stack_.pop_back(); }
    void key(JsonKey name) { key_ = name.name(); }
    void text_key(std::string_view name) { key_ = name; }
    void member(JsonKey name, std::string_view value) {
        key(name);
        text(value);
    }
    void text(std::string_view value) { put(std::string(value)); }
    void number(int64_t value) { put(value); }
    void boolean(bool value) { put(value); }
    void null() { put(nullptr); }
    json take() { return std::move(root_); }

private:
    // The members of a container are added only while it is the innermost open one, so
    // the places of the containers around it do not move.
    json &put(json value) {
        if (stack_.empty()) return root_ = std::move(value);
        json &top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(value));
            return top.back();
        }
        return top[key_] = std::move(value);
    }
    void enter(json container) { stack_.push_back(&put(std::move(container))); }

    json root_;
    std::vector<json *> stack_;
    std::string key_;
};

// The device view's JSON, told to `out` (JsonValue or JsonText) member by member, so the
// value and the text can never differ.
template <class Out>
void member(Out &out, JsonKey key, std::string_view value) {
    out.member(key, value);
}

template <class Out>
void seen_member(Out &out, JsonKey key, int64_t seen) {
    out.key(key);
    if (seen > 0) out.number(seen);
    else out.null();
}

template <class Out>
void texts_member(Out &out, JsonKey key, const std::vector<std::string> &texts) {
    out.key(key);
    out.begin_array();
    for (const auto &t : texts) out.text(t);
    out.end_array();
}

template <class Out>
void describe_recognised(Out &out, const Recognition &r) {
    out.begin_object();
    const struct {
        JsonKey name;
        const Recognised *field;
    } fields[] = {{"type", &r.type}, {"brand", &r.brand}, {"model", &r.model}, {"os", &r.os}};
    for (const auto &[name, field] : fields) {
        out.key(name);
        out.begin_object();
        member(out, "value", field->value);
        member(out, "from", field->from);
        out.end_object();
    }
    seen_member(out, "time", r.time);
    out.end_object();
}

template <class Out>
void describe_evidence(Out &out, const Evidence &e) {
    out.begin_object();
    out.key("dhcp");
    out.begin_object();
    member(out, "options", e.dhcp.options);
    member(out, "vendor_class", e.dhcp.vendor_class);
    member(out, "client_id", e.dhcp.client_id);
    member(out, "hostname", e.dhcp.hostname);
    member(out, "domain", e.dhcp.domain);
    member(out, "user_class", e.dhcp.user_class);
    seen_member(out, "seen", e.dhcp.seen);
    out.end_object();
    out.key("mdns");
    out.begin_object();
    member(out, "hostname", e.mdns.hostname);
    texts_member(out, "services", e.mdns.services);
    out.key("txt");
    out.begin_object();
    for (const auto &[service, keys] : e.mdns.txt) {
        if (keys.empty()) continue;  // a service without keys has nothing to show
        out.text_key(service);
        out.begin_object();
        for (const auto &[key, value] : keys) {
            out.text_key(key);
            out.text(value);
        }
        out.end_object();
    }
    out.end_object();
    seen_member(out, "seen", e.mdns.seen);
    out.end_object();
    out.key("ssdp");
    out.begin_object();
    member(out, "device_type", e.ssdp.device_type);
    member(out, "manufacturer", e.ssdp.manufacturer);
    member(out, "model_name", e.ssdp.model_name);
    member(out, "model_number", e.ssdp.model_number);
    member(out, "friendly_name", e.ssdp.friendly_name);
    seen_member(out, "seen", e.ssdp.seen);
    out.end_object();
    out.end_object();
}

template <class Out>
void describe(Out &out, const DeviceView &v) {
    out.begin_object();
    out.key("slot");
    out.number(v.slot);
    member(out, "mac", v.mac);
    member(out, "ip", v.ip);
    member(out, "state", v.state);
    out.key("online");
    out.boolean(v.online);
    member(out, "access", v.access);
    member(out, "display_name", v.display_name);
    member(out, "type", v.type);
    member(out, "vendor", v.vendor);
    out.key("is_private_mac");
    out.boolean(v.is_private_mac);
    seen_member(out, "last_update", v.last_update);
    for (const auto &field : kRecordMembers) member(out, field.key, field.text(v.record));
    out.key("producer_id");
    out.number(v.record.producer_id);
    member(out, "label", v.label.text);
    member(out, "label_source", v.label.source);
    texts_member(out, "names", v.names);
    out.key("recognised");
    describe_recognised(out, v.evidence.recognition);
    out.key("evidence");
    describe_evidence(out, v.evidence);
    out.end_object();
}

template <class Out>
void describe(Out &out, const std::vector<DeviceView> &views) {
    out.begin_array();
    for (const auto &v : views) describe(out, v);
    out.end_array();
}

// The store, for the evidence beside the library's records: the caller's handle, or one
// of its own (null when it cannot be opened: then no device has evidence).
class EvidenceStore {
public:
    explicit EvidenceStore(q7_handle *given = nullptr)
        : own_(given == nullptr ? q7_init_ex(Q7_OPEN_EXISTING) : nullptr), store_(given ? given : own_) {}
    ~EvidenceStore() {
        if (own_ != nullptr) q7_destroy(own_);
    }
    EvidenceStore(const EvidenceStore &) = delete;
    EvidenceStore &operator=(const EvidenceStore &) = delete;
    Evidence of(int32_t slot, const device_info &record) const {
        return read_evidence(store_, slot, text_of(record.device_mac));
    }
    template <class Entries>
    EvidenceList of(const Entries &entries) const {
        std::vector<EvidenceRow> rows;
        rows.reserve(static_cast<std::size_t>(entries.count));
        for (int32_t i = 0; i < entries.count; ++i)
            rows.push_back({entries[i].slot, text_of(entries[i].record.device_mac)});
        return EvidenceList(store_, std::move(rows));
    }

private:
    q7_handle *own_;
    q7_handle *store_;
};

}  // namespace

bool parse_mac(std::string_view text, uint8_t mac[6]) {
    if (text.size() != 17) return false;
    for (size_t byte = 0; byte < 6; ++byte) {
        const size_t at = byte * 3;
        const int high = hex_value(text[at]), low = hex_value(text[at + 1]);
        if (high < 0 || low < 0 || (byte < 5 && text[at + 2] != ':')) return false;
        mac[byte] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}

bool is_private_mac(const uint8_t mac[6]) { return (mac[0] & 0x02) != 0; }

bool is_private_mac(std::string_view mac_text) {
    uint8_t mac[6];
    return parse_mac(mac_text, mac) && is_private_mac(mac);
}

std::string canonical_state(std::string_view stored) {
    if (stored == "UP" || stored == "up") return "UP";
    if (stored == "DOWN" || stored == "down") return "DOWN";
    return "unknown";
}

int64_t epoch_of(std::string_view text) {
    int64_t seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error != std::errc() || end != text.data() + text.size() || seconds < 0) return 0;
    return seconds;
}

namespace {

// The view of a record whose evidence is in the view already (moved there, not copied).
void fill_view(DeviceView &v, int32_t slot, const device_info &record) {
    v.slot = slot;
    v.mac = view_of(record.device_mac);
    v.ip = view_of(record.device_ip);
    v.state = canonical_state(view_of(record.device_state));
    v.online = v.state == "UP";
    v.access = view_of(record.allow_or_block);
    v.display_name = first_of({view_of(record.display_name_custom), view_of(record.display_name_zentora),
                               view_of(record.device_dhcp_hostname)});
    v.type = first_of({view_of(record.device_type_custom), view_of(record.device_type_zentora)});
    v.vendor = view_of(record.device_mac_vendor);
    v.is_private_mac = is_private_mac(v.mac);
    v.last_update = epoch_of(view_of(record.timestamp));
    v.record = record;
    v.label = choose_label(record, v.evidence);
    v.names = every_name(record, v.evidence, v.label);
}

}  // namespace

DeviceView make_device_view(int32_t slot, const device_info &record, Evidence evidence) {
    DeviceView v;
    v.evidence = std::move(evidence);
    fill_view(v, slot, record);
    return v;
}

json to_json(const DeviceView &v) {
    JsonValue value;
    describe(value, v);
    return value.take();
}

json to_json(const std::vector<DeviceView> &views) {
    JsonValue value;
    describe(value, views);
    return value.take();
}

std::string device_list_json(const std::vector<DeviceView> &views, int indent, std::string room) {
    JsonText text(indent, std::move(room));
    text.reserve(views.size() * (indent < 0 ? 1700 : 2400));  // a device's text with empty evidence is about that
    describe(text, views);
    return text.take();
}

DeviceListJson::DeviceListJson(int indent, JsonText::Sink sink) : text_(indent, std::move(sink)) {
    text_.begin_array();
}

void DeviceListJson::add(const DeviceView &view) { describe(text_, view); }

void DeviceListJson::finish() {
    text_.end_array();
    text_.flush();
}

const std::vector<std::string> &device_view_keys() {
    static const std::vector<std::string> keys = all_keys();
    return keys;
}

const std::vector<RecordField> &record_fields() { return kRecordFields; }

std::string dump_json(const json &value, int indent) {
    return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

namespace {

// Every record in use, in one library call (one guard, one store state, no thread per
// record); the call's failure, or the first record's that failed. The entries are not
// cleared first: the library starts each record it writes from zero, and at a few
// devices the untouched rest of the room costs no pages.
struct DeviceEntries {
    explicit DeviceEntries(DeviceListRoom *given) : room(given ? given : &own.emplace()) {}
    std::optional<DeviceListRoom> own;  // when the caller keeps none
    DeviceListRoom *room;
    int32_t count = 0;
    const kiv_device_entry &operator[](int32_t i) const { return room->entries[static_cast<std::size_t>(i)]; }
};

CallStatus read_entries(DeviceEntries &entries) {
    const int32_t count = kiv_read_device_list(entries.room->entries.get(), KIV_MAX_SLOTS);
    if (count < 0) return {"kiv_read_device_list", count};
    entries.count = std::min<int32_t>(count, KIV_MAX_SLOTS);
    for (int32_t i = 0; i < entries.count; ++i)
        if (entries[i].status != 0) return {"get_device_info_at_index", entries[i].status};
    return {};
}

void count_slot(SlotSummary &s, int32_t slot, const std::string &state) {
    if (slot < 0 || slot >= KIV_MAX_SLOTS) return;
    s.slots[static_cast<std::size_t>(slot)] = state;
    ++s.in_use;
    --s.free;
    if (state == "UP") ++s.up;
    else if (state == "DOWN") ++s.down;
    else ++s.unknown;
}

// Reads every record and the evidence, then makes each device's view in the view that
// `next` gives (a fresh one) and hands it to `done`: each view is made where it stays.
template <class Next, class Done>
CallStatus read_views(q7_handle *store, DeviceListRoom *room, Next next, Done done) {
    const EvidenceStore evidence(store);
    DeviceEntries entries(room);
    if (CallStatus read = read_entries(entries); !read.ok()) return read;
    EvidenceList found = evidence.of(entries);
    for (int32_t i = 0; i < entries.count; ++i) {
        DeviceView &view = next();
        found.take(static_cast<std::size_t>(i), view.evidence);
        fill_view(view, entries[i].slot, entries[i].record);
        done(view);
    }
    return {};
}

}  // namespace

namespace {

// The views hold these records: the same slots, and records equal byte for byte (the
// library starts each record from zero, so equal records are equal bytes).
bool same_records(const std::vector<DeviceView> &views, const DeviceEntries &entries) {
    if (views.size() != static_cast<std::size_t>(entries.count)) return false;
    for (int32_t i = 0; i < entries.count; ++i) {
        const DeviceView &v = views[static_cast<std::size_t>(i)];
        if (v.slot != entries[i].slot || std::memcmp(&v.record, &entries[i].record, sizeof v.record) != 0) return false;
    }
    return true;
}

}  // namespace

CallStatus refresh_device_views(std::vector<DeviceView> &views, bool &changed, q7_handle *store, DeviceListRoom &room) {
    changed = false;
    const EvidenceStore evidence(store);
    DeviceEntries entries(&room);
    if (CallStatus read = read_entries(entries); !read.ok()) return read;
    EvidenceList found = evidence.of(entries);
    std::vector<Evidence> now(static_cast<std::size_t>(entries.count));
    for (int32_t i = 0; i < entries.count; ++i)
        found.take(static_cast<std::size_t>(i), now[static_cast<std::size_t>(i)]);
    bool same = same_records(views, entries);
    for (std::size_t i = 0; same && i < now.size(); ++i) same = views[i].evidence == now[i];
    if (same) return {};
    changed = true;
    views.clear();
    views.reserve(KIV_MAX_SLOTS);
    for (int32_t i = 0; i < entries.count; ++i) {
        DeviceView &view = views.emplace_back();
        view.evidence = std::move(now[static_cast<std::size_t>(i)]);
        fill_view(view, entries[i].slot, entries[i].record);
    }
    return {};
}

CallStatus for_each_device_view(const std::function<void(DeviceView &)> &each, q7_handle *store, DeviceListRoom *room) {
    std::optional<DeviceView> view;
    return read_views(
        store, room, [&]() -> DeviceView & { return view.emplace(); }, each);
}

CallStatus read_device_views(std::vector<DeviceView> &views, q7_handle *store, DeviceListRoom *room) {
    views.clear();
    views.reserve(KIV_MAX_SLOTS);
    return read_views(
        store, room, [&]() -> DeviceView & { return views.emplace_back(); }, [](DeviceView &) {});
}

// The records' states are all a summary shows: no evidence and no views (a tenth of
// `kivctl summary`'s work at 256 devices).
CallStatus read_slot_summary(SlotSummary &summary) {
    summary = {};
    DeviceEntries entries(nullptr);
    if (CallStatus read = read_entries(entries); !read.ok()) return read;
    for (int32_t i = 0; i < entries.count; ++i) {
        const kiv_device_entry &entry = entries[i];
        count_slot(summary, entry.slot, canonical_state(text_of(entry.record.device_state)));
    }
    return {};
}

CallStatus read_device_view(int32_t slot, DeviceView &view) {
    device_info record{};
    const int32_t status = get_device_info_at_index(&record, slot);
    if (status != 0) return {"get_device_info_at_index", status};
    view = make_device_view(slot, record, EvidenceStore().of(slot, record));
    return {};
}

CallStatus read_device_view(const std::string &mac, DeviceView &view) {
    device_info record{};
    const int32_t status = get_device_info_by_mac(&record, mac.c_str());
    if (status != 0) return {"get_device_info_by_mac", status};
    const int32_t slot = slot_of(mac);
    view = make_device_view(slot, record, EvidenceStore().of(slot, record));
    return {};
}

int32_t slot_of(const std::string &mac) {
    char buffer[18] = {};
    mac.copy(buffer, 17);
    const int32_t slot = check_macaddress_entry(buffer);
    return slot < 0 ? -1 : slot;
}

SlotSummary summarise(const std::vector<DeviceView> &views) {
    SlotSummary s;
    for (const auto &v : views) count_slot(s, v.slot, v.state);
    return s;
}

json to_json(const SlotSummary &s) {
    json j;
    j["in_use"] = s.in_use;
    j["up"] = s.up;
    j["down"] = s.down;
    j["unknown"] = s.unknown;
    j["free"] = s.free;
    j["slots"] = s.slots;
    return j;
}

}  // namespace kivtools
