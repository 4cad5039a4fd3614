/*
 * q7test.h - test-only controls of the Q7 store: fault injection and call counts.
 * Not for production code. All calls are per process and thread-safe.
 */
#ifndef Q7TEST_H
#define Q7TEST_H

#include <stddef.h>
#include <stdint.h>

#include "q7lib.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Adds a fault rule. A store call matches when its operation, table, row and field all
 * match: op is an accessor name without the "q7_" prefix ("get_mac", "set_ascii"), or
 * "get" (every get), "set" (every set) or "*" (every access call); table and field
 * null match any; row -1 matches any. The first `skip` matching calls go through, then
 * the next `times` matching calls return `status` without touching the store
 * (times < 0: for ever). Returns a rule id >= 0, or -1 when the arguments are refused.
 */
Q7LIB_API int q7test_add_fault(const char *op, const char *table, int32_t row, const char *field,
                               int status, uint32_t skip, int32_t times);
Q7LIB_API void q7test_clear_faults(void);

/* The next `times` calls of q7_init_ex return null (times < 0: for ever; 0 clears). */
Q7LIB_API void q7test_fail_init(int32_t times);

/*
 * A store opened in this process after the call keeps its threads' read transactions
 * between gets (and starts the thread that releases them) once it has been open `ms`
 * milliseconds; before that each get renews and resets its transaction. 0: from the
 * open on; < 0: the store's own figure (100 ms), which short-lived processes never reach.
 */
Q7LIB_API void q7test_keep_reads_after(int32_t ms);

/* Per-process counts of store calls since the last reset. */
typedef struct q7test_counts {
    uint64_t gets;          /* q7_get_* calls */
    uint64_t sets;          /* q7_set_* calls, each item of q7_set_fields counted as one */
    uint64_t commits;       /* transactions that committed a change: a set's, or one for all
                               of a q7_set_fields call's changes */
    uint64_t unchanged;     /* sets that found the value already held */
    uint64_t faults;        /* calls answered by a fault rule */
    uint64_t conversions;   /* q7_string2mac / q7_string2ipv4 calls */
} q7test_counts;

Q7LIB_API void q7test_get_counts(q7test_counts *out);

/* Snapshots written by this process since it started, and the syncs they made on the
   persistent directory's files (two per snapshot: the file and the directory). */
Q7LIB_API void q7test_persist_counts(uint64_t *snapshots, uint64_t *syncs);
Q7LIB_API void q7test_reset_counts(void);

/* The check every open makes of a data file before mapping it (meta pages against the
   file's size), on the file at `path`: 0 when it would be opened, else -1 with the reason
   in `error` (cut to `size`). */
Q7LIB_API int q7test_check_store_file(const char *path, char *error, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* Q7TEST_H */
