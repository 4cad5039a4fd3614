// q7_helper: a separate process for the multi-process store tests.
//
//   q7_helper set TABLE ROW FIELD TEXT    one q7_set_ascii; exit status is the store status
//   q7_helper get TABLE ROW FIELD         print one ascii field
//   q7_helper writer TABLE ROW FIELD N    for i in 1..N: set "v<i>", print i, wait for a line
//   q7_helper sets TABLE ROW FIELD MS V...  set each V in turn, MS milliseconds apart
//   q7_helper open                        keep the store open until a line (or EOF) arrives
//   q7_helper snapshots                   q7_snapshot over and over; "looping" after the first
//   q7_helper churn TABLE FIELD ROUNDS    set every row of TABLE.FIELD to "r<round>" ROUNDS times
//   q7_helper hold DIR                    bare LMDB: hold a reader and the write lock with an
//                                         uncommitted put, print "holding", wait to be killed
//   q7_helper format1 DIR                 bare LMDB: write a store of the first layout (text
//                                         keys in the main database, and a journal)
//   q7_helper junk DIR                    bare LMDB: commit a key of no layout to the main database
//   q7_helper meta DIR TEXT               bare LMDB: set the store's format marker to TEXT
//   q7_helper name DIR NAME ID            bare LMDB: set the id of NAME in q7names ("/" in
//                                         NAME stands for the NUL between table and field)
//   q7_helper unmeta DIR                  bare LMDB: delete the database q7meta
//   q7_helper unname DIR NAME             bare LMDB: delete NAME from q7names ("/" as above)
//   q7_helper layout DIR                  bare LMDB: print the main database's keys, then
//                                         "format=" and the format marker
//   q7_helper grow DIR                    bare LMDB: hold a reader (so no page is reused) and
//                                         commit new keys until stdin closes, making data.mdb
//                                         grow at every commit; "growing" once started
//   q7_helper readers DIR PID             bare LMDB: clear the readers of dead processes, then
//                                         print "cleared=N readers_of_PID=M"
#include <lmdb.h>
#include <poll.h>
#include <unistd.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "q7lib.h"

namespace {

int store_set(q7_handle *h, char **argv, const char *text) {
    return q7_set_ascii(h, argv[0], std::atoi(argv[1]), argv[2], text);
}

// A bare environment with the store's figures (LMDB requires them to agree), and one
// write transaction on it.
struct Bare {
    MDB_env *env = nullptr;
    MDB_txn *txn = nullptr;
    MDB_dbi main = 0;
    bool open(const char *dir, unsigned txn_flags = 0) {
        return mdb_env_create(&env) == 0 && mdb_env_set_mapsize(env, size_t{64} << 20) == 0 &&
               mdb_env_set_maxreaders(env, 1024) == 0 && mdb_env_set_maxdbs(env, 4) == 0 &&
               mdb_env_open(env, dir, MDB_NOTLS | MDB_NOMETASYNC, 0600) == 0 &&
               mdb_txn_begin(env, nullptr, txn_flags, &txn) == 0 && mdb_dbi_open(txn, nullptr, 0, &main) == 0;
    }
    bool put(MDB_dbi dbi, const std::string &key, const std::string &value) {
        MDB_val k{key.size(), const_cast<char *>(key.data())}, v{value.size(), const_cast<char *>(value.data())};
        return mdb_put(txn, dbi, &k, &v, 0) == 0;
    }
    int finish() {
        int rc = mdb_txn_commit(txn);
        mdb_env_close(env);
        return rc == 0 ? 0 : 3;
    }
};

int cmd_hold(const char *dir) {
    Bare b;
    MDB_txn *reader = nullptr;
    if (!b.open(dir) || mdb_txn_begin(b.env, nullptr, MDB_RDONLY, &reader) != 0 || !b.put(b.main, "junk!", "half"))
        return 3;
    std::printf("holding\n");
    std::fflush(stdout);
    for (;;) pause();
}

std::string old_key(const char *table, const char *field, uint32_t row) {
    std::string key = std::string(table) + '\0' + field + '\0';
    for (int shift : {24, 16, 8, 0}) key += static_cast<char>((row >> shift) & 0xff);
    return key;
}

int cmd_format1(const char *dir) {
    static const char kRecord[] = "1700000000000000\0Kivsignature\0" "3\0DeviceMAC\0" "00:00:00:00:00:00\0"
                                  "02:11:22:33:44:55";
    Bare b;
    MDB_dbi journal = 0;
    const uint32_t producer = 7;
    const std::string seq1("\0\0\0\0\0\0\0\1", 8);
    if (!b.open(dir) || mdb_dbi_open(b.txn, "q7journal", MDB_CREATE, &journal) != 0 ||
        !b.put(b.main, old_key("Kivsignature", "DeviceMAC", 3), std::string("\x02\x11\x22\x33\x44\x55", 6)) ||
        !b.put(b.main, old_key("DeviceIdList", "DeviceModel", 200), "Pixel 8") ||
        !b.put(b.main, old_key("KIVGeneral", "Producerid", 0), std::string(reinterpret_cast<const char *>(&producer), 4)) ||
        !b.put(b.main, old_key("Retired", "Gone", 1), "kept") ||
        !b.put(journal, seq1, std::string(kRecord, sizeof kRecord - 1)))
        return 3;
    return b.finish();
}

int cmd_junk(const char *dir) {
    Bare b;
    return b.open(dir) && b.put(b.main, "junk!", "x") ? b.finish() : 3;
}

int cmd_meta(const char *dir, const char *text) {
    Bare b;
    MDB_dbi meta = 0;
    return b.open(dir) && mdb_dbi_open(b.txn, "q7meta", MDB_CREATE, &meta) == 0 && b.put(meta, "format", text)
               ? b.finish()
               : 3;
}

int cmd_name(const char *dir, const char *name, const char *id) {
    Bare b;
    MDB_dbi names = 0;
    std::string key = name;
    for (char &c : key)
        if (c == '/') c = '\0';
    return b.open(dir) && mdb_dbi_open(b.txn, "q7names", 0, &names) == 0 && b.put(names, key, id) ? b.finish() : 3;
}

int cmd_unmeta(const char *dir) {
    Bare b;
    MDB_dbi meta = 0;
    return b.open(dir) && mdb_dbi_open(b.txn, "q7meta", 0, &meta) == 0 && mdb_drop(b.txn, meta, 1) == 0 ? b.finish()
                                                                                                        : 3;
}

int cmd_unname(const char *dir, const char *name) {
    Bare b;
    MDB_dbi names = 0;
    std::string key = name;
    for (char &c : key)
        if (c == '/') c = '\0';
    MDB_val k{key.size(), key.data()};
    return b.open(dir) && mdb_dbi_open(b.txn, "q7names", 0, &names) == 0 && mdb_del(b.txn, names, &k, nullptr) == 0
               ? b.finish()
               : 3;
}

int cmd_layout(const char *dir) {
    Bare b;
    MDB_cursor *c = nullptr;
    MDB_val k, v;
    if (!b.open(dir, MDB_RDONLY) || mdb_cursor_open(b.txn, b.main, &c) != 0) return 3;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
        for (size_t i = 0; i < k.mv_size; ++i) {
            const unsigned char ch = static_cast<const unsigned char *>(k.mv_data)[i];
            std::printf(ch >= 0x20 && ch < 0x7f ? "%c" : "\\x%02x", ch);
        }
        std::printf("\n");
    }
    mdb_cursor_close(c);
    MDB_dbi meta = 0;
    MDB_val fk{6, const_cast<char *>("format")};
    std::string format = "(none)";
    if (mdb_dbi_open(b.txn, "q7meta", 0, &meta) == 0 && mdb_get(b.txn, meta, &fk, &v) == 0)
        format.assign(static_cast<const char *>(v.mv_data), v.mv_size);
    std::printf("format=%s\n", format.c_str());
    return b.finish();
}

// Lines of mdb_reader_list naming process `pid` (its own readers, live or reset).
int count_readers(const char *line, void *ctx) {
    auto *count = static_cast<std::pair<long, int> *>(ctx);
    long pid = 0;
    if (std::sscanf(line, "%ld", &pid) == 1 && pid == count->first) ++count->second;
    return 0;
}

int cmd_readers(const char *dir, const char *pid) {
    Bare b;
    if (!b.open(dir, MDB_RDONLY)) return 3;
    int cleared = 0;
    std::pair<long, int> count{std::atol(pid), 0};
    if (mdb_reader_check(b.env, &cleared) != 0 || mdb_reader_list(b.env, count_readers, &count) < 0) return 3;
    std::printf("cleared=%d readers_of_%s=%d\n", cleared, pid, count.second);
    return b.finish();
}

int cmd_grow(const char *dir) {
    Bare b;
    MDB_txn *reader = nullptr;
    // A map larger than the store's and no syncs, so the file grows as fast as it can.
    if (mdb_env_create(&b.env) != 0 || mdb_env_set_mapsize(b.env, size_t{1} << 30) != 0 ||
        mdb_env_set_maxreaders(b.env, 1024) != 0 || mdb_env_set_maxdbs(b.env, 4) != 0 ||
        mdb_env_open(b.env, dir, MDB_NOTLS | MDB_NOSYNC, 0600) != 0 ||
        mdb_txn_begin(b.env, nullptr, MDB_RDONLY, &reader) != 0)
        return 3;
    std::printf("growing\n");
    std::fflush(stdout);
    pollfd p{0, POLLIN, 0};
    const std::string value(3000, 'g');
    for (uint32_t i = 0; i < 40000 && poll(&p, 1, 0) == 0; ++i) {
        MDB_dbi main = 0;
        if (mdb_txn_begin(b.env, nullptr, 0, &b.txn) != 0 || mdb_dbi_open(b.txn, nullptr, 0, &main) != 0) return 3;
        const std::string key = "grow" + std::to_string(i % 20000);
        if (!b.put(main, key, value)) return 3;
        if (mdb_txn_commit(b.txn) != 0) return 3;
    }
    poll(&p, 1, -1);
    mdb_txn_abort(reader);
    mdb_env_close(b.env);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "hold") == 0) return cmd_hold(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "format1") == 0) return cmd_format1(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "junk") == 0) return cmd_junk(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "meta") == 0) return cmd_meta(argv[2], argv[3]);
    if (argc == 5 && std::strcmp(argv[1], "name") == 0) return cmd_name(argv[2], argv[3], argv[4]);
    if (argc == 3 && std::strcmp(argv[1], "unmeta") == 0) return cmd_unmeta(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "unname") == 0) return cmd_unname(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "layout") == 0) return cmd_layout(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "grow") == 0) return cmd_grow(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "readers") == 0) return cmd_readers(argv[2], argv[3]);
    q7_handle *h = q7_init_ex(0);
    if (!h) {
        std::fprintf(stderr, "q7_helper: %s\n", q7_error_string(Q7_E_STORE));
        return 100;
    }
    int rc = 2;
    if (argc == 6 && std::strcmp(argv[1], "set") == 0) {
        rc = store_set(h, argv + 2, argv[5]);
    } else if (argc == 5 && std::strcmp(argv[1], "get") == 0) {
        char buf[300] = "";
        rc = q7_get_ascii(h, argv[2], std::atoi(argv[3]), argv[4], buf, sizeof buf);
        if (rc == 0) std::printf("%s\n", buf);
    } else if (argc >= 7 && std::strcmp(argv[1], "sets") == 0) {
        const long ms = std::atol(argv[5]);
        const timespec pause_for{ms / 1000, (ms % 1000) * 1000000};
        for (int i = 6; i < argc; ++i) {
            if ((rc = store_set(h, argv + 2, argv[i])) != 0) break;
            if (ms > 0 && i + 1 < argc) nanosleep(&pause_for, nullptr);
        }
    } else if (argc == 2 && std::strcmp(argv[1], "open") == 0) {
        std::printf("open\n");
        std::fflush(stdout);
        char line[64];
        if (!std::fgets(line, sizeof line, stdin)) {
        }
        rc = 0;
    } else if (argc == 2 && std::strcmp(argv[1], "snapshots") == 0) {
        for (long i = 0; (rc = q7_snapshot(h)) == 0; ++i) {
            if (i == 0) {
                std::printf("looping\n");
                std::fflush(stdout);
            }
        }
    } else if (argc == 5 && std::strcmp(argv[1], "churn") == 0) {
        const int rounds = std::atoi(argv[4]);
        rc = 0;
        for (int round = 1; round <= rounds && rc == 0; ++round) {
            const std::string text = "r" + std::to_string(round);
            for (int row = 0; row < 256 && rc == 0; ++row) rc = q7_set_ascii(h, argv[2], row, argv[3], text.c_str());
        }
        std::printf("done\n");
        std::fflush(stdout);
    } else if (argc == 5 && std::strcmp(argv[1], "rows-agree") == 0) {
        // Reads one field of rows 0 to N - 1 in one snapshot, again and again until a line
        // arrives: every read must find one value in all of them.
        const int n = std::atoi(argv[4]);
        std::vector<int32_t> rows(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) rows[static_cast<size_t>(i)] = i;
        std::vector<char> values(static_cast<size_t>(n) * 64);
        std::printf("reading\n");
        std::fflush(stdout);
        pollfd p{0, POLLIN, 0};
        long reads = 0, changes = 0;
        std::string seen;
        rc = 0;
        while (rc == 0 && poll(&p, 1, 0) == 0) {
            rc = q7_get_rows(h, Q7_ROWS_ASCII, argv[2], argv[3], rows.data(), rows.size(), values.data(), 64, 64);
            for (int i = 1; rc == 0 && i < n; ++i) {
                if (std::strcmp(&values[0], &values[static_cast<size_t>(i) * 64]) != 0) {
                    std::printf("torn: row 0 %s, row %d %s\n", &values[0], i, &values[static_cast<size_t>(i) * 64]);
                    std::fflush(stdout);
                    q7_destroy(h);
                    return 4;
                }
            }
            if (seen != &values[0]) ++changes;
            seen = &values[0];
            ++reads;
        }
        if (rc == 0) std::printf("agreed %ld reads, %ld values\n", reads, changes);
        std::fflush(stdout);
    } else if (argc == 6 && std::strcmp(argv[1], "writer") == 0) {
        const int n = std::atoi(argv[5]);
        char line[64];
        for (int i = 1; i <= n && rc != 1; ++i) {
            std::string text = "v" + std::to_string(i);
            if ((rc = store_set(h, argv + 2, text.c_str())) != 0) break;
            std::printf("%d\n", i);
            std::fflush(stdout);
            if (!std::fgets(line, sizeof line, stdin)) break;
        }
    }
    if (rc != 0 && rc != 2) std::fprintf(stderr, "q7_helper: %s\n", q7_error_string(rc));
    q7_destroy(h);
    return rc;
}
