// The C interface of the store. Each extern "C" function is a thin shell: it resolves
// table, row and field against the schema, checks the value, and hands the encoded
// bytes to store.cpp. Nothing is thrown across the boundary.
#include "q7lib.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "faults.h"
#include "layout.h"
#include "schema.h"
#include "store.h"

// Turns C calls that name a table, row and field into single reads or writes of encoded bytes, and
// reports failure as a status code plus a per-thread text. A handle from q7_init_ex ties a schema
// to a store environment; the data accessors go through guarded, then a get or set helper, then
// resolve, then read_value or commit. The key and field in a Target may be used only after resolve
// has returned Q7_OK. Failures detected here go through fail, which fills the record that
// q7_error_string and q7_last_error read later. The journal, lock file and snapshot calls skip
// name lookup and check just their pointers and the environment.
struct q7_handle {
    // Obtained from acquire_env and given back through release_env in q7_destroy. The struct has
    // no destructor of its own for it, so deleting a handle does not release the environment.
    q7::Env *env = nullptr;
    // Shared ownership keeps the Table and Field objects alive for as long as the handle, so the
    // raw pointers that resolve puts in a Target stay valid throughout a call.
    std::shared_ptr<const q7::Schema> schema;
    std::vector<uint32_t> key_base;       // by Field::index: where this store keeps the field
};

namespace q7 {
namespace {

// ---- error texts ----

const char *status_text(int status) {
    switch (status) {
// Q7_STATUS_MAP expands this macro once per listed status, giving one case each; the name argument
// is unused here. Two entries with the same value would be duplicate cases and fail to compile. A
// value outside the map leaves the switch and gets the fallback text.
#define Q7_STATUS_TEXT(name, value, text) \
    case value: return text;
        Q7_STATUS_MAP(Q7_STATUS_TEXT)
#undef Q7_STATUS_TEXT
    }
    return "unknown store status";
}

// The calling thread's last failure, with the table, row and field it concerned.
struct LastError {
    // Q7_OK here means that nothing has failed yet on this thread. Successful calls do not reset
    // it, so after a failure the record stays until the next failure replaces it.
    int status = 0;
    char text[1024] = {};  // room for a store path and the reason
};
// One record per thread, so threads that fail at the same time cannot overwrite each other's text.
thread_local LastError t_error;

// Records the detail of a failure and returns its status.
[[gnu::format(printf, 2, 3), gnu::cold, gnu::noinline]] int fail(int status, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // vsnprintf cuts an overlong message to the buffer and still ends it with a zero byte. It
    // writes into storage that already exists, which is why fail can also report running out of
    // memory.
    vsnprintf(t_error.text, sizeof t_error.text, format, args);
    va_end(args);
    t_error.status = status;
    return status;
}

// Names as the caller gave them, bounded so a stray pointer cannot flood the text.
constexpr int kShown = 80;

// ---- resolving a call ----

struct Target {
    const char *table_name = nullptr, *field_name = nullptr;
    int32_t row = 0;
    const Field *field = nullptr;
    uint32_t key = 0;
    int32_t table_rows = 0;

    // "Table[row].Field" for messages; formatted only when a call fails.
    struct Where {
        // Room for the worst case: two names of 80 bytes, 11 characters for a row such as
        // -2147483648, the three characters of "[" and "].", and the final zero come to 175 of the
        // 176 bytes.
        char text[2 * kShown + 16];
    };
    Where where() const {
        Where w;
        std::snprintf(w.text, sizeof w.text, "%.*s[%d].%.*s", kShown, table_name, static_cast<int>(row), kShown,
                      field_name);
        return w;
    }
};

// Decides which accessor may touch which field type. Reads are wider than writes in two places:
// get_ascii also takes Enum and get_uint also takes Int, while each setter accepts exactly one
// type. The switch has no default, so an Op that is not listed is refused.
inline bool accessor_fits(Op op, Type type) {
    switch (op) {
    case Op::get_ascii: return type == Type::Ascii || type == Type::Enum;  // enums read as their text
    case Op::get_string: case Op::set_string: return type == Type::String;
    case Op::get_enum: case Op::set_enum: return type == Type::Enum;
    case Op::get_mac: case Op::set_mac: return type == Type::Mac;
    case Op::get_ipv4: case Op::set_ipv4: return type == Type::Ipv4;
    case Op::get_uint: return type == Type::Uint || type == Type::Int;      // ints read as their bits
    case Op::get_bool: case Op::set_bool: return type == Type::Bool;
    case Op::set_ascii: return type == Type::Ascii;
    case Op::set_int: return type == Type::Int;
    case Op::set_uint: return type == Type::Uint;
    }
    return false;
}

// Per-thread memo of resolved names, keyed by the caller's name pointers (call sites
// pass the same literals again and again) and confirmed by content, so a reused buffer
// holding another name is never mistaken. A schema id is never reused, so an entry of
// a released schema can never match.
struct Resolved {
    uint64_t schema_id;
    const char *table_arg, *field_arg;
    const Table *table;
    const Field *field;
};
// Must stay a power of two, because memo_slot masks with kMemoSize - 1 to get an index from 0 to
// 15.
constexpr size_t kMemoSize = 16;
// The initial-exec model reads the array at a fixed offset from the thread pointer, without a
// lookup call. The price is space in the static TLS block, which is limited when a library is
// loaded with dlopen, so the array should stay small: 16 entries of 40 bytes make 640 bytes on a
// 64-bit target.
thread_local Resolved t_memo[kMemoSize] __attribute__((tls_model("initial-exec")));

// One pass over the caller's text, which may be shorter than `name` (no strlen first).
bool same_name(const char *arg, const std::string &name) { return std::strcmp(arg, name.c_str()) == 0; }

// Mixes the two addresses into a slot number; the shifts drop low bits that tend to be equal
// through alignment. For table 0x1000 and field 0x2000 the terms are 0x200, 0x100 and 0x8, their
// XOR is 0x308, and the mask leaves slot 8. Pairs that collide simply replace each other.
Resolved &memo_slot(const char *table, const char *field) {
    const auto a = reinterpret_cast<uintptr_t>(table), b = reinterpret_cast<uintptr_t>(field);
    return t_memo[((a >> 3) ^ (b >> 5) ^ (a >> 9)) & (kMemoSize - 1)];
}

// The table and field a call names; null table: no such table; null field: no such field.
inline void find_names(const Schema &schema, const char *table, const char *field, const Table *&tab, const Field *&f) {
    Resolved &m = memo_slot(table, field);
    // The order of these tests matters. An unused slot is all zero and fails on table_arg, since
    // resolve has already refused null names, so its null table is never followed. The schema id
    // must match before m.table is read, because only the handle's own schema is known to be
    // alive.
    if (m.schema_id == schema.id && m.table_arg == table && m.field_arg == field && same_name(table, m.table->name) &&
        same_name(field, m.field->name)) {
        tab = m.table;
        f = m.field;
        return;
    }
    tab = schema.find(table);
    f = tab ? tab->find(field) : nullptr;
    // Only complete hits are remembered: the test above follows m.table and m.field without a null
    // check. A misspelled name is therefore looked up again on each call.
    if (f) m = Resolved{schema.id, table, field, tab, f};
}

enum class Faults { kTake, kPeek };

// Checks everything a call needs before it touches the store. `value_missing` is true
// when the caller's value or buffer pointer is null. A refusal's text is made by fail(),
// out of the usual path. `faults` kPeek: a fault rule that matches refuses the call, but is
// not used up (see get_rows).
inline int resolve(q7_handle *h, Op op, const char *table, int32_t row, const char *field, bool value_missing,
                   Target &t, Faults faults = Faults::kTake) {
    if (!h || !table || !field || value_missing) [[unlikely]] {
        const char *what = !h ? "handle" : !table ? "table" : !field ? "field" : "value";
        if (table && field)
            return fail(Q7_E_NULL, "%s (%s) in q7_%s on %.*s[%d].%.*s", status_text(Q7_E_NULL), what, op_name(op),
                        kShown, table, static_cast<int>(row), kShown, field);
        return fail(Q7_E_NULL, "%s (%s) in q7_%s", status_text(Q7_E_NULL), what, op_name(op));
    }
    t.table_name = table;
    t.field_name = field;
    t.row = row;
    if (!env_usable(h->env)) [[unlikely]]
        return fail(Q7_E_FORKED, "%s: q7_%s on %s; call q7_init_ex in the child", status_text(Q7_E_FORKED),
                    op_name(op), t.where().text);
    if (int injected = faults == Faults::kTake ? match_fault(op, table, row, field) : peek_fault(op, table, row, field))
        [[unlikely]] {
        return injected == Q7_E_INJECTED
                   ? fail(injected, "%s for q7_%s on %s", status_text(injected), op_name(op), t.where().text)
                   : fail(injected, "%s for %s (injected fault)", status_text(injected), t.where().text);
    }
    const Table *tab = nullptr;
    find_names(*h->schema, table, field, tab, t.field);
    if (!tab) [[unlikely]]
        return fail(Q7_E_NO_TABLE, "%s %.*s", status_text(Q7_E_NO_TABLE), kShown, table);
    if (row < 0 || row >= tab->rows) [[unlikely]]
        return fail(Q7_E_NO_ROW, "%s %.*s[%d] (rows 0 to %d)", status_text(Q7_E_NO_ROW), kShown, table,
                    static_cast<int>(row), static_cast<int>(tab->rows - 1));
    if (!t.field) [[unlikely]]
        return fail(Q7_E_NO_FIELD, "%s %s", status_text(Q7_E_NO_FIELD), t.where().text);
    if (!accessor_fits(op, t.field->type)) [[unlikely]]
        return fail(Q7_E_TYPE, "%s %s (q7_%s on a %s field)", status_text(Q7_E_TYPE), t.where().text, op_name(op),
                    type_name(t.field->type));
    t.table_rows = tab->rows;
    t.key = data_key(h->key_base[t.field->index], row);
    return Q7_OK;
}

int store_failure(int status, const Target &t, const std::string &detail) {
    return fail(status, "%s for %s: %s", status_text(status), t.where().text, detail.c_str());
}

// ---- reads ----

int get_text(q7_handle *h, Op op, const char *table, int32_t row, const char *field, char *buffer, size_t size) {
    // Counted before any check, so refused reads are included in kGets.
    bump(kGets);
    Target t;
    // A size of 0 is treated like a missing buffer. It has to be refused here, because size - 1 in
    // the callback would wrap round to the largest size_t. This form of test also depends on Q7_OK
    // being zero.
    if (int rc = resolve(h, op, table, row, field, !buffer || size == 0, t)) return rc;
    std::string detail;
    int rc = read_value(h->env, t.key, [&](const Stored &s) {
        // An entry that is not in the store reads as the field's fresh value rather than as an
        // error. The copy is made inside the callback, so nothing here depends on s.bytes once
        // read_value has returned.
        std::string_view text = s.found ? s.bytes : std::string_view(t.field->fresh);
        // One byte is kept for the final zero. With size 5 and the value "enabled", n is min(7, 4)
        // = 4, so the caller gets "enab" and still sees Q7_OK.
        size_t n = std::min(text.size(), size - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
        return Q7_OK;
    }, detail);
    return rc == Q7_OK ? rc : store_failure(rc, t, detail);
}

// The widths are the accessors' own constants: a copy of a known size is a move or two
// where a copy of any size would be a call.
void copy_fixed(void *out, const char *bytes, size_t width) {
    // The cases are the widths passed by the accessors below: 6 for mac, 4 for ipv4 and uint, 1
    // for bool. A new width still works through the default branch.
    switch (width) {
    case 6: std::memcpy(out, bytes, 6); return;
    case 4: std::memcpy(out, bytes, 4); return;
    case 1: std::memcpy(out, bytes, 1); return;
    default: std::memcpy(out, bytes, width); return;
    }
}

// Mac, ipv4, uint and bool values: fixed width, copied out only when whole.
int get_fixed(q7_handle *h, Op op, const char *table, int32_t row, const char *field, void *out, size_t width) {
    bump(kGets);
    Target t;
    if (int rc = resolve(h, op, table, row, field, out == nullptr, t)) return rc;
    std::string detail;
    int rc = read_value(h->env, t.key, [&](const Stored &s) {
        std::string_view bytes = s.found ? s.bytes : std::string_view(t.field->fresh);
        // Refuses before anything is copied, so out keeps its old content when the length is
        // wrong. A 4-byte entry read as a MAC gives Q7_E_STORE with "stored value has 4 bytes".
        if (bytes.size() != width) {
            detail = "stored value has " + std::to_string(bytes.size()) + " bytes";
            // Both returns are cast to int because a lambda without a declared return type must
            // deduce the same type from all of its returns.
            return static_cast<int>(Q7_E_STORE);
        }
        copy_fixed(out, bytes.data(), width);
        return static_cast<int>(Q7_OK);
    }, detail);
    return rc == Q7_OK ? rc : store_failure(rc, t, detail);
}

// One field of many rows (q7_get_rows): the accessor each access stands for, and the
// width of a fixed value (0: a text, cut to the caller's size).
struct RowsAccess {
    Op op;
    size_t width;
};
bool rows_access(int access, RowsAccess &out) {
    switch (access) {
    case Q7_ROWS_ASCII: out = {Op::get_ascii, 0}; return true;
    case Q7_ROWS_STRING: out = {Op::get_string, 0}; return true;
    case Q7_ROWS_ENUM: out = {Op::get_enum, 0}; return true;
    case Q7_ROWS_MAC: out = {Op::get_mac, 6}; return true;
    case Q7_ROWS_IPV4: out = {Op::get_ipv4, 4}; return true;
    case Q7_ROWS_UINT: out = {Op::get_uint, 4}; return true;
    case Q7_ROWS_BOOL: out = {Op::get_bool, 1}; return true;
    }
    return false;
}

// Every row is checked (names, range, type, fault rules) before the first value is read,
// so a refusal writes nothing; a value that turns out unreadable stops the walk there.
int get_rows(q7_handle *h, int access, const char *table, const char *field, const int32_t *rows, size_t count,
             void *out, size_t stride, size_t size) {
    RowsAccess a{};
    if (!rows_access(access, a)) return fail(Q7_E_TYPE, "%s: q7_get_rows access %d", status_text(Q7_E_TYPE), access);
    const bool sizes_wrong = size == 0 || (a.width != 0 && size != a.width) || stride < size;
    if (count > 0 && (rows == nullptr || out == nullptr || sizes_wrong))
        return fail(Q7_E_NULL, "%s (rows, output or its sizes) in q7_get_rows", status_text(Q7_E_NULL));
    if (count == 0) return Q7_OK;
    std::vector<uint32_t> keys(count);
    // The names are resolved once; a row that is in the table and meets no fault rule
    // needs no more, any other goes through resolve() for its refusal.
    Target t;
    if (int rc = resolve(h, a.op, table, rows[0], field, false, t, Faults::kPeek)) return rc;
    const uint32_t key_base = data_key(h->key_base[t.field->index], 0);
    for (size_t i = 0; i < count; ++i) {
        const int32_t row = rows[i];
        const bool plain = row >= 0 && row < t.table_rows && peek_fault(a.op, table, row, field) == 0;
        if (!plain) {
            Target refused;
            if (int rc = resolve(h, a.op, table, row, field, false, refused, Faults::kPeek)) return rc;
        }
        keys[i] = data_key(key_base, row);
        bump(kGets);
    }
    std::string detail;
    char *const base = static_cast<char *>(out);
    const int rc = read_values(
        h->env, count, [&](size_t i) { return keys[i]; },
        [&](size_t i, const Stored &s) {
            std::string_view bytes = s.found ? s.bytes : std::string_view(t.field->fresh);
            char *place = base + i * stride;
            if (a.width == 0) {
                const size_t n = std::min(bytes.size(), size - 1);
                std::memcpy(place, bytes.data(), n);
                place[n] = '\0';
                return static_cast<int>(Q7_OK);
            }
            if (bytes.size() != a.width) {
                t.row = rows[i];
                detail = "stored value has " + std::to_string(bytes.size()) + " bytes";
                return static_cast<int>(Q7_E_STORE);
            }
            copy_fixed(place, bytes.data(), a.width);
            return static_cast<int>(Q7_OK);
        },
        detail);
    return rc == Q7_OK ? rc : store_failure(rc, t, detail);
}

// ---- writes ----

// Most writes store the value already held (callers rewrite whole tables), so a read
// decides first (`same`); the write transaction checks again under the write lock. An
// event field is an announcement: it always commits.
inline int holds_value(q7_handle *h, const Target &t, std::string_view bytes, bool &same, std::string &detail) {
    same = false;
    const Field &f = *t.field;
    if (f.event) return Q7_OK;
    return read_value(
        h->env, t.key,
        [&](const Stored &s) {
            same = (s.found ? s.bytes : std::string_view(f.fresh)) == bytes;
            return static_cast<int>(Q7_OK);
        },
        detail);
}

int commit(q7_handle *h, const Target &t, std::string_view bytes) {
    std::string detail;
    const Field &f = *t.field;
    bool same = false;
    int rc = holds_value(h, t, bytes, same, detail);
    if (rc != Q7_OK) return store_failure(rc, t, detail);
    bool changed = false;
    const ChangeNote note{t.table_name, f.name, t.row, f.type};
    if (!same && (rc = write_value(h->env, t.key, bytes, f.fresh, f.event, note, changed, detail)) != Q7_OK)
        return store_failure(rc, t, detail);
    bump(changed ? kCommits : kUnchanged);
    return Q7_OK;
}

// A text value's own checks: an enum's value must be listed, any other text fit.
int check_text(const Target &t, const char *text) {
    const std::string_view value(text);
    const Field &f = *t.field;
    if (f.type == Type::Enum) {
        bool listed = false;
        for (const auto &v : f.values) listed = listed || v == value;
        if (!listed)
            return fail(Q7_E_ENUM, "%s for %s (\"%.*s\")", status_text(Q7_E_ENUM), t.where().text, kShown, text);
    } else if (value.size() > f.max_len) {
        return fail(Q7_E_TOO_LONG, "%s for %s (%zu > %u)", status_text(Q7_E_TOO_LONG), t.where().text, value.size(),
                    static_cast<unsigned>(f.max_len));
    }
    return Q7_OK;
}

int set_text(q7_handle *h, Op op, const char *table, int32_t row, const char *field, const char *text) {
    bump(kSets);
    Target t;
    if (int rc = resolve(h, op, table, row, field, text == nullptr, t)) return rc;
    if (int rc = check_text(t, text)) return rc;
    return commit(h, t, text);
}

// The bytes are stored exactly as they lie in memory, so integers keep the machine's byte order
// and get_fixed can copy them straight back. The width must equal the one the matching getter
// expects, or later reads fail its length check.
int set_fixed(q7_handle *h, Op op, const char *table, int32_t row, const char *field, const void *value,
              size_t width) {
    bump(kSets);
    Target t;
    if (int rc = resolve(h, op, table, row, field, value == nullptr, t)) return rc;
    return commit(h, t, std::string_view(static_cast<const char *>(value), width));
}

// ---- many fields in one commit ----

// The accessor each q7_field_access stands for.
bool field_access(int access, Op &op) {
    switch (access) {
    case Q7_FIELD_ASCII: op = Op::set_ascii; return true;
    case Q7_FIELD_STRING: op = Op::set_string; return true;
    case Q7_FIELD_ENUM: op = Op::set_enum; return true;
    case Q7_FIELD_MAC: op = Op::set_mac; return true;
    case Q7_FIELD_IPV4: op = Op::set_ipv4; return true;
    case Q7_FIELD_INT: op = Op::set_int; return true;
    case Q7_FIELD_UINT: op = Op::set_uint; return true;
    case Q7_FIELD_BOOL: op = Op::set_bool; return true;
    }
    return false;
}

// An item of q7_set_fields that passed its checks, on its way to the store.
struct FieldWrite {
    size_t index = 0;
    Target target;
    std::string_view text;  // an ascii, string or enum value
    size_t width = 0;       // else the width of the value in `fixed`
    char fixed[6] = {};

    std::string_view bytes() const { return width ? std::string_view(fixed, width) : text; }
};

// The checks of set_text and set_fixed for one item: Q7_OK with `out` ready to write.
int check_field_write(q7_handle *h, const q7_field_write &item, FieldWrite &out) {
    bump(kSets);
    Op op{};
    if (!field_access(item.access, op))
        return fail(Q7_E_TYPE, "%s: q7_set_fields access %d", status_text(Q7_E_TYPE), item.access);
    const bool text = op == Op::set_ascii || op == Op::set_string || op == Op::set_enum;
    Target &t = out.target;
    if (int rc = resolve(h, op, item.table, item.row, item.field, text && item.value.text == nullptr, t)) return rc;
    if (text) {
        if (int rc = check_text(t, item.value.text)) return rc;
        out.text = item.value.text;
        return Q7_OK;
    }
    out.width = 4;
    switch (op) {
    case Op::set_mac:
        out.width = 6;
        std::memcpy(out.fixed, item.value.mac, 6);
        break;
    case Op::set_ipv4: std::memcpy(out.fixed, item.value.ipv4, 4); break;
    case Op::set_int: std::memcpy(out.fixed, &item.value.int_value, 4); break;
    case Op::set_uint: std::memcpy(out.fixed, &item.value.uint_value, 4); break;
    default:
        out.width = 1;
        out.fixed[0] = item.value.bool_value ? 1 : 0;
        break;
    }
    return Q7_OK;
}

// What a failed item leaves for its report: its status and its text.
struct FieldFailure {
    size_t index;
    int status;
    std::string text;
};

// The statuses of q7_set_fields, kept in item order whatever step refused an item.
class FieldOutcomes {
public:
    FieldOutcomes(size_t count, int *statuses) : statuses_(statuses) {
        if (statuses_) std::fill(statuses_, statuses_ + count, static_cast<int>(Q7_OK));
    }
    // Records the failure that fail() has just described.
    void failed(size_t index, int status) {
        if (statuses_) statuses_[index] = status;
        failures_.push_back(FieldFailure{index, status, t_error.text});
    }
    // Tells the caller of each failure in item order, the thread's last error being that
    // item's during the call and the last item's after. Returns the last status.
    int report(q7_field_failure on_failure, void *context) {
        std::stable_sort(failures_.begin(), failures_.end(),
                         [](const FieldFailure &a, const FieldFailure &b) { return a.index < b.index; });
        for (const FieldFailure &f : failures_) {
            fail(f.status, "%s", f.text.c_str());
            if (on_failure) on_failure(context, f.index, f.status);
        }
        if (!failures_.empty()) fail(failures_.back().status, "%s", failures_.back().text.c_str());
        return failures_.empty() ? static_cast<int>(Q7_OK) : failures_.back().status;
    }

private:
    int *statuses_;
    std::vector<FieldFailure> failures_;
};

// Whether an item before writes[at] writes its key. A list of a few dozen is searched;
// a longer one is indexed as it goes (call with at = 0, 1, 2, ...).
class EarlierKeys {
public:
    bool written_before(const std::vector<FieldWrite> &writes, size_t at) {
        const uint32_t key = writes[at].target.key;
        if (writes.size() <= kSearched) {
            for (size_t i = 0; i < at; ++i)
                if (writes[i].target.key == key) return true;
            return false;
        }
        return !seen_.insert(key).second;
    }

private:
    static constexpr size_t kSearched = 64;
    std::unordered_set<uint32_t> seen_;
};

// The items that pass their checks, in item order; the others' failures are recorded.
std::vector<FieldWrite> checked_items(q7_handle *h, const q7_field_write *items, size_t count,
                                      FieldOutcomes &outcomes) {
    std::vector<FieldWrite> checked;
    checked.reserve(count);  // never grows: the writes below point into it
    for (size_t i = 0; i < count; ++i) {
        FieldWrite w;
        w.index = i;
        if (int rc = check_field_write(h, items[i], w)) {
            outcomes.failed(i, rc);
            continue;
        }
        checked.push_back(w);
    }
    return checked;
}

// The checked items whose value differs from the one held, as the store's writes.
struct Changes {
    std::vector<const FieldWrite *> items;
    std::vector<ValueWrite> values;
};

Changes changes_among(q7_handle *h, const std::vector<FieldWrite> &checked, FieldOutcomes &outcomes) {
    Changes changes;
    changes.items.reserve(checked.size());
    changes.values.reserve(checked.size());
    EarlierKeys earlier;
    for (size_t i = 0; i < checked.size(); ++i) {
        const FieldWrite &w = checked[i];
        bool same = false;
        std::string detail;
        // A key written by an item before this one is left to the write transaction,
        // which sees that item's value.
        if (!earlier.written_before(checked, i)) {
            if (int rc = holds_value(h, w.target, w.bytes(), same, detail)) {
                outcomes.failed(w.index, store_failure(rc, w.target, detail));
                continue;
            }
        }
        if (same) {
            bump(kUnchanged);
            continue;
        }
        const Field &f = *w.target.field;
        changes.items.push_back(&w);
        changes.values.push_back(ValueWrite{w.target.key, w.bytes(), f.fresh, f.event,
                                            ChangeNote{w.target.table_name, f.name, w.target.row, f.type}, false});
    }
    return changes;
}

// All the changes in one transaction; when it fails, it kept nothing, and each is written
// as its single set writes it.
void write_changes(q7_handle *h, Changes &changes, FieldOutcomes &outcomes) {
    std::vector<ValueWrite> &values = changes.values;
    if (values.empty()) return;
    std::string detail;
    if (write_values(h->env, values.data(), values.size(), detail) == Q7_OK) {
        bool any = false;
        for (const ValueWrite &v : values) {
            any = any || v.changed;
            if (!v.changed) bump(kUnchanged);
        }
        if (any) bump(kCommits);
        return;
    }
    for (size_t i = 0; i < values.size(); ++i) {
        ValueWrite &v = values[i];
        bool changed = false;
        std::string why;
        if (int rc = write_value(h->env, v.key, v.bytes, v.fresh, v.always, v.note, changed, why)) {
            outcomes.failed(changes.items[i]->index, store_failure(rc, changes.items[i]->target, why));
            continue;
        }
        bump(changed ? kCommits : kUnchanged);
    }
}

int set_fields(q7_handle *h, const q7_field_write *items, size_t count, int *statuses, q7_field_failure on_failure,
               void *context) {
    if (count > 0 && items == nullptr) return fail(Q7_E_NULL, "%s (items) in q7_set_fields", status_text(Q7_E_NULL));
    FieldOutcomes outcomes(count, statuses);
    const std::vector<FieldWrite> checked = checked_items(h, items, count, outcomes);
    Changes changes = changes_among(h, checked, outcomes);
    write_changes(h, changes, outcomes);
    return outcomes.report(on_failure, context);
}

// ---- the journal ----

int check_journal_call(q7_handle *h, const char *call, bool pointers_given) {
    if (!h || !pointers_given) return fail(Q7_E_NULL, "%s (%s) in %s", status_text(Q7_E_NULL), !h ? "handle" : "output", call);
    if (!env_usable(h->env))
        return fail(Q7_E_FORKED, "%s: %s; call q7_init_ex in the child", status_text(Q7_E_FORKED), call);
    return Q7_OK;
}

int journal_failure(int status, const char *call, const std::string &detail) {
    return fail(status, "%s in %s: %s", status_text(status), call, detail.c_str());
}

// Runs `body`, turning anything thrown into a store status.
template <typename Body>
int guarded(Body &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return fail(Q7_E_STORE, "%s: out of memory", status_text(Q7_E_STORE));
    } catch (...) {
        return fail(Q7_E_STORE, "%s: unexpected failure", status_text(Q7_E_STORE));
    }
}

}  // namespace
}  // namespace q7

using namespace q7;

extern "C" {

// Returns null on failure, with the reason left in the thread's record, as there is no status to
// return. The order is fixed by need: the schema and the environment must both exist before
// bind_schema can fill key_base from them.
Q7LIB_API q7_handle *q7_init_ex(int flags) {
    try {
        if (take_init_fault()) {
            fail(Q7_E_INJECTED, "%s: q7_init_ex refused", status_text(Q7_E_INJECTED));
            return nullptr;
        }
        // Any bit other than Q7_OPEN_EXISTING is refused, so an unknown flag is reported rather
        // than ignored.
        if ((flags & ~Q7_OPEN_EXISTING) != 0) {
            fail(Q7_E_STORE, "%s: q7_init_ex flags must be 0 or Q7_OPEN_EXISTING, not %d", status_text(Q7_E_STORE),
                 flags);
            return nullptr;
        }
        std::string error;
        auto handle = std::make_unique<q7_handle>();
        handle->schema = load_schema(error);
        if (!handle->schema) {
            fail(Q7_E_SCHEMA, "%s: %s", status_text(Q7_E_SCHEMA), error.c_str());
            return nullptr;
        }
        handle->env = acquire_env((flags & Q7_OPEN_EXISTING) == 0, error);
        if (!handle->env) {
            fail(Q7_E_STORE, "%s: %s", status_text(Q7_E_STORE), error.c_str());
            return nullptr;
        }
        if (bind_schema(handle->env, *handle->schema, handle->key_base, error) != Q7_OK) {
            // The unique_ptr frees only the handle, so the environment acquired just above has to
            // be given back explicitly before this return.
            release_env(handle->env);
            fail(Q7_E_STORE, "%s: %s", status_text(Q7_E_STORE), error.c_str());
            return nullptr;
        }
        // Ownership passes to the caller, who ends it with q7_destroy.
        return handle.release();
    } catch (...) {
        fail(Q7_E_STORE, "%s: q7_init_ex failed", status_text(Q7_E_STORE));
        return nullptr;
    }
}

// Accepts null as a no-op. The environment is released first, while the handle still holds the
// pointer; an exception from that step is swallowed so the handle is freed anyway and nothing
// reaches the C caller.
Q7LIB_API void q7_destroy(q7_handle *handle) {
    if (!handle) return;
    try {
        release_env(handle->env);
    } catch (...) {
    }
    delete handle;
}

Q7LIB_API int q7_get_ascii(q7_handle *h, const char *table, int32_t row, const char *field, char *buffer, size_t size) {
    return guarded([&] { return get_text(h, Op::get_ascii, table, row, field, buffer, size); });
}
Q7LIB_API int q7_get_string(q7_handle *h, const char *table, int32_t row, const char *field, char *buffer, size_t size) {
    return guarded([&] { return get_text(h, Op::get_string, table, row, field, buffer, size); });
}
Q7LIB_API int q7_get_enum(q7_handle *h, const char *table, int32_t row, const char *field, char *buffer, size_t size) {
    return guarded([&] { return get_text(h, Op::get_enum, table, row, field, buffer, size); });
}
Q7LIB_API int q7_get_mac(q7_handle *h, const char *table, int32_t row, const char *field, uint8_t mac[6]) {
    return guarded([&] { return get_fixed(h, Op::get_mac, table, row, field, mac, 6); });
}
Q7LIB_API int q7_get_ipv4(q7_handle *h, const char *table, int32_t row, const char *field, uint8_t ipv4[4]) {
    return guarded([&] { return get_fixed(h, Op::get_ipv4, table, row, field, ipv4, 4); });
}
// Also serves Int fields, whose 32 bits are returned unchanged: -1 stored by q7_set_int reads as
// 4294967295, and the caller converts it back.
Q7LIB_API int q7_get_uint(q7_handle *h, const char *table, int32_t row, const char *field, uint32_t *value) {
    return guarded([&] { return get_fixed(h, Op::get_uint, table, row, field, value, sizeof *value); });
}
Q7LIB_API int q7_get_bool(q7_handle *h, const char *table, int32_t row, const char *field, uint8_t *value) {
    return guarded([&] { return get_fixed(h, Op::get_bool, table, row, field, value, 1); });
}

Q7LIB_API int q7_get_rows(q7_handle *h, int access, const char *table, const char *field, const int32_t *rows,
                          size_t count, void *out, size_t stride, size_t size) {
    return guarded([&] { return get_rows(h, access, table, field, rows, count, out, stride, size); });
}

Q7LIB_API int q7_set_ascii(q7_handle *h, const char *table, int32_t row, const char *field, const char *text) {
    return guarded([&] { return set_text(h, Op::set_ascii, table, row, field, text); });
}
Q7LIB_API int q7_set_string(q7_handle *h, const char *table, int32_t row, const char *field, const char *text) {
    return guarded([&] { return set_text(h, Op::set_string, table, row, field, text); });
}
Q7LIB_API int q7_set_enum(q7_handle *h, const char *table, int32_t row, const char *field, const char *text) {
    return guarded([&] { return set_text(h, Op::set_enum, table, row, field, text); });
}
Q7LIB_API int q7_set_mac(q7_handle *h, const char *table, int32_t row, const char *field, const uint8_t mac[6]) {
    return guarded([&] { return set_fixed(h, Op::set_mac, table, row, field, mac, 6); });
}
Q7LIB_API int q7_set_ipv4(q7_handle *h, const char *table, int32_t row, const char *field, const uint8_t ipv4[4]) {
    return guarded([&] { return set_fixed(h, Op::set_ipv4, table, row, field, ipv4, 4); });
}
Q7LIB_API int q7_set_int(q7_handle *h, const char *table, int32_t row, const char *field, int32_t value) {
    // The conversion to unsigned is modulo 2^32, so -1 becomes 0xFFFFFFFF and no information is
    // lost.
    const uint32_t bits = static_cast<uint32_t>(value);
    return guarded([&] { return set_fixed(h, Op::set_int, table, row, field, &bits, sizeof bits); });
}
Q7LIB_API int q7_set_uint(q7_handle *h, const char *table, int32_t row, const char *field, uint32_t value) {
    return guarded([&] { return set_fixed(h, Op::set_uint, table, row, field, &value, sizeof value); });
}
Q7LIB_API int q7_set_bool(q7_handle *h, const char *table, int32_t row, const char *field, uint8_t value) {
    // Any nonzero value is stored as 1. Without this, 1 and 2 would be different bytes, and commit
    // would see a change between two values that both mean true.
    const uint8_t flag = value ? 1 : 0;
    return guarded([&] { return set_fixed(h, Op::set_bool, table, row, field, &flag, 1); });
}

Q7LIB_API int q7_set_fields(q7_handle *h, const q7_field_write *items, size_t count, int *statuses,
                            q7_field_failure on_failure, void *context) {
    return guarded([&] { return set_fields(h, items, count, statuses, on_failure, context); });
}

Q7LIB_API int q7_change_token_get(q7_handle *h, q7_change_token *token) {
    return guarded([&] {
        if (int rc = check_journal_call(h, "q7_change_token_get", token != nullptr)) return rc;
        std::string detail;
        if (int rc = change_token(h->env, token->store, token->commit, detail))
            return journal_failure(rc, "q7_change_token_get", detail);
        return static_cast<int>(Q7_OK);
    });
}

Q7LIB_API int q7_change_last(q7_handle *h, uint64_t *seq) {
    return guarded([&] {
        if (int rc = check_journal_call(h, "q7_change_last", seq != nullptr)) return rc;
        // Read into a local first, so the caller's seq is written only on success.
        uint64_t last = 0;
        std::string detail;
        if (int rc = journal_last(h->env, last, detail)) return journal_failure(rc, "q7_change_last", detail);
        *seq = last;
        return static_cast<int>(Q7_OK);
    });
}

Q7LIB_API int q7_change_read(q7_handle *h, uint64_t after, q7_change *out, size_t max, size_t *count,
                             uint64_t *lost) {
    return guarded([&] {
        // A null out is allowed when max is 0, since there is then no room to fill. count is
        // required, while lost may be null if the caller does not want that number.
        if (int rc = check_journal_call(h, "q7_change_read", count != nullptr && (out != nullptr || max == 0)))
            return rc;
        size_t n = 0;
        uint64_t missed = 0;
        std::string detail;
        if (int rc = journal_read(h->env, after, out, max, n, missed, detail))
            return journal_failure(rc, "q7_change_read", detail);
        *count = n;
        if (lost) *lost = missed;
        return static_cast<int>(Q7_OK);
    });
}

Q7LIB_API int q7_change_wait(q7_handle *h, uint64_t after, int timeout_ms) {
    return guarded([&] {
        if (int rc = check_journal_call(h, "q7_change_wait", true)) return rc;
        std::string detail;
        const int rc = journal_wait(h->env, after, timeout_ms, detail);
        // A timeout gets its own text, with the sequence number and the wait, because it is not a
        // store failure. It is still recorded as the thread's last error.
        if (rc == Q7_E_TIMEOUT)
            return fail(rc, "%s after seq %llu (%d ms)", status_text(rc), static_cast<unsigned long long>(after),
                        timeout_ms);
        return rc == Q7_OK ? rc : journal_failure(rc, "q7_change_wait", detail);
    });
}

// Gives the detailed text only if status is the one this thread recorded last; otherwise the
// general text. After failure A and then failure B, asking for A yields the general wording. The
// detailed pointer refers to the thread's own buffer, so the next failure overwrites it and it
// ends with the thread.
Q7LIB_API const char *q7_error_string(int status) {
    return t_error.status == status && status != Q7_OK ? t_error.text : status_text(status);
}

// Returns an empty string, not null, while nothing has failed on this thread. The pointer has the
// same limits as the detailed text from q7_error_string.
Q7LIB_API const char *q7_last_error(void) { return t_error.status != Q7_OK ? t_error.text : ""; }

Q7LIB_API int q7_lock_file(q7_handle *h, const char *name, int *fd) {
    return guarded([&] {
        if (!h || !name || !fd)
            return fail(Q7_E_NULL, "%s (%s) in q7_lock_file", status_text(Q7_E_NULL),
                        !h ? "handle" : !name ? "name" : "fd");
        if (!env_usable(h->env))
            return fail(Q7_E_FORKED, "%s: q7_lock_file; call q7_init_ex in the child", status_text(Q7_E_FORKED));
        std::string error;
        // Kept local so that the caller's fd is left untouched when the lock file cannot be
        // opened.
        int opened = -1;
        if (!env_lock_file(h->env, name, opened, error))
            return fail(Q7_E_STORE, "%s: %s", status_text(Q7_E_STORE), error.c_str());
        *fd = opened;
        return static_cast<int>(Q7_OK);
    });
}

Q7LIB_API int q7_snapshot(q7_handle *h) {
    return guarded([&] {
        if (!h) return fail(Q7_E_NULL, "%s (handle) in q7_snapshot", status_text(Q7_E_NULL));
        if (!env_usable(h->env))
            return fail(Q7_E_FORKED, "%s: q7_snapshot; call q7_init_ex in the child", status_text(Q7_E_FORKED));
        std::string error;
        if (!env_snapshot(h->env, error)) return fail(Q7_E_STORE, "%s: %s", status_text(Q7_E_STORE), error.c_str());
        return static_cast<int>(Q7_OK);
    });
}

Q7LIB_API int q7_store_status(q7_handle *h, q7_store_info *info) {
    return guarded([&] {
        if (!h || !info)
            return fail(Q7_E_NULL, "%s (%s) in q7_store_status", status_text(Q7_E_NULL), !h ? "handle" : "info");
        if (!env_usable(h->env))
            return fail(Q7_E_FORKED, "%s: q7_store_status; call q7_init_ex in the child", status_text(Q7_E_FORKED));
        env_status(h->env, *info);
        return static_cast<int>(Q7_OK);
    });
}

// Takes no handle, so there is no environment to test for a fork; restore_store does all the work
// and supplies the reason for a failure.
Q7LIB_API int q7_restore(void) {
    return guarded([&] {
        std::string error;
        if (!restore_store(error)) return fail(Q7_E_STORE, "%s: %s", status_text(Q7_E_STORE), error.c_str());
        return static_cast<int>(Q7_OK);
    });
}

// Needs neither a handle nor the schema, so it can be called before q7_init_ex. Calls refused for
// a null pointer are still counted as conversions.
Q7LIB_API int q7_string2mac(const char *text, uint8_t mac[6]) {
    bump(kConversions);
    if (!text || !mac) return fail(Q7_E_NULL, "%s in q7_string2mac", status_text(Q7_E_NULL));
    if (!parse_mac(text, mac))
        return fail(Q7_E_CONVERT, "%s: \"%.*s\" is not MAC text", status_text(Q7_E_CONVERT), kShown, text);
    return Q7_OK;
}

Q7LIB_API int q7_string2ipv4(const char *text, uint8_t ipv4[4]) {
    bump(kConversions);
    if (!text || !ipv4) return fail(Q7_E_NULL, "%s in q7_string2ipv4", status_text(Q7_E_NULL));
    if (!parse_ipv4(text, ipv4))
        return fail(Q7_E_CONVERT, "%s: \"%.*s\" is not a dotted IPv4 address", status_text(Q7_E_CONVERT), kShown,
                    text);
    return Q7_OK;
}

}  // extern "C"
