// q7ctl: look into and change a Q7 store from the shell.
//
//   q7ctl init                          open (and create) the store named by Q7_STORE_DIR
//   q7ctl get TABLE ROW FIELD           print one value
//   q7ctl set TABLE ROW FIELD VALUE     store one value, parsed by the field's type
//   q7ctl dump [TABLE] [--json] [--all] print rows; per-slot rows only when not fresh
//
// Exit status: 0 done, 1 the store refused or failed, 2 bad usage or value text.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "q7lib.h"
#include "schema.h"

namespace {

using json = nlohmann::ordered_json;
using q7::Field;
using q7::Schema;
using q7::Table;
using q7::Type;

constexpr int kExitStore = 1;
constexpr int kExitUsage = 2;

struct Failure {
    int exit_code;
    std::string text;
};

[[noreturn]] void store_failed(int status) { throw Failure{kExitStore, q7_error_string(status)}; }
[[noreturn]] void usage_failed(const std::string &text) { throw Failure{kExitUsage, text}; }

struct Store {
    q7_handle *handle = nullptr;
    std::shared_ptr<const Schema> schema;

    Store() {
        std::string error;
        schema = q7::load_schema(error);
        if (!schema) throw Failure{kExitStore, "schema cannot be loaded: " + error};
        handle = q7_init_ex(0);
        if (!handle) throw Failure{kExitStore, q7_error_string(Q7_E_STORE)};
    }
    ~Store() { q7_destroy(handle); }
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;
};

std::string mac_text(const uint8_t m[6]) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return text;
}

std::string ipv4_text(const uint8_t a[4]) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return text;
}

size_t text_width(const Field &f) {
    size_t width = f.max_len;
    for (const auto &v : f.values) width = std::max(width, v.size());
    return width + 1;
}

// One field's value, as JSON (text, number or bool).
json read_field(const Store &s, const Table &t, int32_t row, const Field &f) {
    const char *tn = t.name.c_str(), *fn = f.name.c_str();
    int rc = Q7_OK;
    json value;
    switch (f.type) {
    case Type::Ascii:
    case Type::String:
    case Type::Enum: {
        std::string buffer(text_width(f), '\0');
        rc = f.type == Type::Ascii    ? q7_get_ascii(s.handle, tn, row, fn, buffer.data(), buffer.size())
             : f.type == Type::String ? q7_get_string(s.handle, tn, row, fn, buffer.data(), buffer.size())
                                      : q7_get_enum(s.handle, tn, row, fn, buffer.data(), buffer.size());
        value = std::string(buffer.c_str());
        break;
    }
    case Type::Bool: {
        uint8_t b = 0;
        rc = q7_get_bool(s.handle, tn, row, fn, &b);
        value = b != 0;
        break;
    }
    case Type::Int:
    case Type::Uint: {
        uint32_t u = 0;
        rc = q7_get_uint(s.handle, tn, row, fn, &u);
        if (f.type == Type::Int) value = static_cast<int32_t>(u);
        else value = u;
        break;
    }
    case Type::Mac: {
        uint8_t m[6] = {};
        rc = q7_get_mac(s.handle, tn, row, fn, m);
        value = mac_text(m);
        break;
    }
    case Type::Ipv4: {
        uint8_t a[4] = {};
        rc = q7_get_ipv4(s.handle, tn, row, fn, a);
        value = ipv4_text(a);
        break;
    }
    }
    if (rc != Q7_OK) store_failed(rc);
    return value;
}

// A fresh row's value in the same form, from the schema.
json fresh_field(const Field &f) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(f.fresh.data());
    uint32_t u = 0;
    switch (f.type) {
    case Type::Ascii:
    case Type::String:
    case Type::Enum: return f.fresh;
    case Type::Bool: return bytes[0] != 0;
    case Type::Int: std::memcpy(&u, bytes, 4); return static_cast<int32_t>(u);
    case Type::Uint: std::memcpy(&u, bytes, 4); return u;
    case Type::Mac: return mac_text(bytes);
    case Type::Ipv4: return ipv4_text(bytes);
    }
    return nullptr;
}

std::string plain(const json &value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

int32_t parse_row(const std::string &text) {
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX)
        usage_failed("ROW must be a number, not \"" + text + "\"");
    return static_cast<int32_t>(v);
}

uint64_t parse_number(const std::string &text, bool negative_ok, const std::string &where) {
    errno = 0;
    char *end = nullptr;
    if (!negative_ok && !text.empty() && text[0] == '-') usage_failed("\"" + text + "\" is not a number for " + where);
    long long v = std::strtoll(text.c_str(), &end, 0);
    bool fits = negative_ok ? (v >= INT32_MIN && v <= INT32_MAX) : (v >= 0 && v <= UINT32_MAX);
    if (text.empty() || *end != '\0' || errno != 0 || !fits)
        usage_failed("\"" + text + "\" is not a number for " + where);
    return static_cast<uint64_t>(v);
}

// When the schema does not know the table or field, let the store say so.
[[noreturn]] void unknown_target(const Store &s, const std::string &table, int32_t row, const std::string &field) {
    char buffer[2];
    int rc = q7_get_ascii(s.handle, table.c_str(), row, field.c_str(), buffer, sizeof buffer);
    store_failed(rc != Q7_OK ? rc : Q7_E_NO_FIELD);
}

const Field &find_field(const Store &s, const std::string &table, int32_t row, const std::string &field,
                        const Table *&t) {
    t = s.schema->find(table);
    const Field *f = t ? t->find(field) : nullptr;
    if (!f || row < 0 || row >= t->rows) unknown_target(s, table, row, field);
    return *f;
}

int cmd_get(const std::string &table, const std::string &row_text, const std::string &field) {
    const int32_t row = parse_row(row_text);
    Store s;
    const Table *t = nullptr;
    const Field &f = find_field(s, table, row, field, t);
    std::cout << plain(read_field(s, *t, row, f)) << "\n";
    return 0;
}

int cmd_set(const std::string &table, const std::string &row_text, const std::string &field,
            const std::string &text) {
    const int32_t row = parse_row(row_text);
    Store s;
    const Table *t = nullptr;
    const Field &f = find_field(s, table, row, field, t);
    const char *tn = t->name.c_str(), *fn = f.name.c_str();
    const std::string where = table + "[" + row_text + "]." + field;
    int rc = Q7_OK;
    switch (f.type) {
    case Type::Ascii: rc = q7_set_ascii(s.handle, tn, row, fn, text.c_str()); break;
    case Type::String: rc = q7_set_string(s.handle, tn, row, fn, text.c_str()); break;
    case Type::Enum: rc = q7_set_enum(s.handle, tn, row, fn, text.c_str()); break;
    case Type::Bool: {
        if (text != "true" && text != "false" && text != "1" && text != "0")
            usage_failed("\"" + text + "\" is not true, false, 1 or 0 for " + where);
        rc = q7_set_bool(s.handle, tn, row, fn, text == "true" || text == "1");
        break;
    }
    case Type::Int:
        rc = q7_set_int(s.handle, tn, row, fn, static_cast<int32_t>(parse_number(text, true, where)));
        break;
    case Type::Uint:
        rc = q7_set_uint(s.handle, tn, row, fn, static_cast<uint32_t>(parse_number(text, false, where)));
        break;
    case Type::Mac: {
        uint8_t m[6];
        if (q7_string2mac(text.c_str(), m) != 0) usage_failed("\"" + text + "\" is not MAC text for " + where);
        rc = q7_set_mac(s.handle, tn, row, fn, m);
        break;
    }
    case Type::Ipv4: {
        uint8_t a[4];
        if (q7_string2ipv4(text.c_str(), a) != 0)
            usage_failed("\"" + text + "\" is not a dotted IPv4 address for " + where);
        rc = q7_set_ipv4(s.handle, tn, row, fn, a);
        break;
    }
    }
    if (rc != Q7_OK) store_failed(rc);
    return 0;
}

// Rows of a table as {row: {field: value}}; per-slot rows only when they hold more than
// the fresh values, unless `all`.
json dump_table(const Store &s, const Table &t, bool all) {
    json rows = json::object();
    for (int32_t row = 0; row < t.rows; ++row) {
        json fields = json::object();
        bool fresh = true;
        for (const Field &f : t.fields) {
            json value = read_field(s, t, row, f);
            fresh = fresh && value == fresh_field(f);
            fields[f.name] = std::move(value);
        }
        if (all || t.rows == 1 || !fresh) rows[std::to_string(row)] = std::move(fields);
    }
    return rows;
}

int cmd_dump(const std::optional<std::string> &table, bool as_json, bool all) {
    Store s;
    json out = json::object();
    if (table) {
        const Table *t = s.schema->find(*table);
        if (!t) unknown_target(s, *table, 0, "");
        out[t->name] = dump_table(s, *t, all);
    } else {
        for (const Table &t : s.schema->tables) out[t.name] = dump_table(s, t, all);
    }
    if (as_json) {
        std::cout << out.dump(2) << "\n";
        return 0;
    }
    for (const auto &[tname, rows] : out.items())
        for (const auto &[row, fields] : rows.items())
            for (const auto &[fname, value] : fields.items())
                std::cout << tname << "[" << row << "]." << fname << " = " << value.dump() << "\n";
    return 0;
}

// How a person reads `mdb_dump -a -p DIR` of a store (the layout is in layout.h).
constexpr const char *kLayoutHelp = R"(Store layout (format 2), as `mdb_dump -a -p STOREDIR` shows it:
  q7meta     "format" -> "2"
  q7names    table name -> its id, "Table\00Field" -> the field's id (decimal, 1 to 255)
  q7data     one value per key; the key is the 32-bit number
             table id << 24 | field id << 16 | row, in the machine's byte order, so on
             x86 and ARM mdb_dump prints its 4 bytes low first: key \07\00\0a\01 is
             row 7 (07 00), field 10 (0a), table 1. Values: text without its NUL,
             MAC 6 bytes, IPv4 4 bytes, int and uint 4 bytes low first, bool 00 or 01.
  q7journal  the newest 4096 changes, key the seq as 8 bytes high first, value
             "time_us\00table\00row\00field\00old\00new"
A store of the first layout (text keys "Table\0Field\0" + row) is moved to this one the
first time it is opened.)";

int run(int argc, char **argv) {
    CLI::App app{"Look into and change the Q7 store named by Q7_STORE_DIR."};
    app.footer(kLayoutHelp);
    app.require_subcommand(1);
    std::string table, row, field, value;
    std::optional<std::string> dump_name;
    bool as_json = false, all = false;

    auto *init = app.add_subcommand("init", "open the store, creating it when absent");
    auto *get = app.add_subcommand("get", "print one field");
    get->add_option("TABLE", table)->required();
    get->add_option("ROW", row)->required();
    get->add_option("FIELD", field)->required();
    auto *set = app.add_subcommand("set", "store one field; VALUE is parsed by the field's type");
    set->add_option("TABLE", table)->required();
    set->add_option("ROW", row)->required();
    set->add_option("FIELD", field)->required();
    set->add_option("VALUE", value)->required();
    auto *dump = app.add_subcommand("dump", "print every field; per-slot rows only when not fresh");
    dump->add_option("TABLE", dump_name);
    dump->add_flag("--json", as_json, "print JSON");
    dump->add_flag("--all", all, "include per-slot rows that hold fresh values");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return kExitUsage;
    }
    if (*init) {
        Store s;
        return 0;
    }
    if (*get) return cmd_get(table, row, field);
    if (*set) return cmd_set(table, row, field, value);
    return cmd_dump(dump_name, as_json, all);
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const Failure &f) {
        std::cerr << "q7ctl: " << f.text << "\n";
        return f.exit_code;
    } catch (const std::exception &e) {
        std::cerr << "q7ctl: " << e.what() << "\n";
        return kExitStore;
    }
}
