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
#include <lmdb.h>
#include <unistd.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "q7lib.h"

namespace {

int store_set(q7_handle *h, char **argv, const char *text) {
    return q7_set_ascii(h, argv[0], std::atoi(argv[1]), argv[2], text);
}

int cmd_hold(const char *dir) {
    // The same figures the store library uses: LMDB requires them to agree.
    MDB_env *env = nullptr;
    MDB_txn *reader = nullptr, *writer = nullptr;
    MDB_dbi dbi;
    if (mdb_env_create(&env) || mdb_env_set_mapsize(env, size_t{64} << 20) || mdb_env_set_maxreaders(env, 1024) ||
        mdb_env_open(env, dir, MDB_NOTLS | MDB_NOMETASYNC, 0600) ||
        mdb_txn_begin(env, nullptr, MDB_RDONLY, &reader) || mdb_txn_begin(env, nullptr, 0, &writer) ||
        mdb_dbi_open(writer, nullptr, 0, &dbi))
        return 3;
    MDB_val key{5, const_cast<char *>("junk!")}, val{4, const_cast<char *>("half")};
    if (mdb_put(writer, dbi, &key, &val, 0)) return 3;
    std::printf("holding\n");
    std::fflush(stdout);
    for (;;) pause();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "hold") == 0) return cmd_hold(argv[2]);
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
