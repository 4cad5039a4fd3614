/*
 * q7lib.h - the Q7 configuration store: typed fields addressed by table, row and field.
 *
 * Conventions
 *  1. A store is a directory holding one LMDB environment. Q7_STORE_DIR names it
 *     (default "/var/lib/q7store"); Q7_SCHEMA names the schema file (default: the
 *     schema installed with the library). Both are read by q7_init_ex.
 *  2. Every access call returns 0 on success or a non-zero Q7_E_* status; nothing is
 *     changed by a refused call. q7_error_string turns a status into text; for the
 *     last failure of the calling thread that text names the table, row and field.
 *  3. A text read into a smaller buffer is cut and NUL-terminated. A failed read leaves
 *     the caller's buffer untouched.
 *  4. Every set is one committed transaction before it returns: the next get in any
 *     process sees it. A set that stores the value already held commits nothing.
 *     q7_set_fields commits the changes of many sets in one transaction.
 *  5. Any thread may call any function. A second q7_init_ex in a process shares the
 *     first one's environment (reference-counted). Handles are not usable in a child
 *     after fork(): call q7_init_ex again there.
 *  6. Handles are opaque; q7_destroy releases one. Nothing else is handed out.
 *  7. Every committed change is also written, in the same transaction, to the store's
 *     change journal (q7_change_*), so the journal never disagrees with the data. A set
 *     of a field the schema marks "event" (an announcement) always commits and is
 *     journaled, even when it stores the value already held.
 */
#ifndef Q7LIB_H
#define Q7LIB_H

#include <stddef.h>
#include <stdint.h>

#if defined(Q7LIB_BUILD)
#define Q7LIB_API __attribute__((visibility("default")))
#else
#define Q7LIB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Store statuses: one list, so the enum and the texts cannot drift apart. */
#define Q7_STATUS_MAP(XX)                                                   \
    XX(Q7_OK, 0, "success")                                                 \
    XX(Q7_E_NULL, 1, "null pointer argument")                               \
    XX(Q7_E_NO_TABLE, 2, "no such table")                                   \
    XX(Q7_E_NO_ROW, 3, "no such row")                                       \
    XX(Q7_E_NO_FIELD, 4, "no such field")                                   \
    XX(Q7_E_TYPE, 5, "wrong accessor type for field")                       \
    XX(Q7_E_ENUM, 6, "value not in enumeration")                            \
    XX(Q7_E_TOO_LONG, 7, "value too long")                                  \
    XX(Q7_E_CONVERT, 8, "text is not a valid address")                      \
    XX(Q7_E_STORE, 9, "store error")                                        \
    XX(Q7_E_MAP_FULL, 10, "store is full")                                  \
    XX(Q7_E_SCHEMA, 11, "schema cannot be loaded")                          \
    XX(Q7_E_FORKED, 12, "handle used in a forked child")                    \
    XX(Q7_E_INJECTED, 13, "injected fault")                                 \
    XX(Q7_E_TIMEOUT, 14, "timed out waiting for a change")

typedef enum q7_status {
#define Q7_STATUS_ENUM(name, value, text) name = value,
    Q7_STATUS_MAP(Q7_STATUS_ENUM)
#undef Q7_STATUS_ENUM
} q7_status;

typedef struct q7_handle q7_handle;

/* q7_init_ex flag: open only a store that exists already; a missing store is refused
   (null, q7_last_error() says so and how to create one: "q7ctl init"). 0 keeps creating. */
#define Q7_OPEN_EXISTING 1

/* Opens (or shares) the store named by Q7_STORE_DIR. flags: 0 or Q7_OPEN_EXISTING.
   Null on failure; q7_last_error() says why. The directory must be owned by the
   effective uid and not writable by group or others; it and its files must not be
   symbolic links. An empty Q7_STORE_DIR is refused. A table or field of the schema that
   the store has not held before is given its id at the open (one commit); when the names
   the store holds are not whole (damage has hidden one), nothing is written and the open
   fails with Q7_E_STORE, q7_last_error() saying "the store's names are damaged (...)". */
Q7LIB_API q7_handle *q7_init_ex(int flags);
Q7LIB_API void q7_destroy(q7_handle *handle);

Q7LIB_API int q7_get_ascii(q7_handle *handle, const char *table, int32_t row, const char *field, char *buffer, size_t size);
Q7LIB_API int q7_get_string(q7_handle *handle, const char *table, int32_t row, const char *field, char *buffer, size_t size);
Q7LIB_API int q7_get_enum(q7_handle *handle, const char *table, int32_t row, const char *field, char *buffer, size_t size);
Q7LIB_API int q7_get_mac(q7_handle *handle, const char *table, int32_t row, const char *field, uint8_t mac[6]);
Q7LIB_API int q7_get_ipv4(q7_handle *handle, const char *table, int32_t row, const char *field, uint8_t ipv4[4]);
Q7LIB_API int q7_get_uint(q7_handle *handle, const char *table, int32_t row, const char *field, uint32_t *value);
Q7LIB_API int q7_get_bool(q7_handle *handle, const char *table, int32_t row, const char *field, uint8_t *value);

/* One field of many rows in one read snapshot, found by one cursor walk: for i = 0 to
   count - 1, what q7_get_<access>(handle, table, rows[i], field, ...) gives, written at
   out + i * stride. Rows in ascending order are found beside each other (a list read
   field by field costs a step per row instead of a search per value); any order reads
   right. size: the buffer of each text (ascii, string, enum: cut and NUL-terminated as
   the single read cuts it), or the value's width (mac 6, ipv4 4, uint 4, bool 1); stride
   at least size. All or nothing: Q7_OK when every row was read; otherwise the status the
   first failing row's single read would give (q7_last_error() names it), and `out` may
   hold some rows' values. Names, rows and types are checked before anything is read. In
   the test build a fault rule that matches any row refuses the whole call with the
   rule's status and is not used up, so a caller that then reads row by row meets it as
   it stands; each row counts as a get. count 0 reads nothing and is Q7_OK. */
typedef enum q7_rows_access {
    Q7_ROWS_ASCII = 0,
    Q7_ROWS_STRING = 1,
    Q7_ROWS_ENUM = 2,
    Q7_ROWS_MAC = 3,
    Q7_ROWS_IPV4 = 4,
    Q7_ROWS_UINT = 5,
    Q7_ROWS_BOOL = 6
} q7_rows_access;
Q7LIB_API int q7_get_rows(q7_handle *handle, int access, const char *table, const char *field, const int32_t *rows,
                          size_t count, void *out, size_t stride, size_t size);

Q7LIB_API int q7_set_ascii(q7_handle *handle, const char *table, int32_t row, const char *field, const char *text);
Q7LIB_API int q7_set_string(q7_handle *handle, const char *table, int32_t row, const char *field, const char *text);
Q7LIB_API int q7_set_enum(q7_handle *handle, const char *table, int32_t row, const char *field, const char *text);
Q7LIB_API int q7_set_mac(q7_handle *handle, const char *table, int32_t row, const char *field, const uint8_t mac[6]);
Q7LIB_API int q7_set_ipv4(q7_handle *handle, const char *table, int32_t row, const char *field, const uint8_t ipv4[4]);
Q7LIB_API int q7_set_int(q7_handle *handle, const char *table, int32_t row, const char *field, int32_t value);
Q7LIB_API int q7_set_uint(q7_handle *handle, const char *table, int32_t row, const char *field, uint32_t value);
Q7LIB_API int q7_set_bool(q7_handle *handle, const char *table, int32_t row, const char *field, uint8_t value);

/* ---- many fields in one commit ----
 * q7_set_fields writes items[0] to items[count - 1] as that many q7_set_<access> calls in
 * that order would, and commits every change among them in ONE transaction: another
 * process sees all of them or none. Each item is checked as its single set checks it
 * (names, row, type, enumeration, length, the test build's fault rules in item order) and
 * gets that set's status in statuses[i] (statuses may be null); an item refused never
 * stops the items after it. An item that stores the value already held changes and
 * journals nothing, as its single set; an "event" field always commits. The journal holds
 * one entry per changed item, in item order. When the transaction itself fails (the store
 * full, an LMDB error), nothing of it is kept and the items are written again one by one,
 * exactly as the single sets would be, so the outcome is theirs.
 * After the writes, for each item that failed, in item order, on_failure (may be null)
 * is called with its index and status; during that call q7_error_string(status) and
 * q7_last_error() give that item's text. Afterwards q7_last_error() gives the last failed
 * item's text. Returns Q7_OK when every item succeeded, otherwise the last failed item's
 * status; Q7_E_NULL (nothing done) for null items with count > 0. The writer lock is held
 * only for the transaction, never during on_failure. */
typedef enum q7_field_access {
    Q7_FIELD_ASCII = 0,
    Q7_FIELD_STRING = 1,
    Q7_FIELD_ENUM = 2,
    Q7_FIELD_MAC = 3,
    Q7_FIELD_IPV4 = 4,
    Q7_FIELD_INT = 5,
    Q7_FIELD_UINT = 6,
    Q7_FIELD_BOOL = 7
} q7_field_access;
typedef struct q7_field_write {
    int access; /* q7_field_access: which q7_set_* the item stands for */
    const char *table;
    int32_t row;
    const char *field;
    union {
        const char *text; /* ascii, string, enum; read during the call only */
        uint8_t mac[6];
        uint8_t ipv4[4];
        int32_t int_value;
        uint32_t uint_value;
        uint8_t bool_value; /* any non-zero is stored as 1 */
    } value;
} q7_field_write;
typedef void (*q7_field_failure)(void *context, size_t index, int status);
Q7LIB_API int q7_set_fields(q7_handle *handle, const q7_field_write *items, size_t count, int *statuses,
                            q7_field_failure on_failure, void *context);

/* ---- the change journal ----
 * Every committed change, in commit order, from every process of the store. The journal
 * keeps at least the newest Q7_CHANGE_KEEP changes (it drops the oldest a few dozen at a
 * time); a reader that asks for changes it no longer holds learns exactly how many it
 * lost. Values are in text form: "AA:BB:CC:DD:EE:FF", dotted quad, decimal (int signed,
 * uint unsigned), "0"/"1" for bool, the text itself for ascii, string and enum;
 * a value longer than Q7_CHANGE_TEXT - 1 bytes is cut. */
#define Q7_CHANGE_TEXT 260          /* longest field text + NUL, rounded */
#define Q7_CHANGE_KEEP 4096         /* changes the journal keeps at least */
typedef struct q7_change {
    uint64_t seq;                   /* 1, 2, ...: commit order in this store, never reused */
    int64_t  time_us;               /* wall clock at commit, microseconds since the epoch */
    char     table[32];             /* names are cut to 31 bytes */
    int32_t  row;
    char     field[32];
    char     old_value[Q7_CHANGE_TEXT];
    char     new_value[Q7_CHANGE_TEXT];
} q7_change;

/* Newest seq in the journal (0 when nothing was ever committed). */
Q7LIB_API int q7_change_last(q7_handle *handle, uint64_t *seq);
/* Up to `max` changes with seq > after, oldest first; *count how many were written to
   `out`; *lost (lost may be null) how many changes after `after` are no longer kept,
   0 normally. Changes not lost follow without a gap. */
Q7LIB_API int q7_change_read(q7_handle *handle, uint64_t after, q7_change *out, size_t max, size_t *count,
                             uint64_t *lost);
/* Blocks until a change with seq > after exists (Q7_OK) or timeout_ms passes
   (Q7_E_TIMEOUT; timeout_ms < 0 waits for ever). Wakes on the store file's modification
   (inotify), not on a timer. Returns at once when such a change exists already. */
Q7LIB_API int q7_change_wait(q7_handle *handle, uint64_t after, int timeout_ms);

/* ---- the change token ----
 * Tells a reader cheaply whether the store may have changed since it last looked: the
 * token moves with every commit of any process, and two reads give equal tokens only if
 * nothing was committed in between. `store` is drawn at random each time a process opens
 * the store's environment, so a token is never seen again for other contents: not after a
 * restore, a RAM store refilled from its snapshot, or a store made again at the same
 * path. `commit` is the last committed transaction that a read begun now sees; it only
 * grows while `store` stays. Reading it costs about what a get whose snapshot is still
 * the newest costs, and takes no lock. */
typedef struct q7_change_token {
    uint64_t store;
    uint64_t commit;
} q7_change_token;
/* Q7_OK and *token; Q7_E_NULL for a null argument, Q7_E_FORKED in a forked child,
   Q7_E_STORE when the store cannot say. */
Q7LIB_API int q7_change_token_get(q7_handle *handle, q7_change_token *token);

/* Printable text for a status; never null. */
Q7LIB_API const char *q7_error_string(int status);

/* Text of the calling thread's last failure of any q7 call, q7_init_ex included, with the
   operating system's reason where there is one, e.g.
   "store error: cannot open store /var/lib/q7store: Permission denied". "" when none.
   Never null. A later successful call leaves it as it is. */
Q7LIB_API const char *q7_last_error(void);

/* Opens (creating 0600 if needed) the lock file `name` (a plain file name, no '/', not
   one of the store's own files) inside the store directory, safely: through the store's
   directory descriptor, O_NOFOLLOW, O_CLOEXEC, a regular file owned by the effective uid.
   On Q7_OK *fd is the caller's to flock() and close(). One lock file per store, so
   unrelated stores do not serialise each other. Q7_E_NULL for a null argument,
   Q7_E_FORKED in a forked child, Q7_E_STORE otherwise (q7_last_error says why). */
Q7LIB_API int q7_lock_file(q7_handle *handle, const char *name, int *fd);

/* RAM store with snapshots: with Q7_PERSIST_DIR set, a compacted copy of the store is kept
   there as snapshot.mdb (written to a temporary file, synced, renamed over the last one),
   by one process at a time, at most every Q7_PERSIST_INTERVAL seconds (default 30) while
   something changed, and when the last process closes the store. An empty store is
   filled from the snapshot at q7_init_ex. q7_snapshot takes one now; Q7_E_STORE when
   Q7_PERSIST_DIR is not set or the snapshot fails. */
Q7LIB_API int q7_snapshot(q7_handle *handle);
/* Replaces the store of Q7_STORE_DIR with the snapshot in Q7_PERSIST_DIR. Refused
   (Q7_E_STORE) while any process, this one included, has the store open. */
Q7LIB_API int q7_restore(void);

/* Which store this is and how its snapshots fare. */
typedef struct q7_store_info {
    char id[33];                /* 32 hex digits made when the store was created; the same in
                                   every process, and in a copy or snapshot of the store */
    uint8_t snapshots;          /* 1: a RAM store with snapshots (the rest below is set) */
    char persist_dir[512];      /* where its snapshots live */
    double interval_s;          /* at most one periodic snapshot per this many seconds */
    int64_t last_snapshot_us;   /* wall-clock time of the newest good snapshot; 0: none */
    uint8_t pending;            /* 1: changes were committed since that snapshot */
    uint64_t failures;          /* snapshots that failed since then */
    int64_t last_failure_us;    /* time of the last failure; 0: none */
    char last_failure[256];     /* its reason */
    uint8_t overdue;            /* 1: changes wait and the newest good snapshot is older than
                                   two intervals (or none was taken): a power cut now loses
                                   more than the README's bound */
} q7_store_info;

/* Fills `info` for the store of `handle`. 0, or Q7_E_NULL / Q7_E_FORKED. */
Q7LIB_API int q7_store_status(q7_handle *handle, q7_store_info *info);

/* "AA:BB:CC:DD:EE:FF" (either case) to 6 bytes; dotted quad to 4 bytes. 0 on success. */
Q7LIB_API int q7_string2mac(const char *text, uint8_t mac[6]);
Q7LIB_API int q7_string2ipv4(const char *text, uint8_t ipv4[4]);

#ifdef __cplusplus
}
#endif

#endif /* Q7LIB_H */
