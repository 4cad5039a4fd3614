// q7ctl: look into and change a Q7 store from the shell.
//
//   q7ctl [--store DIR] init                 open (and create) the store
//   q7ctl get TABLE ROW FIELD                print one value
//   q7ctl set TABLE ROW FIELD VALUE          store one value, parsed by the field's type
//   q7ctl dump [TABLE] [--json] [--all] [--keep-going]
//                                            print rows; per-slot rows only when not fresh
//   q7ctl load FILE                          store every value of a `dump --json` file
//   q7ctl check                              read every field; exit 1 naming what is damaged
//   q7ctl snapshot                           RAM store: write the snapshot to Q7_PERSIST_DIR now
//   q7ctl restore                            RAM store: replace the store with its snapshot
//   q7ctl status                             the store's id; a RAM store's snapshots: the last
//                                            good one's age, the failures since (exit 1 when
//                                            snapshots fail or are overdue)
//
// Table and field names may be given in any case when that names one of them.
// Reading commands (get, dump, check) never create a store.
// Exit status: 0 done, 1 the store refused or failed, 2 bad usage or bad input.
#include <CLI/CLI.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kivcli/manual.h"
#include "kivcli/store_option.h"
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

// Thrown to end a command from any depth: the stack unwinds, which closes an open Store, and
// main() prints the text after "q7ctl: " with a newline and returns the code. The text therefore
// needs neither prefix nor newline. It does not derive from std::exception, so a handler for that
// type does not catch it.
struct Failure {
    int exit_code;
    std::string text;
};

// Statuses that mean the caller's input was wrong, not the store.
bool is_bad_input(int status) {
    // The statuses listed here end in exit status 2; a status missing from the list counts as the
    // store's failure and ends in 1. A new status for wrong input has to be added here to get 2.
    switch (status) {
    case Q7_E_NO_TABLE: case Q7_E_NO_ROW: case Q7_E_NO_FIELD: case Q7_E_TYPE: case Q7_E_ENUM:
    case Q7_E_TOO_LONG: case Q7_E_CONVERT: return true;
    }
    return false;
}

// Turns a q7 status into a Failure and does not return, so callers may go on as if the call before
// it had succeeded.
[[noreturn]] void store_failed(int status) {
    throw Failure{is_bad_input(status) ? kExitUsage : kExitStore, q7_error_string(status)};
}
[[noreturn]] void usage_failed(const std::string &text) { throw Failure{kExitUsage, text}; }

// Whether opening may create the store: get, dump, check, status and snapshot use existing; init,
// set and load use create.
enum class Open { create, existing };

// Owns the open handle and shares the schema for one command. Tables and fields found through it
// are references into the schema, so they must not be used once the Store is gone.
struct Store {
    q7_handle *handle = nullptr;
    std::shared_ptr<const Schema> schema;

    explicit Store(Open mode) {
        std::string error;
        // The schema comes first so that a failure here leaves no handle to close. A constructor
        // that throws does not run the destructor, so q7_destroy is reached only with a handle
        // that was opened.
        schema = q7::load_schema(error);
        if (!schema) throw Failure{kExitStore, "schema cannot be loaded: " + error};
        handle = q7_init_ex(mode == Open::existing ? Q7_OPEN_EXISTING : 0);
        if (!handle) throw Failure{kExitStore, q7_last_error()};
    }
    ~Store() { q7_destroy(handle); }
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;
};

std::string mac_text(const uint8_t m[6]) {
    // Six pairs of digits, five colons and the NUL: 12 + 5 + 1 = 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return text;
}

std::string ipv4_text(const uint8_t a[4]) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return text;
}

// Buffer size for reading a text or enum field: the larger of max_len and the longest enum name,
// plus one for the NUL. With max_len 4 and a longest name of 6 characters it gives 7.
size_t text_width(const Field &f) {
    size_t width = f.max_len;
    for (const auto &v : f.values) width = std::max(width, v.size());
    return width + 1;
}

// One field's value, as JSON (text, number or bool).
json read_field(const Store &s, const Table &t, int32_t row, const Field &f) {
    // Each case reads into a zeroed buffer and converts it before the status is looked at. After a
    // failed call the conversion still works on defined bytes, and the check after the switch
    // throws before the value can be returned.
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
        // Built from c_str() so that the value ends at the first NUL; the buffer itself keeps its
        // full width, padding included.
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
        // Int shares the unsigned getter, and the cast brings the sign back: 0xFFFFFFFF becomes
        // -1.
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
    // The schema keeps a fresh value as raw bytes in a string: text as it stands, otherwise 1 byte
    // for a bool, 6 for a MAC and 4 for the rest. The JSON made here must have the same form as
    // read_field's, because dump_table compares the two to tell whether a row is fresh.
    const auto *bytes = reinterpret_cast<const uint8_t *>(f.fresh.data());
    uint32_t u = 0;
    switch (f.type) {
    case Type::Ascii:
    case Type::String:
    case Type::Enum: return f.fresh;
    case Type::Bool: return bytes[0] != 0;
    // Copied with memcpy because the string's bytes need not be aligned for a 32-bit read.
    case Type::Int: std::memcpy(&u, bytes, 4); return static_cast<int32_t>(u);
    case Type::Uint: std::memcpy(&u, bytes, 4); return u;
    case Type::Mac: return mac_text(bytes);
    case Type::Ipv4: return ipv4_text(bytes);
    }
    return nullptr;
}

// Text without JSON quotes, other values as JSON writes them (true, -5). cmd_get prints this form,
// and cmd_load hands it to set_field, which parses it like a value typed on the command line.
std::string plain(const json &value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// Takes a decimal number that fits 32 bits, with nothing after it: "7" passes, "7x" and "" do not.
// A negative row passes here and is refused by find_field, which knows the table's range.
int32_t parse_row(const std::string &text) {
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // Empty text needs its own test, since strtol then leaves end at the NUL just as after a full
    // parse. errno catches numbers too large for long, which matters where long is itself 32 bits
    // and the range test cannot fail.
    if (text.empty() || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX)
        usage_failed("ROW must be a number, not \"" + text + "\"");
    return static_cast<int32_t>(v);
}

// Parses an int (negative_ok) or uint value and refuses what does not fit 32 bits: 4294967295
// passes as uint, 4294967296 does not. A negative result is returned widened to 64 bits, and the
// caller's cast to int32_t restores it, so -1 comes out as -1. The text in where names the target
// field in the error.
uint64_t parse_number(const std::string &text, bool negative_ok, const std::string &where) {
    errno = 0;
    char *end = nullptr;
    if (!negative_ok && !text.empty() && text[0] == '-') usage_failed("\"" + text + "\" is not a number for " + where);
    // Base 0 lets the prefix choose the base: "0x1F" is 31 and "010" is 8.
    long long v = std::strtoll(text.c_str(), &end, 0);
    bool fits = negative_ok ? (v >= INT32_MIN && v <= INT32_MAX) : (v >= 0 && v <= UINT32_MAX);
    if (text.empty() || *end != '\0' || errno != 0 || !fits)
        usage_failed("\"" + text + "\" is not a number for " + where);
    return static_cast<uint64_t>(v);
}

bool same_ignoring_case(const std::string &a, const std::string &b) {
    // The sizes are compared first because this form of std::equal takes no end for b and would
    // read past a shorter one. The casts keep bytes above 127 from reaching tolower as negative
    // numbers, for which it is undefined.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The one item named `name`: the exact name, else the only one equal to it ignoring
// case. Null when none; bad input when several differ only in case ("general",
// "General" are two tables).
template <typename Item>
const Item *find_any_case(const std::vector<Item> &items, const std::string &name, const char *what) {
    std::vector<const Item *> found;
    for (const Item &item : items) {
        // An exact match wins at once, even when names differing in case were collected before it.
        // Near matches can be judged only after the loop has seen the whole list.
        if (item.name == name) return &item;
        if (same_ignoring_case(item.name, name)) found.push_back(&item);
    }
    if (found.size() > 1) {
        std::string names;
        for (const Item *item : found) names += (names.empty() ? "" : ", ") + item->name;
        usage_failed(std::string(what) + " name " + name + " is ambiguous: " + names +
                     " differ only in case; give the exact name");
    }
    return found.empty() ? nullptr : found.front();
}

// Exits with bad usage rather than returning null. The reference points into s.schema.
const Table &find_table(const Store &s, const std::string &table) {
    const Table *t = find_any_case(s.schema->tables, table, "table");
    if (!t) usage_failed("no such table " + table);
    return *t;
}

const Field &find_field(const Store &s, const std::string &table, int32_t row, const std::string &field,
                        const Table *&t) {
    // t is set before the other checks, so that the messages below, and the caller afterwards, use
    // the schema's spelling of the table name rather than the one typed.
    t = &find_table(s, table);
    // Rows count from 0, so a table of 8 rows takes 0 to 7 and refuses 8.
    if (row < 0 || row >= t->rows)
        usage_failed("no such row " + t->name + "[" + std::to_string(row) + "] (rows 0 to " +
                     std::to_string(t->rows - 1) + ")");
    const Field *f = find_any_case(t->fields, field, "field");
    if (!f) usage_failed("no such field " + t->name + "[" + std::to_string(row) + "]." + field);
    return *f;
}

int cmd_get(const std::string &table, const std::string &row_text, const std::string &field) {
    // Parsed before the store is opened, so a malformed ROW is reported whatever state the store
    // is in.
    const int32_t row = parse_row(row_text);
    Store s(Open::existing);
    const Table *t = nullptr;
    const Field &f = find_field(s, table, row, field, t);
    std::cout << plain(read_field(s, *t, row, f)) << "\n";
    return 0;
}

// Stores `text` in one field, parsed by the field's type.
void set_field(const Store &s, const Table &table, int32_t row, const Field &f, const std::string &text) {
    const Table *t = &table;
    const char *tn = t->name.c_str(), *fn = f.name.c_str();
    // Names the target in the schema's spelling for messages about text that does not parse, e.g.
    // Table[0].Field.
    const std::string where = t->name + "[" + std::to_string(row) + "]." + f.name;
    int rc = Q7_OK;
    switch (f.type) {
    // Text and enum values go to the library as they are, and what it refuses comes back in rc.
    // The other types are parsed here first, because their setters take binary values.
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
}

int cmd_set(const std::string &table, const std::string &row_text, const std::string &field,
            const std::string &text) {
    // Comes before the open, which may create the store: a malformed ROW must not leave a new
    // store behind.
    const int32_t row = parse_row(row_text);
    Store s(Open::create);
    const Table *t = nullptr;
    const Field &f = find_field(s, table, row, field, t);
    set_field(s, *t, row, f, text);
    return 0;
}

// Rows of a table as {row: {field: value}}; per-slot rows only when they hold more than
// the fresh values, unless `all`. `keep_going`: a field that does not read is left out
// and named on stderr, and `unread` counts it.
json dump_table(const Store &s, const Table &t, bool all, bool keep_going, int &unread) {
    json rows = json::object();
    for (int32_t row = 0; row < t.rows; ++row) {
        json fields = json::object();
        // Stays true while every field read so far equals its schema default. In a table of 8 rows
        // where only row 3 was changed, the result holds just "3" unless all is set; a table with
        // a single row is kept even when fresh.
        bool fresh = true;
        for (const Field &f : t.fields) {
            json value;
            try {
                value = read_field(s, t, row, f);
            } catch (const Failure &failure) {
                if (!keep_going) throw;
                std::cerr << "q7ctl: " << failure.text << "\n";
                ++unread;
                // A row with an unreadable field counts as not fresh; otherwise a row whose other
                // fields are fresh would drop out of the dump as if nothing were the matter with
                // it.
                fresh = false;
                continue;
            }
            fresh = fresh && value == fresh_field(f);
            fields[f.name] = std::move(value);
        }
        if (all || t.rows == 1 || !fresh) rows[std::to_string(row)] = std::move(fields);
    }
    return rows;
}

int cmd_dump(const std::optional<std::string> &table, bool as_json, bool all, bool keep_going) {
    Store s(Open::existing);
    // The whole document is built before anything is printed, so a read that fails without
    // keep_going leaves stdout empty instead of ending in half a dump. The ordered JSON type keeps
    // tables and fields in the schema's order.
    json out = json::object();
    int unread = 0;
    if (table) {
        const Table &t = find_table(s, *table);
        out[t.name] = dump_table(s, t, all, keep_going, unread);
    } else {
        for (const Table &t : s.schema->tables) out[t.name] = dump_table(s, t, all, keep_going, unread);
    }
    if (as_json) {
        std::cout << out.dump(2) << "\n";
    } else {
        // Values are printed as JSON here too, so text is quoted and a line break inside it shows
        // as \n: each field stays on one line.
        for (const auto &[tname, rows] : out.items())
            for (const auto &[row, fields] : rows.items())
                for (const auto &[fname, value] : fields.items())
                    std::cout << tname << "[" << row << "]." << fname << " = " << value.dump() << "\n";
    }
    // The count is shared by all the tables dumped. The rows that were read are already on stdout,
    // and the exit status tells a script that the dump is incomplete.
    if (unread > 0) {
        std::cerr << "q7ctl: " << unread << " fields could not be read and are left out\n";
        return kExitStore;
    }
    return 0;
}

// Stores every value of a `dump --json` document: {table: {row: {field: value}}}.
int cmd_load(const std::string &file) {
    std::ifstream in(file);
    if (!in) usage_failed("cannot read " + file + ": " + std::strerror(errno));
    // With false as the third argument the parser reports bad JSON as a discarded value instead of
    // throwing, so the user gets the message below. This happens before the store is opened, so a
    // bad file creates no store.
    json doc = json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) usage_failed(file + " is not the JSON that q7ctl dump --json prints");
    Store s(Open::create);
    size_t stored = 0;
    // Values are stored one by one as they are met. The first bad name, row or value ends the load
    // there, and nothing here takes back the values set before it.
    for (const auto &[tname, rows] : doc.items()) {
        const Table &t = find_table(s, tname);
        if (!rows.is_object()) usage_failed("table " + tname + " in " + file + " is not an object of rows");
        for (const auto &[row_text, fields] : rows.items()) {
            const int32_t row = parse_row(row_text);
            if (!fields.is_object()) usage_failed(tname + "[" + row_text + "] in " + file + " is not an object");
            for (const auto &[fname, value] : fields.items()) {
                const Table *found = nullptr;
                const Field &f = find_field(s, t.name, row, fname, found);
                // plain() gives back text that set_field can parse: a JSON true becomes "true" and
                // -5 becomes "-5", while a string loses its quotes.
                set_field(s, t, row, f, plain(value));
                ++stored;
            }
        }
    }
    std::cout << "stored " << stored << " values\n";
    return 0;
}

// Reads every field of every row in a child process, so that a store whose reading
// crashes is reported rather than taking q7ctl down. The child reports each field it
// is about to read, then each failure, on a pipe.
// The store is opened in the child too: reading the store's names at the open may crash
// on a damaged page as well. A refused open (a cut file, a damaged meta page, no store)
// comes back as "refused" and is passed on as it is.
int cmd_check() {
    // Holds what the child last said it was about to read. This first value covers a child that
    // dies before its first line arrives.
    std::string where = "the store's names";
    int report[2];
    if (pipe(report) != 0) throw Failure{kExitStore, std::string("cannot make a pipe: ") + std::strerror(errno)};
    // Empties the buffer before the fork, so that the child does not start with a copy of pending
    // output that could be printed twice.
    std::cout.flush();
    const pid_t pid = fork();
    if (pid < 0) throw Failure{kExitStore, std::string("cannot fork: ") + std::strerror(errno)};
    if (pid == 0) {
        // The child keeps only the writing end, and reports in lines: "at X" before a read, "fault
        // X" for a failure, "refused CODE TEXT" for an open that failed, and "done" at the end.
        close(report[0]);
        FILE *out = fdopen(report[1], "w");
        int faults = 0;
        std::fprintf(out, "at the store's names\n");
        // The flush has to come before the risky step: what is still in the stdio buffer is lost
        // when the process is killed, and the parent would then blame the step before.
        std::fflush(out);
        std::unique_ptr<Store> opened;
        try {
            opened = std::make_unique<Store>(Open::existing);
        } catch (const Failure &failure) {
            // The exit code travels with the text so that the parent can throw the same Failure
            // the child caught.
            std::fprintf(out, "refused %d %s\n", failure.exit_code, failure.text.c_str());
            std::fclose(out);
            // _exit ends the child on the spot; returning would carry on in the parent's code, in
            // run() and main().
            _exit(0);
        }
        try {
            Store &s = *opened;
            for (const Table &t : s.schema->tables)
                for (int32_t row = 0; row < t.rows; ++row)
                    for (const Field &f : t.fields) {
                        std::fprintf(out, "at %s[%d].%s\n", t.name.c_str(), static_cast<int>(row), f.name.c_str());
                        // Also pushes out a fault line written for the previous field, so a crash
                        // in this read does not lose it.
                        std::fflush(out);
                        try {
                            // The value is dropped; the read matters for whether it throws or
                            // crashes.
                            read_field(s, t, row, f);
                        } catch (const Failure &failure) {
                            std::fprintf(out, "fault %s\n", failure.text.c_str());
                            ++faults;
                        }
                    }
            // The change journal, every entry of it.
            std::fprintf(out, "at the change journal\n");
            std::fflush(out);
            std::vector<q7_change> batch(64);
            // The walk asks for up to 64 entries after the seq in after, then moves after to the
            // last one received: a first batch ending at seq 64 makes the next call start after
            // 64. An empty batch is the end.
            uint64_t after = 0, lost = 0;
            // Bounded: a damaged journal must not keep the walk going round.
            for (int round = 0; round < 100000; ++round) {
                size_t count = 0;
                if (q7_change_read(s.handle, after, batch.data(), batch.size(), &count, &lost) != Q7_OK) {
                    std::fprintf(out, "fault %s\n", q7_last_error());
                    ++faults;
                    break;
                }
                if (count == 0) break;
                // The last seq must grow with each batch. If it did not, the next call would start
                // at the same place or further back and read the same entries again.
                if (batch[count - 1].seq <= after) {
                    std::fprintf(out, "fault the change journal is out of order after entry %llu\n",
                                 static_cast<unsigned long long>(after));
                    ++faults;
                    break;
                }
                after = batch[count - 1].seq;
            }
        } catch (const Failure &failure) {
            std::fprintf(out, "fault %s\n", failure.text.c_str());
            ++faults;
        }
        // The last line: a reader that ends without it did not finish (a sanitizer's or a
        // handler's exit after a fault signal is no signal to waitpid).
        std::fprintf(out, "done\n");
        std::fclose(out);
        _exit(faults ? 1 : 0);
    }
    // While the parent holds its own copy of the writing end the pipe stays open, and the loop
    // below would wait for an end of file that never comes.
    close(report[1]);
    FILE *in = fdopen(report[0], "r");
    char line[1200];
    int faults = 0;
    std::optional<Failure> refused;
    bool done = false;
    // Reads until the child's end of the pipe closes, and only then waits for it. Waiting first
    // could hang: a child with much to report blocks once the pipe is full.
    while (std::fgets(line, sizeof line, in)) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (text == "done") done = true;
        else if (text.rfind("at ", 0) == 0) where = text.substr(3);
        else if (text.rfind("refused ", 0) == 0) {
            // Skips the 8 characters of "refused ", reads the code and takes what follows the next
            // space as the message. "refused 1 no such store" gives code 1 and "no such store".
            char *rest = nullptr;
            const long code = std::strtol(text.c_str() + 8, &rest, 10);
            // A fault is counted whether or not it is printed, because ++faults runs first; the
            // first 20 are shown and the total comes at the end.
            refused = Failure{static_cast<int>(code), rest && *rest == ' ' ? rest + 1 : ""};
        } else if (text.rfind("fault ", 0) == 0 && ++faults <= 20)
            std::cerr << "q7ctl: damaged: " << text.substr(6) << "\n";
    }
    std::fclose(in);
    int status = 0;
    // A signal that arrives in this process can interrupt the wait, which is then simply begun
    // again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Must come before the test of done: a child whose open was refused exits without sending
    // "done" and would be reported as a killed reader.
    if (refused) throw *refused;
    if (WIFSIGNALED(status)) {
        std::cerr << "q7ctl: damaged: reading " << where << " killed the reader (" << strsignal(WTERMSIG(status))
                  << ")\n";
        return kExitStore;
    }
    if (!done) {
        std::cerr << "q7ctl: damaged: reading " << where << " killed the reader (exit status "
                  << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << ")\n";
        return kExitStore;
    }
    if (faults > 0) {
        std::cerr << "q7ctl: " << faults << " fields of the store are damaged\n";
        return kExitStore;
    }
    std::cout << "every field of the store reads\n";
    return 0;
}

// How a person reads `mdb_dump -a -p DIR` of a store (the layout is in layout.h).
constexpr const char *kLayoutHelp = R"(Store layout (format 2), as `mdb_dump -a -p STOREDIR` shows it:
  q7meta     "format" -> "2"; "id" -> the store's id (32 hex digits, made when it is
             created); "persist" -> a RAM store's snapshot directory
  q7names    table name -> its id, "Table\00Field" -> the field's id (decimal, 1 to 255)
  q7data     one value per key; the key is the 32-bit number
             table id << 24 | field id << 16 | row, in the machine's byte order, so on
             x86 and ARM mdb_dump prints its 4 bytes low first: key \07\00\0a\01 is
             row 7 (07 00), field 10 (0a), table 1. Values: text without its NUL,
             MAC 6 bytes, IPv4 4 bytes, int and uint 4 bytes low first, bool 00 or 01.
  q7journal  at least the newest 4096 changes, key the seq as 8 bytes high first, value
             "time_us\00table\00row\00field\00old\00new"
A store of the first layout (text keys "Table\0Field\0" + row) is moved to this one the
first time it is opened.)";

// The first word of the command line that is no option (nor --store's value): the command.
std::string command_word(int argc, char **argv) {
    // Starts after the program name. For "--store DIR get T 0 F" it steps over DIR and returns
    // "get"; "--store=DIR" is one word starting with a dash and is passed over like other options.
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--store") ++i;
        else if (!word.empty() && word[0] != '-') return word;
    }
    return "";
}

// "12 s ago" for a wall-clock time in microseconds.
std::string age_text(int64_t time_us) {
    // Uses the system clock because the time compared with it is a wall-clock time; a steady clock
    // has no common zero with it. A difference of 12340000 microseconds prints as "12.3 s ago".
    const int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    char text[64];
    std::snprintf(text, sizeof text, "%.1f s ago", static_cast<double>(now_us - time_us) / 1e6);
    return text;
}

int cmd_status() {
    Store s(Open::existing);
    q7_store_info info{};
    if (q7_store_status(s.handle, &info) != Q7_OK) store_failed(Q7_E_STORE);
    std::cout << "id: " << info.id << "\n";
    // A store without snapshots is a normal answer, so it ends in 0 before the snapshot fields are
    // read.
    if (!info.snapshots) {
        std::cout << "snapshots: none (not a RAM store with Q7_PERSIST_DIR)\n";
        return 0;
    }
    std::cout << "snapshots: to " << info.persist_dir << ", at most every " << info.interval_s << " s\n"
              << "last good snapshot: " << (info.last_snapshot_us ? age_text(info.last_snapshot_us) : "none") << "\n"
              << "changes since: " << (info.pending ? "yes" : "no") << "\n"
              << "failed since: " << info.failures;
    if (info.failures) std::cout << ", the last " << age_text(info.last_failure_us) << ": " << info.last_failure;
    std::cout << "\n";
    if (info.overdue) std::cout << "warning: the snapshot is overdue; a power cut now loses more than one interval\n";
    // Failures or an overdue snapshot give 1 although the report was printed in full, so that a
    // monitoring script can go by the exit status alone.
    return info.failures || info.overdue ? kExitStore : 0;
}

int run(int argc, char **argv) {
    CLI::App app{"Look into and change the Q7 store named by --store or Q7_STORE_DIR (default /var/lib/q7store).\n"
                 "Table and field names may be given in any case when that names one of them.",
                 "q7ctl"};
    app.require_subcommand(1);
    // Usage errors name the program, as every other error does.
    app.failure_message(
        [](const CLI::App *cli, const CLI::Error &e) { return "q7ctl: " + CLI::FailureMessage::simple(cli, e); });
    app.set_version_flag("--version", "q7ctl " Q7CTL_VERSION);
    // CLI11 keeps references to these and fills them in parse(), so they have to live as long as
    // app. Commands can share them because exactly one command is accepted per run.
    std::string store, table, row, field, value, file;
    // Optional, so that a dump without TABLE can be told from one that names a table.
    std::optional<std::string> dump_name;
    bool as_json = false, all = false, keep_going = false;
    app.add_option("--store", store, "the store directory (instead of Q7_STORE_DIR)")->check(kivcli::names_a_directory());

    auto add_target = [&](CLI::App *cmd) {
        cmd->add_option("TABLE", table, "table name, e.g. Kivsignature")->required();
        cmd->add_option("ROW", row, "row number, 0 for a single-row table")->required();
        cmd->add_option("FIELD", field, "field name, e.g. DeviceMAC")->required();
    };
    auto *init = app.add_subcommand("init", "open the store, creating it when absent");
    auto *get = app.add_subcommand("get", "print one field (never creates a store)");
    add_target(get);
    auto *set = app.add_subcommand("set", "store one field; VALUE is parsed by the field's type");
    add_target(set);
    set->add_option("VALUE", value,
                    "MAC text (either case), dotted IPv4, decimal number, true/false/1/0, or text")
        ->required();
    auto *dump = app.add_subcommand("dump", "print every field; per-slot rows only when not fresh");
    dump->add_option("TABLE", dump_name, "only this table");
    dump->add_flag("--json", as_json, "print JSON: {table: {row: {field: value}}}, as load reads it");
    dump->add_flag("--all", all, "include per-slot rows that hold fresh values");
    dump->add_flag("--keep-going", keep_going,
                   "leave out fields that do not read (named on stderr, exit 1) instead of stopping");
    auto *load = app.add_subcommand("load", "store every value of a dump --json file (creates the store)");
    load->add_option("FILE", file, "a file printed by q7ctl dump --json")->required();
    auto *snapshot = app.add_subcommand(
        "snapshot", "RAM store (Q7_PERSIST_DIR set): write the snapshot now, whatever the interval");
    auto *restore = app.add_subcommand(
        "restore", "RAM store (Q7_PERSIST_DIR set): replace the store with its snapshot; refused while any "
                   "process has the store open");
    auto *status = app.add_subcommand(
        "status", "the store's id and, for a RAM store, where its snapshots go, the last good one's age and the "
                  "failures since; exit 1 when snapshots fail or are overdue (older than two intervals while "
                  "changes wait)");
    auto *check = app.add_subcommand(
        "check", "read every field of every row; exit 1 naming what is damaged (a cut file, a damaged meta page, "
                 "a field that does not read, or a read that kills the reader)");

    // Set after the commands were added, so that their help does not repeat them.
    app.footer(kLayoutHelp);
    app.set_help_all_flag("--help-all", "every command's help");
    // Handled before parsing, as it is not registered as an option; it comes after the commands
    // and footer are set up, because the text is made from them.
    if (argc == 2 && std::string_view(argv[1]) == "--help-man") {  // the man page's text
        std::cout << kivcli::manual_text(app) << std::flush;
        return 0;
    }
    const std::string command = command_word(argc, argv);
    const auto named = [&](CLI::App *sub) { return sub->get_name() == command; };
    // Checked ahead of parse() so that a mistyped command is named in the message. An empty
    // command is left to parse(), which handles --help, --version and a missing command.
    if (!command.empty() && app.get_subcommands(named).empty())
        usage_failed("unknown command \"" + command + "\" (q7ctl --help lists the commands)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // Prints the message through failure_message; its own return code is dropped in favour of
        // 2, the status for bad usage.
        app.exit(e);
        return kExitUsage;
    }
    // Done before any command runs, since the q7 calls below are given no directory. The last
    // argument replaces a value already in the environment, so --store wins over it.
    if (!store.empty()) setenv("Q7_STORE_DIR", store.c_str(), 1);
    if (*init) {
        // Opening is the whole command: the constructor creates the store if it is absent, and the
        // destructor closes it on return.
        Store s(Open::create);
        return 0;
    }
    if (*get) return cmd_get(table, row, field);
    if (*set) return cmd_set(table, row, field, value);
    if (*load) return cmd_load(file);
    if (*check) return cmd_check();
    if (*status) return cmd_status();
    if (*snapshot) {
        Store s(Open::existing);
        if (q7_snapshot(s.handle) != Q7_OK) throw Failure{kExitStore, q7_last_error()};
        q7_store_info info{};
        q7_store_status(s.handle, &info);
        std::cout << "snapshot written to " << info.persist_dir << "/snapshot.mdb\n";
        return 0;
    }
    if (*restore) {
        // No Store is opened for this command: a restore is refused while a process has the store
        // open, and this one would count.
        if (q7_restore() != Q7_OK) throw Failure{kExitStore, q7_last_error()};
        std::cout << "store restored from " << std::getenv("Q7_PERSIST_DIR") << "/snapshot.mdb\n";
        return 0;
    }
    // dump is the one command left, because parse() has made sure that one was given.
    return cmd_dump(dump_name, as_json, all, keep_going);
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const Failure &f) {
        // The one place where a Failure is printed, so commands throw instead of writing their own
        // fatal message.
        std::cerr << "q7ctl: " << f.text << "\n";
        return f.exit_code;
    } catch (const std::exception &e) {
        // Exceptions from the libraries or the standard library end here and count as a failure of
        // the store, exit status 1.
        std::cerr << "q7ctl: " << e.what() << "\n";
        return kExitStore;
    }
}
