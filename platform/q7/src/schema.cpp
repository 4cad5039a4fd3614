// Schema parsing and validation. Every check here runs once per schema text (at build
// time for the built-in one), so the access path can trust names, limits and fresh values
// without looking again. Which schema a store uses is schema_load.cpp's.
#include "schema.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <nlohmann/json.hpp>

namespace q7 {

namespace {

using json = nlohmann::json;

// Turns the JSON text of a schema, or its compiled constant form, into a Schema, and converts
// values between text and their stored bytes. parse_schema walks the document from tables down to
// fields; a failed check throws, and parse_schema turns that into an error text and a null result.
// The schema and its tables each pair a vector with a NameIndex filled in the same order, so a
// position found in the index is a subscript of the vector. schema_from_table builds the same
// structure without checks, so its input must come from a schema that parse_schema accepted. The
// one mutable state shared between calls is the atomic id counter.
struct SchemaError {
    std::string text;
};

[[noreturn]] void fail(const std::string &text) { throw SchemaError{text}; }

constexpr uint32_t kMaxTextLen = 4096;
constexpr int32_t kMaxRows = 65536;
// A store key holds one byte each for the table and the field (see layout.h).
constexpr size_t kMaxTables = 255, kMaxFields = 255;

// The match is exact and case-sensitive. Nothing is returned after the loop because fail() never
// comes back.
Type parse_type(const std::string &name, const std::string &where) {
    static const std::pair<const char *, Type> kTypes[] = {
        {"ascii", Type::Ascii}, {"string", Type::String}, {"enum", Type::Enum}, {"bool", Type::Bool},
        {"int", Type::Int},     {"uint", Type::Uint},     {"mac", Type::Mac},   {"ipv4", Type::Ipv4},
    };
    for (const auto &[text, type] : kTypes)
        if (name == text) return type;
    fail(where + ": unknown type \"" + name + "\"");
}

std::string checked_name(const json &node, const std::string &where) {
    if (!node.contains("name") || !node["name"].is_string()) fail(where + ": missing \"name\"");
    std::string name = node["name"].get<std::string>();
    if (name.empty() || name.size() > kMaxName || name.find('\0') != std::string::npos)
        fail(where + ": bad name \"" + name + "\"");
    return name;
}

// The four bytes are in host order; append_value_text copies them back the same way.
std::string encode_u32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), sizeof v); }

// The value a fresh row holds, encoded as it is stored.
std::string fresh_value(const Field &f, const json &node, const std::string &where) {
    const bool has = node.contains("default");
    // Without a "default" this stays a JSON null, and the branches below test `has` before they
    // look at it.
    const json dflt = has ? node["default"] : json();
    switch (f.type) {
    case Type::Ascii:
    case Type::String: {
        if (!has) return {};
        if (!dflt.is_string()) fail(where + ": default must be text");
        std::string text = dflt.get<std::string>();
        if (text.size() > f.max_len) fail(where + ": default longer than max");
        return text;
    }
    case Type::Enum: {
        // The first listed value is the implicit default, so the order of "values" in the schema
        // matters. front() needs a non-empty list, which parse_field has checked by now.
        if (!has) return f.values.front();
        if (!dflt.is_string()) fail(where + ": default must be text");
        std::string text = dflt.get<std::string>();
        for (const auto &v : f.values)
            if (v == text) return text;
        fail(where + ": default \"" + text + "\" is not one of its values");
    }
    case Type::Bool:
        if (!has) return std::string(1, '\0');
        if (!dflt.is_boolean()) fail(where + ": default must be true or false");
        return std::string(1, dflt.get<bool>() ? '\1' : '\0');
    case Type::Int:
        if (!has) return encode_u32(0);
        if (!dflt.is_number_integer() || dflt.get<int64_t>() < INT32_MIN || dflt.get<int64_t>() > INT32_MAX)
            fail(where + ": default must be a 32-bit integer");
        // A negative number keeps its bit pattern: -1 is stored as four FF bytes and becomes -1
        // again through the int32_t cast in append_value_text.
        return encode_u32(static_cast<uint32_t>(dflt.get<int32_t>()));
    case Type::Uint:
        if (!has) return encode_u32(0);
        // The JSON parser marks non-negative whole numbers as unsigned, so -1 and 1.0 are both
        // refused here.
        if (!dflt.is_number_unsigned() || dflt.get<uint64_t>() > UINT32_MAX)
            fail(where + ": default must be an unsigned 32-bit integer");
        return encode_u32(dflt.get<uint32_t>());
    case Type::Mac: {
        uint8_t mac[6] = {};
        // With no default the parser isn't called and the six zero bytes stand, giving
        // 00:00:00:00:00:00.
        if (has && (!dflt.is_string() || !parse_mac(dflt.get<std::string>().c_str(), mac)))
            fail(where + ": default must be MAC text");
        return std::string(reinterpret_cast<const char *>(mac), 6);
    }
    case Type::Ipv4: {
        uint8_t ip[4] = {};
        if (has && (!dflt.is_string() || !parse_ipv4(dflt.get<std::string>().c_str(), ip)))
            fail(where + ": default must be dotted IPv4 text");
        return std::string(reinterpret_cast<const char *>(ip), 4);
    }
    }
    fail(where + ": unhandled type");
}

Field parse_field(const json &node, const std::string &table) {
    if (!node.is_object()) fail(table + ": field entry is not an object");
    Field f;
    // The field's own name isn't known yet, so a failure here is reported as "table.?".
    f.name = checked_name(node, table + ".?");
    const std::string where = table + "." + f.name;
    if (!node.contains("type") || !node["type"].is_string()) fail(where + ": missing \"type\"");
    f.type = parse_type(node["type"].get<std::string>(), where);
    if (is_text(f.type)) {
        if (!node.contains("max") || !node["max"].is_number_unsigned()) fail(where + ": missing \"max\"");
        // Read at 64 bits and range-checked before narrowing; otherwise 4294967297 would become 1
        // and pass.
        uint64_t max = node["max"].get<uint64_t>();
        if (max == 0 || max > kMaxTextLen) fail(where + ": \"max\" out of range");
        f.max_len = static_cast<uint32_t>(max);
    }
    if (f.type == Type::Enum) {
        if (!node.contains("values") || !node["values"].is_array() || node["values"].empty())
            fail(where + ": an enum needs \"values\"");
        for (const auto &v : node["values"]) {
            if (!v.is_string() || v.get<std::string>().empty() || v.get<std::string>().size() > kMaxTextLen)
                fail(where + ": enum values must be non-empty text");
            // Compares with the values already kept, so cost grows with the square of the list,
            // paid only while parsing.
            for (const auto &seen : f.values)
                if (seen == v.get<std::string>()) fail(where + ": duplicate enum value \"" + seen + "\"");
            f.values.push_back(v.get<std::string>());
        }
    }
    // Has to follow the "max" and "values" steps: fresh_value checks a text default against
    // max_len and an enum default against the list.
    f.fresh = fresh_value(f, node, where);
    if (node.contains("event")) {
        if (!node["event"].is_boolean()) fail(where + ": \"event\" must be true or false");
        f.event = node["event"].get<bool>();
    }
    return f;
}

Table parse_table(const json &node) {
    if (!node.is_object()) fail("table entry is not an object");
    Table t;
    t.name = checked_name(node, "table");
    if (!node.contains("rows") || !node["rows"].is_number_unsigned()) fail(t.name + ": missing \"rows\"");
    uint64_t rows = node["rows"].get<uint64_t>();
    if (rows == 0 || rows > static_cast<uint64_t>(kMaxRows)) fail(t.name + ": \"rows\" out of range");
    t.rows = static_cast<int32_t>(rows);
    if (!node.contains("fields") || !node["fields"].is_array() || node["fields"].empty())
        fail(t.name + ": missing \"fields\"");
    for (const auto &fnode : node["fields"]) {
        Field f = parse_field(fnode, t.name);
        // add() gives the name the next position, and the push_back below puts the field at that
        // same position. If a check throws in between, the whole local table is discarded, so the
        // two can't be left out of step.
        if (!t.index.add(f.name)) fail(t.name + ": duplicate field " + f.name);
        // Tested before the push, so 255 fields are accepted and the 256th fails.
        if (t.fields.size() == kMaxFields) fail(t.name + ": more than " + std::to_string(kMaxFields) + " fields");
        t.fields.push_back(std::move(f));
    }
    return t;
}

}  // namespace

namespace {

// Cheap and good enough for a few dozen names: the length and the first and last eight
// bytes, mixed. A collision only costs a memcmp.
uint32_t name_hash(const char *p, size_t len) {
    uint64_t head = 0, tail = 0;
    // Shorter names fill only part of the word; the rest stays zero, so the hash never depends on
    // bytes past the name.
    std::memcpy(&head, p, len < 8 ? len : 8);
    // For 9 to 15 bytes the two words overlap: a 10-byte name gives bytes 0-7 and 2-9. Past 16
    // bytes the middle is not hashed, so names of equal length differing only there collide and
    // are told apart by probe().
    if (len > 8) std::memcpy(&tail, p + len - 8, 8);
    uint64_t h = head * 0x9E3779B97F4A7C15ull ^ (tail + len) * 0xC2B2AE3D27D4EB4Full;
    // Folds the high half into the low one, because the slot is picked from the low bits alone.
    return static_cast<uint32_t>(h ^ (h >> 32));
}

uint32_t name_hash(std::string_view s) { return name_hash(s.data(), s.size()); }

}  // namespace

// Positions are handed out in order of adding, from 0. A duplicate leaves the index unchanged.
bool NameIndex::add(const std::string &name) {
    if (find(std::string_view(name)) >= 0) return false;
    names_.push_back(name);
    // The name is already in names_, so grow() places it along with the others. From empty, the
    // first name makes 8 slots, the second to fourth go in directly, and the fifth (8 < 10)
    // rebuilds with 16.
    if (slots_.size() < 2 * names_.size()) grow(0);  // keep the table at most half full
    else {
        const uint32_t mask = static_cast<uint32_t>(slots_.size() - 1);
        const uint32_t h = name_hash(name);
        uint32_t i = h & mask;
        while (slots_[i].pos >= 0) i = (i + 1) & mask;
        slots_[i] = {h, static_cast<int32_t>(names_.size() - 1)};
    }
    return true;
}

void NameIndex::reserve(size_t count) {
    names_.reserve(count);
    if (slots_.size() < 2 * count) grow(count);
}

// Rebuilds the slots from names_, so positions already handed out stay the same. The capacity is a
// power of two, which lets `& mask` stand in for a modulo, and at least twice the names expected.
void NameIndex::grow(size_t at_least) {
    size_t cap = 8;
    while (cap < 2 * std::max(at_least, names_.size())) cap *= 2;
    slots_.assign(cap, Slot{});
    const uint32_t mask = static_cast<uint32_t>(cap - 1);
    for (size_t pos = 0; pos < names_.size(); ++pos) {
        const uint32_t h = name_hash(names_[pos]);
        uint32_t i = h & mask;
        while (slots_[i].pos >= 0) i = (i + 1) & mask;
        slots_[i] = {h, static_cast<int32_t>(pos)};
    }
}

// Nothing is ever removed, so the first empty slot on the path proves the name absent. The loop
// ends because at least half the slots are empty.
int NameIndex::probe(uint32_t hash, const char *name, size_t len) const {
    if (slots_.empty()) return -1;
    const uint32_t mask = static_cast<uint32_t>(slots_.size() - 1);
    for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot &slot = slots_[i];
        if (slot.pos < 0) return -1;
        if (slot.hash == hash) {
            const std::string &n = names_[static_cast<size_t>(slot.pos)];
            // The length test comes first because same_bytes reads `len` bytes from both sides.
            if (n.size() == len && same_bytes(n.data(), name, len)) return slot.pos;
        }
    }
}

int NameIndex::find(std::string_view name) const { return probe(name_hash(name), name.data(), name.size()); }

// `name` must be a NUL-terminated string, not null. Names accepted by parse_schema are at most
// kMaxName long, so a longer one is answered without hashing.
int NameIndex::find(const char *name) const {
    const size_t len = std::strlen(name);
    return len > kMaxName ? -1 : probe(name_hash(name, len), name, len);
}

// The inverse of parse_type; a new type needs its name in both.
const char *type_name(Type type) {
    switch (type) {
    case Type::Ascii: return "ascii";
    case Type::String: return "string";
    case Type::Enum: return "enum";
    case Type::Bool: return "bool";
    case Type::Int: return "int";
    case Type::Uint: return "uint";
    case Type::Mac: return "mac";
    case Type::Ipv4: return "ipv4";
    }
    return "?";
}

bool is_text(Type type) { return type == Type::Ascii || type == Type::String; }

namespace {

uint64_t new_schema_id() {
    static std::atomic<uint64_t> next_id{1};
    // The atomic step gives concurrent callers different ids. Counting starts at 1, which leaves 0
    // to a Schema that was never given one.
    return next_id.fetch_add(1);
}

}  // namespace

// `error` is written only on failure. SchemaError doesn't derive from std::exception, hence its
// own handler; the second one takes what the JSON library throws, such as a syntax error.
std::shared_ptr<const Schema> parse_schema(std::string_view text, const std::string &source, std::string &error) {
    try {
        json doc = json::parse(text);
        if (!doc.is_object() || !doc.contains("tables") || !doc["tables"].is_array() || doc["tables"].empty())
            fail("missing \"tables\"");
        auto schema = std::make_shared<Schema>();
        // Taken before the tables are parsed, so a text that fails later uses up an id and leaves
        // a gap.
        schema->id = new_schema_id();
        schema->source = source;
        for (const auto &tnode : doc["tables"]) {
            Table t = parse_table(tnode);
            if (!schema->index.add(t.name)) fail("duplicate table " + t.name);
            if (schema->tables.size() == kMaxTables) fail("more than " + std::to_string(kMaxTables) + " tables");
            // Numbering runs on across tables: if the first has 3 fields they get 0 to 2, and the
            // second table starts at 3.
            for (Field &f : t.fields) f.index = static_cast<uint32_t>(schema->field_count++);
            schema->tables.push_back(std::move(t));
        }
        return schema;
    } catch (const SchemaError &e) {
        error = source + ": " + e.text;
    } catch (const std::exception &e) {
        error = source + ": " + e.what();
    }
    return nullptr;
}

// The table holds what parse_schema made of the same text: no check is repeated here.
std::shared_ptr<const Schema> schema_from_table(const CompiledSchema &compiled, const std::string &source) {
    auto schema = std::make_shared<Schema>();
    schema->id = new_schema_id();
    schema->source = source;
    schema->tables.reserve(compiled.table_count);
    // Sized up front so that the adds below go straight into free slots.
    schema->index.reserve(compiled.table_count);
    for (const CompiledTable &ct : std::span(compiled.tables, compiled.table_count)) {
        Table &t = schema->tables.emplace_back();
        t.name = ct.name;
        t.rows = ct.rows;
        t.fields.reserve(ct.field_count);
        t.index.reserve(ct.field_count);
        for (const CompiledField &cf : std::span(ct.fields, ct.field_count)) {
            Field &f = t.fields.emplace_back();
            f.name = cf.name;
            f.type = cf.type;
            f.max_len = cf.max_len;
            // Copies the views into strings the schema owns.
            f.values.assign(cf.values, cf.values + cf.value_count);
            f.fresh = cf.fresh;
            f.event = cf.event;
            // Counted in the same order as in parse_schema, so a field gets the same index by
            // either route.
            f.index = static_cast<uint32_t>(schema->field_count++);
            t.index.add(f.name);
        }
        schema->index.add(t.name);
    }
    return schema;
}

// Accepts exactly six two-digit pairs joined by colons, 6 * 2 + 5 = 17 characters, in either
// letter case. `out` is written only once the whole text has passed.
bool parse_mac(const char *text, uint8_t out[6]) {
    if (!text || std::strlen(text) != 17) return false;
    uint8_t mac[6];
    for (int i = 0; i < 6; ++i) {
        const char *p = text + 3 * i;
        // Pair i starts at 3 * i. The last pair is followed by the terminating NUL, not a colon.
        if (i < 5 && p[2] != ':') return false;
        uint8_t byte = 0;
        for (int k = 0; k < 2; ++k) {
            char c = p[k];
            int v = (c >= '0' && c <= '9') ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
            if (v < 0) return false;
            // For "a4" this goes from 0 to 10, then to 10 * 16 + 4 = 164.
            byte = static_cast<uint8_t>(byte * 16 + v);
        }
        mac[i] = byte;
    }
    std::memcpy(out, mac, 6);
    return true;
}

namespace {

// Digits come out in upper case, so a MAC read as "a4:..." is shown as "A4:...".
void append_hex_byte(std::string &out, uint8_t b) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
}

}  // namespace

// By hand rather than through snprintf: every changed write formats its old and new
// value for the journal, and a formatted print costs more than the rest of the record.
void append_value_text(Type type, std::string_view bytes, std::string &out) {
    const auto *b = reinterpret_cast<const uint8_t *>(bytes.data());
    uint32_t u = 0;
    switch (type) {
    case Type::Ascii:
    case Type::String:
    case Type::Enum: out += bytes; return;
    case Type::Bool: out += bytes.size() == 1 && b[0] ? '1' : '0'; return;
    case Type::Int:
    case Type::Uint:
        // A wrong width leaves the switch for the '?' at the end, before four bytes are read from
        // a shorter value.
        if (bytes.size() != 4) break;
        std::memcpy(&u, b, 4);
        // The type decides how the same bits read: four FF bytes print as -1 for Int and
        // 4294967295 for Uint.
        if (type == Type::Int) append_decimal(out, static_cast<int32_t>(u));
        else append_decimal(out, u);
        return;
    case Type::Mac:
        if (bytes.size() != 6) break;
        for (int i = 0; i < 6; ++i) {
            if (i > 0) out += ':';
            append_hex_byte(out, b[i]);
        }
        return;
    case Type::Ipv4:
        if (bytes.size() != 4) break;
        for (int i = 0; i < 4; ++i) {
            if (i > 0) out += '.';
            append_decimal(out, static_cast<unsigned>(b[i]));
        }
        return;
    }
    out += '?';  // a stored value of the wrong width; reads report it as a store error
}

std::string value_text(Type type, std::string_view bytes) {
    std::string text;
    append_value_text(type, bytes, text);
    return text;
}

// inet_pton wants all four decimal parts, so a short form such as "10.1" is refused. `out` is left
// alone on failure.
bool parse_ipv4(const char *text, uint8_t out[4]) {
    in_addr addr;
    if (!text || inet_pton(AF_INET, text, &addr) != 1) return false;
    std::memcpy(out, &addr.s_addr, 4);  // network order is text order
    return true;
}

}  // namespace q7
