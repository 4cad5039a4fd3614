// Fault rules and call counts: the test controls of q7test.h, in the test build only.
#include "faults.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "persist.h"
#include "store_dir.h"
#include "q7test.h"

namespace q7 {

// Lets tests make chosen store calls fail and counts the calls that are made. Fault rules sit in
// one list under a mutex, and this flag mirrors whether the list is non-empty, so the inline hooks
// take the lock only while a rule is armed. Counters are thread-local and join a registry on a
// thread's first bump. When such a thread ends, its figures are added to the retired sums, so a
// total is the live counters plus the retired ones.
std::atomic<bool> g_any_fault{false};

namespace {

enum class OpClass { One, AnyGet, AnySet, Any };

struct Rule {
    int id;
    OpClass cls;
    Op op;
    // Unset matches every name, while an empty string matches only an empty name.
    std::optional<std::string> table, field;
    int32_t row;
    int status;
    uint32_t skip;
    int32_t times;  // < 0: for ever

    bool matches(Op call, std::string_view t, int32_t r, std::string_view f) const {
        switch (cls) {
        case OpClass::One: if (call != op) return false; break;
        case OpClass::AnyGet: if (!is_get(call)) return false; break;
        case OpClass::AnySet: if (is_get(call)) return false; break;
        case OpClass::Any: break;
        }
        return (!table || *table == t) && (row < 0 || row == r) && (!field || *field == f);
    }
};

std::mutex g_rules_mu;
std::vector<Rule> g_rules;  // guarded by g_rules_mu
// Guarded by g_rules_mu. Clearing the rules does not restart it, so an old id is not handed out
// again.
int g_next_id = 0;
std::atomic<int32_t> g_fail_init{0};

// Live threads' counters, and the sums of the threads that ended.
struct CountRegistry {
    // Guards both the list of live counters and the retired sums.
    std::mutex mu;
    std::vector<ThreadCounts *> live;
    uint64_t retired[kCounterCount] = {};
};
CountRegistry &count_registry() {
    static auto *registry = new CountRegistry;  // never destroyed: threads may end after exit()
    return *registry;
}

bool parse_op(const char *text, OpClass &cls, Op &op) {
    if (std::strcmp(text, "*") == 0) return cls = OpClass::Any, true;
    if (std::strcmp(text, "get") == 0) return cls = OpClass::AnyGet, true;
    if (std::strcmp(text, "set") == 0) return cls = OpClass::AnySet, true;
    // The bound relies on set_bool being the last entry of Q7_OP_MAP; an operation added after it
    // could not be named in a rule.
    for (size_t i = 0; i <= static_cast<size_t>(Op::set_bool); ++i) {
        if (std::strcmp(text, op_name(static_cast<Op>(i))) == 0) {
            cls = OpClass::One;
            op = static_cast<Op>(i);
            return true;
        }
    }
    return false;
}

}  // namespace

constinit thread_local ThreadCounts t_counts __attribute__((tls_model("initial-exec")));

namespace {

// Moves the thread's counts to the retired sums when the thread ends.
struct CountsRelease {
    bool armed = false;
    ~CountsRelease() {
        if (!armed) return;
        CountRegistry &r = count_registry();
        std::lock_guard<std::mutex> lock(r.mu);
        // Adding to the sums and leaving the live list happen under one lock, so a reader counts
        // this thread exactly once.
        for (int c = 0; c < kCounterCount; ++c) r.retired[c] += t_counts.n[c].load(std::memory_order_relaxed);
        r.live.erase(std::remove(r.live.begin(), r.live.end(), &t_counts), r.live.end());
    }
};
thread_local CountsRelease t_counts_release;

}  // namespace

void register_counts() {
    t_counts_release.armed = true;  // the first touch registers its destructor
    CountRegistry &r = count_registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.live.push_back(&t_counts);
    // Set only after the push succeeded; if that throws, the thread's next bump tries again.
    t_counts.registered = true;
}

int match_fault_slow(Op op, std::string_view table, int32_t row, std::string_view field) {
    std::lock_guard<std::mutex> lock(g_rules_mu);
    // Rules are tried in the order they were added, and one call can use up a skip of several.
    // With A (skip 1, times 1) before B (skip 0, times 1), the first matching call lowers A's skip
    // and is answered by B, and the second is answered by A.
    for (auto it = g_rules.begin(); it != g_rules.end(); ++it) {
        if (!it->matches(op, table, row, field)) continue;
        if (it->skip > 0) {
            --it->skip;
            continue;
        }
        // Copied first, because the erase below invalidates the iterator. A negative count is
        // never lowered, so that rule stays until the rules are cleared.
        int status = it->status;
        if (it->times > 0 && --it->times == 0) g_rules.erase(it);
        g_any_fault.store(!g_rules.empty(), std::memory_order_release);
        // May take the registry's mutex while g_rules_mu is held, so code holding the registry's
        // mutex must not go on to take g_rules_mu.
        bump(kFaults);
        return status;
    }
    return 0;
}

int peek_fault_slow(Op op, std::string_view table, int32_t row, std::string_view field) {
    std::lock_guard<std::mutex> lock(g_rules_mu);
    for (const Rule &rule : g_rules)
        if (rule.matches(op, table, row, field)) return rule.status;
    return 0;
}

std::atomic<int32_t> g_keep_reads_after{-1};  // -1: the product's figure

int keep_reads_after_ms(int product) {
    const int32_t ms = g_keep_reads_after.load();
    return ms < 0 ? product : ms;
}

bool take_init_fault() {
    int32_t n = g_fail_init.load();
    while (n != 0) {
        if (n < 0) return true;
        // A failed exchange reloads n. If two threads race for the last failure, one moves 1 to 0
        // and the other then sees 0 and returns false.
        if (g_fail_init.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}

}  // namespace q7

using namespace q7;

extern "C" {

Q7LIB_API int q7test_add_fault(const char *op, const char *table, int32_t row, const char *field, int status,
                               uint32_t skip, int32_t times) {
    try {
        Rule rule{};
        // Status 0 is refused because the hooks use it for "go through", and times 0 because the
        // matcher would never count such a rule down.
        if (!op || !parse_op(op, rule.cls, rule.op) || status == 0 || times == 0) return -1;
        if (table) rule.table = table;
        if (field) rule.field = field;
        rule.row = row < 0 ? -1 : row;
        rule.status = status;
        rule.skip = skip;
        rule.times = times;
        std::lock_guard<std::mutex> lock(g_rules_mu);
        rule.id = g_next_id++;
        g_rules.push_back(std::move(rule));
        g_any_fault.store(true, std::memory_order_release);
        // Evaluated before the lock is released, so back() is still the rule just added.
        return g_rules.back().id;
    } catch (...) {
        return -1;
    }
}

Q7LIB_API void q7test_clear_faults(void) {
    try {
        std::lock_guard<std::mutex> lock(g_rules_mu);
        g_rules.clear();
        g_any_fault.store(false, std::memory_order_release);
    } catch (...) {
    }
}

Q7LIB_API void q7test_fail_init(int32_t times) { g_fail_init.store(times); }

Q7LIB_API void q7test_keep_reads_after(int32_t ms) { g_keep_reads_after.store(ms < 0 ? -1 : ms); }

Q7LIB_API void q7test_get_counts(q7test_counts *out) {
    if (!out) return;
    try {
        uint64_t sum[kCounterCount];
        CountRegistry &r = count_registry();
        {
            std::lock_guard<std::mutex> lock(r.mu);
            // Retired 5 plus live threads at 3 and 4 gives 12. The lock also keeps an ending
            // thread's counters in place while they are read.
            for (int c = 0; c < kCounterCount; ++c) {
                sum[c] = r.retired[c];
                for (const ThreadCounts *t : r.live) sum[c] += t->n[c].load(std::memory_order_relaxed);
            }
        }
        *out = q7test_counts{sum[kGets], sum[kSets], sum[kCommits], sum[kUnchanged], sum[kFaults], sum[kConversions]};
    } catch (...) {
        *out = q7test_counts{};
    }
}

Q7LIB_API void q7test_reset_counts(void) {
    try {
        CountRegistry &r = count_registry();
        std::lock_guard<std::mutex> lock(r.mu);
        for (int c = 0; c < kCounterCount; ++c) {
            // The retired sums are cleared too, or calls of ended threads would show up in the
            // next total.
            r.retired[c] = 0;
            for (ThreadCounts *t : r.live) t->n[c].store(0, std::memory_order_relaxed);
        }
    } catch (...) {
    }
}

}  // extern "C"

extern "C" Q7LIB_API void q7test_persist_counts(uint64_t *snapshots, uint64_t *syncs) {
    const q7::PersistCounts counts = q7::persist_counts();
    if (snapshots) *snapshots = counts.snapshots;
    if (syncs) *syncs = counts.syncs;
}

extern "C" Q7LIB_API int q7test_check_store_file(const char *path, char *error, size_t size) {
    try {
        std::string why;
        const int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
        // A null path and a failed open both end here with the same reason.
        const bool ok = fd >= 0 ? q7::check_data_file(fd, path, why) : (why = "cannot open", false);
        if (fd >= 0) close(fd);
        if (error && size) std::snprintf(error, size, "%s", why.c_str());
        return ok ? 0 : -1;
    } catch (...) {
        return -1;
    }
}
