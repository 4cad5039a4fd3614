// faults.h - PRIVATE to libq7lib; not part of the store's interface.
//
// Fault rules and call counts behind q7test.h. They exist only in the test build of the
// store (Q7_TEST_HOOKS, testing/libq7lib.so.1); in the product every hook below is an
// empty inline function, so no store call tests for an armed fault or counts itself.
#ifndef Q7_FAULTS_H
#define Q7_FAULTS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace q7 {

// Every access call, in the order of q7lib.h. Fault rules name them without "q7_".
#define Q7_OP_MAP(XX)                                                                                    \
    XX(get_ascii) XX(get_string) XX(get_enum) XX(get_mac) XX(get_ipv4) XX(get_uint) XX(get_bool)        \
    XX(set_ascii) XX(set_string) XX(set_enum) XX(set_mac) XX(set_ipv4) XX(set_int) XX(set_uint) XX(set_bool)

enum class Op {
#define Q7_OP_ENUM(name) name,
    Q7_OP_MAP(Q7_OP_ENUM)
#undef Q7_OP_ENUM
};

inline const char *op_name(Op op) {
    static const char *const names[] = {
#define Q7_OP_NAME(name) #name,
        Q7_OP_MAP(Q7_OP_NAME)
#undef Q7_OP_NAME
    };
    return names[static_cast<size_t>(op)];
}
inline bool is_get(Op op) { return op <= Op::get_bool; }

// What the test build counts (q7test_get_counts).
enum Counter { kGets, kSets, kCommits, kUnchanged, kFaults, kConversions, kCounterCount };

#ifdef Q7_TEST_HOOKS

// Call counts, kept per thread so that counting costs no locked instruction; the owning
// thread alone writes its counters, q7test_get_counts sums them.

// Trivial and constant-initialised, so a bump is a plain thread-pointer access with no
// TLS wrapper; a thread's counters join the registry on its first bump.
struct ThreadCounts {
    std::atomic<uint64_t> n[kCounterCount] = {};
    bool registered = false;
};
extern constinit thread_local ThreadCounts t_counts __attribute__((tls_model("initial-exec")));

void register_counts();

inline void bump(Counter c) {
    if (!t_counts.registered) [[unlikely]] register_counts();
    std::atomic<uint64_t> &n = t_counts.n[c];
    n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

extern std::atomic<bool> g_any_fault;

// Status of the rule that answers this call, or 0 when the call goes through.
int match_fault_slow(Op op, std::string_view table, int32_t row, std::string_view field);
inline int match_fault(Op op, const char *table, int32_t row, const char *field) {
    return g_any_fault.load(std::memory_order_acquire) ? match_fault_slow(op, table, row, field) : 0;
}
// The status of the first rule this call matches, its skip count aside, or 0; consumes
// nothing, so a caller that then reads row by row meets every rule as it stands.
int peek_fault_slow(Op op, std::string_view table, int32_t row, std::string_view field);
inline int peek_fault(Op op, const char *table, int32_t row, const char *field) {
    return g_any_fault.load(std::memory_order_acquire) ? peek_fault_slow(op, table, row, field) : 0;
}

// True when q7_init_ex must fail because of q7test_fail_init.
bool take_init_fault();

// How long a new environment is open before its reads are kept: `product`, unless a
// test set another figure (q7test_keep_reads_after).
int keep_reads_after_ms(int product);

#else

inline void bump(Counter) {}
inline int match_fault(Op, const char *, int32_t, const char *) { return 0; }
inline int peek_fault(Op, const char *, int32_t, const char *) { return 0; }
inline bool take_init_fault() { return false; }
inline int keep_reads_after_ms(int product) { return product; }

#endif

}  // namespace q7

#endif
