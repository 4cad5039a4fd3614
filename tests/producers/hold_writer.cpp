// hold_writer STORE_DIR: takes the store's write transaction and keeps it until SIGTERM,
// as a writer that hangs would. Every other writer of the store waits meanwhile.
// Says "holding" on stderr once it has the transaction; exits 0 after letting it go.
#include <lmdb.h>

#include <csignal>
#include <cstdio>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: hold_writer STORE_DIR\n");
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, nullptr);

    MDB_env *env = nullptr;
    MDB_txn *txn = nullptr;
    int rc = mdb_env_create(&env);
    if (rc == 0) rc = mdb_env_set_maxdbs(env, 256);
    if (rc == 0) rc = mdb_env_open(env, argv[1], MDB_NOTLS, 0600);
    if (rc == 0) rc = mdb_txn_begin(env, nullptr, 0, &txn);
    if (rc != 0) {
        std::fprintf(stderr, "hold_writer: %s: %s\n", argv[1], mdb_strerror(rc));
        mdb_env_close(env);
        return 1;
    }
    std::fprintf(stderr, "holding\n");
    int signal = 0;
    sigwait(&stop, &signal);
    mdb_txn_abort(txn);
    mdb_env_close(env);
    return 0;
}
