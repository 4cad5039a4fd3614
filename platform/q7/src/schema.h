// schema.h - PRIVATE to libq7lib and q7ctl; not part of the store's interface.
//
// The typed layout of a store: which tables exist, how many rows each has, and for
// every field its type, limits, enumeration values and the value of a fresh row.
#ifndef Q7_SCHEMA_H
#define Q7_SCHEMA_H

#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace q7 {

enum class Type { Ascii, String, Enum, Bool, Int, Uint, Mac, Ipv4 };

const char *type_name(Type type);
bool is_text(Type type);

// Longest table or field name; keys are built in fixed stack buffers.
constexpr size_t kMaxName = 64;

// memcmp without the call, for the short names of a schema.
inline bool same_bytes(const char *a, const char *b, size_t len) {
    if (len < 8) {
        for (size_t i = 0; i < len; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    uint64_t x, y;
    for (size_t i = 0; i + 8 < len; i += 8) {
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) return false;
    }
    std::memcpy(&x, a + len - 8, 8);  // the last eight bytes, overlapping the loop's
    std::memcpy(&y, b + len - 8, 8);
    return x == y;
}

// Names to positions: open addressing, built once per schema. A lookup allocates
// nothing and compares only the names whose hash matches.
class NameIndex {
public:
    // Makes room for `count` names, so that adding them rehashes nothing.
    void reserve(size_t count);
    // Returns false when `name` is already present.
    bool add(const std::string &name);
    int find(const char *name) const;          // -1 when absent
    int find(std::string_view name) const;
    size_t size() const { return names_.size(); }

private:
    struct Slot {
        uint32_t hash = 0;
        int32_t pos = -1;
    };
    int probe(uint32_t hash, const char *name, size_t len) const;
    void grow(size_t at_least);

    std::vector<std::string> names_;
    std::vector<Slot> slots_;
};

struct Field {
    std::string name;
    Type type = Type::Ascii;
    uint32_t max_len = 0;              // text types: longest value, NUL not counted
    std::vector<std::string> values;   // enum only
    std::string fresh;                 // encoded value of a row nobody wrote
    bool event = false;                // an announcement: every set commits and is journaled
    uint32_t index = 0;                // position among all fields of the schema
};

struct Table {
    std::string name;
    int32_t rows = 1;
    std::vector<Field> fields;         // schema order, for dumps
    NameIndex index;                   // field name -> position in `fields`

    template <typename Name>
    const Field *find(Name field) const {
        int pos = index.find(field);
        return pos < 0 ? nullptr : &fields[static_cast<size_t>(pos)];
    }
};

struct Schema {
    uint64_t id = 0;                   // unique per loaded schema, never reused
    std::string source;                // file path, or "built-in"
    std::vector<Table> tables;
    NameIndex index;
    size_t field_count = 0;            // fields of all tables

    template <typename Name>
    const Table *find(Name table) const {
        int pos = index.find(table);
        return pos < 0 ? nullptr : &tables[static_cast<size_t>(pos)];
    }
};

// Parses a schema text. On failure returns null and sets `error`.
std::shared_ptr<const Schema> parse_schema(std::string_view text, const std::string &source, std::string &error);

// A parsed schema written out as constant data, so that a program can have it without
// parsing JSON: q7schema_compile writes the built-in schema this way at build time, from
// what parse_schema made of schema/q7schema.json. Values are the encoded bytes of Field.
struct CompiledField {
    std::string_view name;
    Type type;
    uint32_t max_len;
    const std::string_view *values;
    uint32_t value_count;
    std::string_view fresh;
    bool event;
};
struct CompiledTable {
    std::string_view name;
    int32_t rows;
    const CompiledField *fields;
    uint32_t field_count;
};
struct CompiledSchema {
    const CompiledTable *tables;
    uint32_t table_count;
};

// The schema a compiled table holds, with a new id.
std::shared_ptr<const Schema> schema_from_table(const CompiledSchema &compiled, const std::string &source);

// The schema built into the library, made once per process from its compiled table.
std::shared_ptr<const Schema> builtin_schema();

// Loads the schema a store uses: the file named by Q7_SCHEMA, else the installed file,
// else the copy built into the library. A file whose text is the built-in one's (the
// installed copy of the same build) gives the built-in schema, unparsed.
std::shared_ptr<const Schema> load_schema(std::string &error);

// Encoded values: text without its NUL; mac 6 bytes; ipv4 4 bytes; int/uint 4 bytes in
// host order; bool one byte 0 or 1.
bool parse_mac(const char *text, uint8_t out[6]);
// The text form of an encoded value, as the change journal and q7ctl show it: MAC text,
// dotted quad, decimal, "0"/"1", or the text itself.
std::string value_text(Type type, std::string_view bytes);
// The same text appended to `out`.
void append_value_text(Type type, std::string_view bytes, std::string &out);
// `n` in decimal, appended to `out`.
template <typename Number>
void append_decimal(std::string &out, Number n) {
    char text[24];
    out.append(text, std::to_chars(text, text + sizeof text, n).ptr);
}
bool parse_ipv4(const char *text, uint8_t out[4]);

}  // namespace q7

#endif
