// The store's LMDB layout (see layout.h): opening, creating and migrating its databases,
// and the ids behind table and field names.
#include "layout.h"
#include "lmdb_util.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

namespace q7 {
namespace {

constexpr const char *kDataDb = "q7data";
constexpr const char *kNamesDb = "q7names";
constexpr const char *kJournalDb = "q7journal";
constexpr const char *kMetaDb = "q7meta";
constexpr const char *kIdKey = "id";
constexpr uint32_t kMaxId = 255;  // one byte of the key each for table and field
constexpr uint32_t kMaxRow = 0xFFFF;

int refuse(const std::string &text, std::string &error) {
    error = text;
    return MDB_INCOMPATIBLE;
}

std::string printable(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes.substr(0, 48)) {
        char hex[5];
        std::snprintf(hex, sizeof hex, c >= 0x20 && c < 0x7f && c != '\\' ? "%c" : "\\x%02x", c);
        out += hex;
    }
    return out;
}

// The databases of a format 2 store, once its q7meta is open; `flags` MDB_CREATE makes them.
int open_databases(MDB_txn *txn, unsigned flags, Layout &out) {
    int rc = mdb_dbi_open(txn, kDataDb, flags | MDB_INTEGERKEY, &out.data);
    if (rc == 0) rc = mdb_dbi_open(txn, kNamesDb, flags, &out.names);
    if (rc == 0) rc = mdb_dbi_open(txn, kJournalDb, flags, &out.journal);
    return rc;
}

int check_format(MDB_txn *txn, const Layout &layout, const std::string &path, std::string &error) {
    MDB_val key = as_val("format"), value;
    int rc = mdb_get(txn, layout.meta, &key, &value);
    if (rc != 0 && rc != MDB_NOTFOUND) return rc;
    const std::string format = rc == 0 ? std::string(as_view(value)) : "(none)";
    if (format == kFormat) return 0;
    return refuse("store " + path + " is in format " + printable(format) + "; this library reads format " + kFormat +
                      " (and moves format 1 stores to it); not opened",
                  error);
}

// A format 1 key: "Table\0Field\0" + row as 4 big-endian bytes.
struct OldKey {
    std::string table, field;
    uint32_t row = 0;
};

bool parse_old_key(std::string_view key, OldKey &out) {
    const size_t a = key.find('\0');
    if (a == std::string_view::npos || a == 0) return false;
    const size_t b = key.find('\0', a + 1);
    if (b == std::string_view::npos || b == a + 1 || key.size() != b + 5) return false;
    const auto *r = reinterpret_cast<const unsigned char *>(key.data() + b + 1);
    out.row = uint32_t{r[0]} << 24 | uint32_t{r[1]} << 16 | uint32_t{r[2]} << 8 | r[3];
    out.table = key.substr(0, a);
    out.field = key.substr(a + 1, b - a - 1);
    return out.row <= kMaxRow;
}

// An id as q7names holds it: decimal text.
uint32_t id_of(const MDB_val &v) {
    return static_cast<uint32_t>(std::strtoul(std::string(as_view(v)).c_str(), nullptr, 10));
}

bool is_own_database(std::string_view name) {
    return name == kDataDb || name == kNamesDb || name == kJournalDb || name == kMetaDb;
}

// The largest id among the names of q7names under `prefix` ("" for tables, "Table\0" for
// that table's fields), 0 when none.
int largest_id(MDB_txn *txn, MDB_dbi names, const std::string &prefix, uint32_t &largest) {
    largest = 0;
    Cursor c;
    int rc = mdb_cursor_open(txn, names, &c.cursor);
    if (rc != 0) return rc;
    MDB_val k = as_val(prefix), v;
    for (rc = mdb_cursor_get(c.cursor, &k, &v, prefix.empty() ? MDB_FIRST : MDB_SET_RANGE); rc == 0;
         rc = mdb_cursor_get(c.cursor, &k, &v, MDB_NEXT)) {
        const std::string_view name = as_view(k);
        if (name.substr(0, prefix.size()) != prefix) break;
        const bool is_table = name.find('\0') == std::string_view::npos;
        if (prefix.empty() != is_table) continue;
        const uint32_t id = id_of(v);
        if (id > largest) largest = id;
    }
    return rc == MDB_NOTFOUND ? 0 : rc;
}

// The id of a table (`field` null) or of one of its fields. With `may_add`, a name the
// store has not seen gets the next free id; without, it is MDB_NOTFOUND.
int name_id(MDB_txn *txn, MDB_dbi names, const std::string &table, const std::string *field, bool may_add,
            uint32_t &id, std::string &error) {
    const std::string key = field ? table + '\0' + *field : table;
    MDB_val k = as_val(key), v;
    int rc = mdb_get(txn, names, &k, &v);
    if (rc == 0) {
        id = id_of(v);
        if (id == 0 || id > kMaxId) return refuse("damaged name table: id of " + printable(key), error);
        return 0;
    }
    if (rc != MDB_NOTFOUND || !may_add) return rc;
    uint32_t largest = 0;
    if ((rc = largest_id(txn, names, field ? table + '\0' : std::string(), largest)) != 0) return rc;
    if (largest >= kMaxId)
        return refuse("no id left for " + printable(key) + " (" + std::to_string(kMaxId) + " in use)", error);
    id = largest + 1;
    const std::string text = std::to_string(id);
    MDB_val nv = as_val(text);
    return mdb_put(txn, names, &k, &nv, MDB_NOOVERWRITE);
}

int key_base_of(MDB_txn *txn, MDB_dbi names, const std::string &table, const std::string &field, bool may_add,
                uint32_t &base, std::string &error) {
    uint32_t t = 0, f = 0;
    int rc = name_id(txn, names, table, nullptr, may_add, t, error);
    if (rc == 0) rc = name_id(txn, names, table, &field, may_add, f, error);
    base = t << 24 | f << 16;
    return rc;
}

// 128 random bits as 32 hex digits. The kernel's generator; should it fail, the time and
// the process still make an id no other store of this machine has.
std::string new_store_id() {
    unsigned char bytes[16] = {};
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        const uint64_t parts[2] = {static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec),
                                   static_cast<uint64_t>(getpid())};
        std::memcpy(bytes, parts, sizeof bytes);
    }
    std::string id;
    for (unsigned char b : bytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        id += hex;
    }
    return id;
}

// Moves every value of a format 1 store (none in a new one) into a new format 2 layout.
int create_layout(MDB_txn *txn, const std::string &path, Layout &out, std::string &error) {
    MDB_dbi main = 0;
    int rc = mdb_dbi_open(txn, nullptr, 0, &main);
    if (rc != 0) return rc;
    struct Old {
        OldKey key;
        std::string raw, value;
    };
    std::vector<Old> old;
    {
        Cursor c;
        if ((rc = mdb_cursor_open(txn, main, &c.cursor)) != 0) return rc;
        MDB_val k, v;
        for (rc = mdb_cursor_get(c.cursor, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c.cursor, &k, &v, MDB_NEXT)) {
            // A format 1 store may hold the journal already; one that holds the values or
            // names of format 2 has lost its q7meta to damage, and is not made again.
            if (as_view(k) == kDataDb || as_view(k) == kNamesDb)
                return refuse("store " + path + " holds " + std::string(as_view(k)) +
                                  " but no q7meta (the store is damaged); not opened, nothing changed",
                              error);
            if (is_own_database(as_view(k))) continue;
            Old entry{{}, std::string(as_view(k)), std::string(as_view(v))};
            if (!parse_old_key(entry.raw, entry.key))
                return refuse("store " + path + " holds a key of no known layout (\"" + printable(entry.raw) +
                                  "\"); not opened, nothing changed",
                              error);
            old.push_back(std::move(entry));
        }
        if (rc != MDB_NOTFOUND) return rc;
    }
    if ((rc = mdb_dbi_open(txn, kMetaDb, MDB_CREATE, &out.meta)) != 0 ||
        (rc = open_databases(txn, MDB_CREATE, out)) != 0)
        return rc;
    for (const Old &entry : old) {
        uint32_t base = 0;
        if ((rc = key_base_of(txn, out.names, entry.key.table, entry.key.field, true, base, error)) != 0) return rc;
        uint32_t key = data_key(base, static_cast<int32_t>(entry.key.row));
        MDB_val nk{sizeof key, &key}, nv = as_val(entry.value), ok = as_val(entry.raw);
        if ((rc = mdb_put(txn, out.data, &nk, &nv, 0)) != 0 || (rc = mdb_del(txn, main, &ok, nullptr)) != 0)
            return rc;
    }
    MDB_val fk = as_val("format"), fv = as_val(kFormat);
    if ((rc = mdb_put(txn, out.meta, &fk, &fv, 0)) != 0) return rc;
    const std::string id = new_store_id();
    MDB_val ik = as_val(kIdKey), iv = as_val(id);
    return mdb_put(txn, out.meta, &ik, &iv, MDB_NOOVERWRITE);
}

}  // namespace

int open_layout(MDB_env *mdb, const std::string &path, Layout &out, std::string &error) {
    // The usual case, a format 2 store, needs no write.
    Txn read;
    int rc = read.begin(mdb, MDB_RDONLY);
    if (rc != 0) return rc;
    rc = mdb_dbi_open(read.txn, kMetaDb, 0, &out.meta);
    if (rc == 0) {
        if ((rc = check_format(read.txn, out, path, error)) != 0 || (rc = open_databases(read.txn, 0, out)) != 0)
            return rc;
        return read.commit();  // keeps the database handles
    }
    if (rc != MDB_NOTFOUND) return rc;
    mdb_txn_abort(read.txn);
    read.txn = nullptr;
    // A new or format 1 store: one write transaction, which looks again (another process
    // may have just done it).
    Txn write;
    if ((rc = write.begin(mdb, 0)) != 0) return rc;
    rc = mdb_dbi_open(write.txn, kMetaDb, 0, &out.meta);
    if (rc == 0) rc = check_format(write.txn, out, path, error);
    if (rc == 0) rc = open_databases(write.txn, 0, out);
    else if (rc == MDB_NOTFOUND) rc = create_layout(write.txn, path, out, error);
    return rc == 0 ? write.commit() : rc;
}

namespace {

// The ids q7names holds for the names of `schema`, read in one pass of a cursor over the
// whole (small) database rather than two searches per field. An id the schema does not
// use is not looked at, as a search would not find it.
struct NameIds {
    std::vector<MDB_val> table, field;  // by table position, by Field::index; mv_data null: absent
};

int read_name_ids(MDB_txn *txn, MDB_dbi names, const Schema &schema, NameIds &out) {
    out.table.assign(schema.tables.size(), MDB_val{0, nullptr});
    out.field.assign(schema.field_count, MDB_val{0, nullptr});
    Cursor c;
    int rc = mdb_cursor_open(txn, names, &c.cursor);
    if (rc != 0) return rc;
    MDB_val k, v;
    for (rc = mdb_cursor_get(c.cursor, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c.cursor, &k, &v, MDB_NEXT)) {
        const std::string_view name = as_view(k);
        const size_t nul = name.find('\0');
        const Table *table = schema.find(name.substr(0, nul));
        if (!table) continue;
        if (nul == std::string_view::npos) {
            out.table[static_cast<size_t>(table - schema.tables.data())] = v;
        } else if (const Field *field = table->find(name.substr(nul + 1))) {
            out.field[field->index] = v;
        }
    }
    return rc == MDB_NOTFOUND ? 0 : rc;
}

// The key base of every field of `schema` from the ids read by read_name_ids. False when
// a name is missing or its id is out of range: the searches then say which, as before.
bool key_bases_from(const Schema &schema, const NameIds &ids, std::vector<uint32_t> &key_base) {
    auto valid_id = [](const MDB_val &v, uint32_t &id) {
        if (!v.mv_data) return false;
        id = id_of(v);
        return id != 0 && id <= kMaxId;
    };
    for (size_t t = 0; t < schema.tables.size(); ++t) {
        uint32_t tid = 0;
        if (!valid_id(ids.table[t], tid)) return false;
        for (const Field &field : schema.tables[t].fields) {
            uint32_t fid = 0;
            if (!valid_id(ids.field[field.index], fid)) return false;
            key_base[field.index] = tid << 24 | fid << 16;
        }
    }
    return true;
}

// An id as a sound names table holds it: decimal digits, no leading zero, 1 to kMaxId.
bool canonical_id(const MDB_val &v, uint32_t &id) {
    const std::string_view text = as_view(v);
    if (text.empty() || text.size() > 3 || text[0] == '0') return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    id = id_of(v);
    return id <= kMaxId;
}

int damaged_names(const std::string &what, std::string &error) {
    return refuse("the store's names are damaged (" + what + "); not opened, nothing changed", error);
}

// Whether the names of q7names are whole, before a new one is added: a name that damage
// hid would otherwise get a new id, and its values, under the old id, would be lost to
// every reader. Ids are given one after another and never taken back, so a sound table
// holds table ids 1..n and, for each table, field ids 1..m, in key order, and every key of
// q7data lies under a table id and a field id that it names.
int check_names_whole(MDB_txn *txn, const Layout &layout, std::string &error) {
    std::map<uint32_t, std::string> tables;            // by id
    std::map<std::string, std::set<uint32_t>> fields;  // field ids, by table name
    {
        Cursor c;
        int rc = mdb_cursor_open(txn, layout.names, &c.cursor);
        if (rc != 0) return rc;
        std::string previous;
        MDB_val k, v;
        for (rc = mdb_cursor_get(c.cursor, &k, &v, MDB_FIRST); rc == 0;
             rc = mdb_cursor_get(c.cursor, &k, &v, MDB_NEXT)) {
            const std::string name(as_view(k));
            if (!previous.empty() && name <= previous)
                return damaged_names("out of order at " + printable(name), error);
            previous = name;
            uint32_t id = 0;
            if (!canonical_id(v, id)) return damaged_names("id of " + printable(name), error);
            const size_t nul = name.find('\0');
            const bool added = nul == std::string::npos ? tables.emplace(id, name).second
                                                        : fields[name.substr(0, nul)].insert(id).second;
            if (!added) return damaged_names("id " + std::to_string(id) + " given twice, " + printable(name), error);
        }
        if (rc != MDB_NOTFOUND) return rc;
    }
    std::set<std::string> named;
    for (const auto &[id, name] : tables) named.insert(name);
    for (const auto &[table, ids] : fields)
        if (!named.count(table)) return damaged_names(printable(table) + " has fields but no table id", error);
    // One search per table and field that holds values: the next is past its last row.
    Cursor c;
    int rc = mdb_cursor_open(txn, layout.data, &c.cursor);
    if (rc != 0) return rc;
    uint32_t at = 0;
    MDB_val k{sizeof at, &at}, v;
    for (rc = mdb_cursor_get(c.cursor, &k, &v, MDB_SET_RANGE); rc == 0;
         rc = mdb_cursor_get(c.cursor, &k, &v, MDB_SET_RANGE)) {
        if (k.mv_size != sizeof at)
            return damaged_names("a value's key of " + std::to_string(k.mv_size) + " bytes", error);
        std::memcpy(&at, k.mv_data, sizeof at);
        const uint32_t tid = at >> 24, fid = at >> 16 & 0xff;
        const auto table = tables.find(tid);
        if (table == tables.end())
            return damaged_names("values under table id " + std::to_string(tid) + ", which no name has", error);
        if (!fields[table->second].count(fid))
            return damaged_names(
                printable(table->second) + " has values under field id " + std::to_string(fid) + ", which no name has",
                error);
        if ((at | 0xFFFF) == UINT32_MAX) return 0;
        at = (at | 0xFFFF) + 1;
        k = MDB_val{sizeof at, &at};
    }
    if (rc != MDB_NOTFOUND) return rc;
    auto first_gap = [](const auto &ids, auto id_of_entry) {
        uint32_t expect = 1;
        for (const auto &entry : ids) {
            if (id_of_entry(entry) != expect) return expect;
            ++expect;
        }
        return uint32_t{0};
    };
    if (uint32_t gap = first_gap(tables, [](const auto &e) { return e.first; }))
        return damaged_names("no table id " + std::to_string(gap), error);
    for (const auto &[table, ids] : fields)
        if (uint32_t gap = first_gap(ids, [](uint32_t id) { return id; }))
            return damaged_names(printable(table) + " has no field id " + std::to_string(gap), error);
    return 0;
}

}  // namespace

int bind_names(MDB_env *mdb, const Layout &layout, const Schema &schema, std::vector<uint32_t> &key_base,
               std::string &error) {
    key_base.assign(schema.field_count, 0);
    // Usually every name is known: one read pass. A failed pass (damage is reported by
    // the searches below, as it always was) or a name the store has not seen yet goes on
    // to the searches, the second of which writes the missing ids.
    {
        Txn txn;
        NameIds ids;
        if (txn.begin(mdb, MDB_RDONLY) == 0 && read_name_ids(txn.txn, layout.names, schema, ids) == 0 &&
            key_bases_from(schema, ids, key_base))
            return 0;
    }
    for (bool may_add : {false, true}) {
        Txn txn;
        int rc = txn.begin(mdb, may_add ? 0 : MDB_RDONLY);
        if (rc != 0) return rc;
        // Names are added only to names that are whole; anything else is damage, and the
        // open is refused without a write.
        if (may_add && (rc = check_names_whole(txn.txn, layout, error)) != 0) return rc;
        for (const Table &table : schema.tables) {
            for (const Field &field : table.fields) {
                rc = key_base_of(txn.txn, layout.names, table.name, field.name, may_add, key_base[field.index], error);
                if (rc != 0) break;
            }
            if (rc != 0) break;
        }
        if (rc == 0) return may_add ? txn.commit() : 0;
        if (rc != MDB_NOTFOUND) return rc;
    }
    return MDB_NOTFOUND;
}

int read_meta(MDB_env *mdb, const Layout &layout, const char *key, std::string &value) {
    value.clear();
    Txn txn;
    int rc = txn.begin(mdb, MDB_RDONLY);
    if (rc != 0) return rc;
    MDB_val k = as_val(key), v;
    rc = mdb_get(txn.txn, layout.meta, &k, &v);
    if (rc == 0) value = std::string(as_view(v));
    return rc == MDB_NOTFOUND ? 0 : rc;
}

int write_meta(MDB_env *mdb, const Layout &layout, const char *key, const std::string &value) {
    Txn txn;
    int rc = txn.begin(mdb, 0);
    if (rc != 0) return rc;
    MDB_val k = as_val(key), v = as_val(value);
    if ((rc = mdb_put(txn.txn, layout.meta, &k, &v, 0)) != 0) return rc;
    return txn.commit();
}

int ensure_store_id(MDB_env *mdb, const Layout &layout, std::string &id) {
    int rc = read_meta(mdb, layout, kIdKey, id);
    if (rc != 0 || !id.empty()) return rc;
    // Another process may give it one at the same moment: the write looks again.
    Txn txn;
    if ((rc = txn.begin(mdb, 0)) != 0) return rc;
    MDB_val k = as_val(kIdKey), v;
    rc = mdb_get(txn.txn, layout.meta, &k, &v);
    if (rc == 0) {
        id = std::string(as_view(v));
        return 0;
    }
    if (rc != MDB_NOTFOUND) return rc;
    id = new_store_id();
    v = as_val(id);
    if ((rc = mdb_put(txn.txn, layout.meta, &k, &v, 0)) != 0) return rc;
    return txn.commit();
}

}  // namespace q7
