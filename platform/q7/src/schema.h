// schema.h - PRIVATE to libq7lib and q7ctl; not part of the store's interface.
//
// The typed layout of a store: which tables exist, how many rows each has, and for
// every field its type, limits, enumeration values and the value of a fresh row.
#ifndef Q7_SCHEMA_H
#define Q7_SCHEMA_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace q7 {

enum class Type { Ascii, String, Enum, Bool, Int, Uint, Mac, Ipv4 };

const char *type_name(Type type);
bool is_text(Type type);

// Transparent hashing so that lookups by string_view allocate nothing.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct NameEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
template <typename T>
using NameMap = std::unordered_map<std::string, T, NameHash, NameEq>;

struct Field {
    std::string name;
    Type type = Type::Ascii;
    uint32_t max_len = 0;              // text types: longest value, NUL not counted
    std::vector<std::string> values;   // enum only
    std::string fresh;                 // encoded value of a row nobody wrote
};

struct Table {
    std::string name;
    int32_t rows = 1;
    std::vector<Field> fields;         // schema order, for dumps
    NameMap<size_t> index;             // field name -> position in `fields`

    const Field *find(std::string_view field) const {
        auto it = index.find(field);
        return it == index.end() ? nullptr : &fields[it->second];
    }
};

struct Schema {
    std::string source;                // file path, or "built-in"
    std::vector<Table> tables;
    NameMap<size_t> index;

    const Table *find(std::string_view table) const {
        auto it = index.find(table);
        return it == index.end() ? nullptr : &tables[it->second];
    }
};

// Longest table or field name; keys are built in fixed stack buffers.
constexpr size_t kMaxName = 64;

// Parses a schema text. On failure returns null and sets `error`.
std::shared_ptr<const Schema> parse_schema(std::string_view text, const std::string &source, std::string &error);

// Loads the schema a store uses: the file named by Q7_SCHEMA, else the installed file,
// else the copy built into the library.
std::shared_ptr<const Schema> load_schema(std::string &error);

// Encoded values: text without its NUL; mac 6 bytes; ipv4 4 bytes; int/uint 4 bytes in
// host order; bool one byte 0 or 1.
bool parse_mac(const char *text, uint8_t out[6]);
bool parse_ipv4(const char *text, uint8_t out[4]);

}  // namespace q7

#endif
