// core.cpp - producer ids, store errors, time texts, the request runner, the view lock
// and the synchronisation stamp shared with other processes. It calls nothing of the
// library above it: the view rebuild that the stamp asks for is the slot table's.
#include "kiv_internal.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

namespace kiv {
namespace {

inline constexpr const char *kStampGroup = "general";
inline constexpr const char *kStampField = "KIVSyncTimestamp";

// ------------------------------------------------------------ pending requests
// The exported status words are shared by every call of a family, so a word read after
// join may already hold another caller's status. Each runner call therefore registers
// its request block here, and the worker leaves its status in that entry as well.
struct PendingCall {
    const void *request = nullptr;  // null: the entry is free
    int32_t status = 0;
    bool finished = false;
};

inline constexpr int kPendingCalls = 64;
std::mutex pending_mutex;  // the pending call lock (lock 7 of kiv_internal.h)
PendingCall pending_calls[kPendingCalls];

// Holds an entry of the pending table for one runner call; with the table full it holds
// none and the caller falls back to the status word.
class PendingEntry {
public:
    explicit PendingEntry(const void *request) {
        std::lock_guard lock(pending_mutex);
        for (int i = 0; i < kPendingCalls; ++i) {
            if (pending_calls[i].request != nullptr) continue;
            pending_calls[i] = {request, 0, false};
            index_ = i;
            return;
        }
    }
    ~PendingEntry() {
        if (index_ < 0) return;
        std::lock_guard lock(pending_mutex);
        pending_calls[index_] = {};
    }
    PendingEntry(const PendingEntry &) = delete;
    PendingEntry &operator=(const PendingEntry &) = delete;

    // The status the worker recorded for this call, if it recorded one.
    bool recorded_status(int32_t *status) const {
        if (index_ < 0) return false;
        std::lock_guard lock(pending_mutex);
        if (!pending_calls[index_].finished) return false;
        *status = pending_calls[index_].status;
        return true;
    }

private:
    int index_ = -1;
};

void record_pending_status(const void *request, int32_t status) {
    std::lock_guard lock(pending_mutex);
    for (auto &call : pending_calls) {
        if (call.request != request) continue;
        call.status = status;
        call.finished = true;
        return;
    }
}

// A worker thread that is joined before its owner goes out of scope.
class WorkerThread {
public:
    WorkerThread(void *(*worker)(void *), void *request)
        : creation_error_(pthread_create(&thread_, nullptr, worker, request)) {}
    ~WorkerThread() {
        if (creation_error_ == 0 && !joined_) pthread_join(thread_, nullptr);
    }
    WorkerThread(const WorkerThread &) = delete;
    WorkerThread &operator=(const WorkerThread &) = delete;

    int creation_error() const { return creation_error_; }
    void *join() {
        void *result = nullptr;
        pthread_join(thread_, &result);
        joined_ = true;
        return result;
    }

private:
    pthread_t thread_{};
    int creation_error_;
    bool joined_ = false;
};

int32_t status_word_value(const void *word) {
    // A worker that hands back no word has left no status: count it as failed.
    if (word == nullptr) return kNoWorker;
    return std::atomic_ref(*static_cast<int32_t *>(const_cast<void *>(word))).load();
}

// The view lock's mutex (lock 1 of kiv_internal.h). Fair: waiters get it in the order
// they asked, so that a thread whose calls rebuild back to back cannot starve the others,
// which an ordinary mutex allows (its holder unlocks and locks again before a waiter
// wakes). Re-entrant.
class FairRecursiveMutex {
public:
    void lock() {
        const std::thread::id me = std::this_thread::get_id();
        std::unique_lock guard(mutex_);
        if (depth_ > 0 && owner_ == me) {
            ++depth_;
            return;
        }
        const uint64_t ticket = next_ticket_++;
        turn_.wait(guard, [&] { return serving_ == ticket; });
        owner_ = me;
        depth_ = 1;
    }
    void unlock() {
        std::lock_guard guard(mutex_);
        if (--depth_ > 0) return;
        owner_ = {};
        ++serving_;
        turn_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    uint64_t next_ticket_ = 0;
    uint64_t serving_ = 0;
    std::thread::id owner_;
    int depth_ = 0;
};

FairRecursiveMutex view_mutex;

StoreText<50> read_sync_stamp() { return store::read_ascii<50>(kStampGroup, 0, kStampField); }

}  // namespace

// ---------------------------------------------------------------- small helpers
int32_t check_producer_id(int32_t id) {
    if (id != 0 && (id > 100 || id % 10 != 0)) return kProducerRefused;
    std::atomic_ref(*producer_word).store(id);  // every thread's calls record their producer
    KIV_LOG(kLogNotice, "KIV: Producer ID is acceptable :%d\n", id);
    return 0;
}

void log_store_error(int status) {
    if (status == 0) return;
    const char *text = q7_error_string(status);
    KIV_LOG(kLogError, "%s\n", text != nullptr ? text : "");
}

void log_null_request(const char *function) {
    KIV_LOG(kLogError, "KIV:No request passed to %s. Operation not permitted\n", function);
}

// ---------------------------------------------------------------- store batches
namespace store {

q7_field_write &Batch::add(int access, const char *table, int32_t row, const char *field, Failure f) {
    if (count_ == kMost) commit();
    q7_field_write &item = items_[count_];
    item = q7_field_write{};
    item.access = access;
    item.table = table;
    item.row = row;
    item.field = field;
    logged_[count_++] = f == Failure::Logged;
    return item;
}

void Batch::add_text(int access, const char *table, int32_t row, const char *field, const char *text, Failure f) {
    q7_field_write &item = add(access, table, row, field, f);
    if (text == nullptr) return;  // refused by the store as a single write's null text is
    std::string &copy = texts_[&item - items_];
    copy.assign(text);
    item.value.text = copy.c_str();
}

void Batch::write_mac(const char *table, int32_t row, const char *field, const uint8_t mac[6], Failure f) {
    q7_field_write &item = add(Q7_FIELD_MAC, table, row, field, f);
    std::memcpy(item.value.mac, mac, 6);
}
void Batch::write_ipv4(const char *table, int32_t row, const char *field, const uint8_t ip[4], Failure f) {
    q7_field_write &item = add(Q7_FIELD_IPV4, table, row, field, f);
    std::memcpy(item.value.ipv4, ip, 4);
}
void Batch::write_int(const char *table, int32_t row, const char *field, int32_t value, Failure f) {
    add(Q7_FIELD_INT, table, row, field, f).value.int_value = value;
}
void Batch::write_uint(const char *table, int32_t row, const char *field, uint32_t value, Failure f) {
    add(Q7_FIELD_UINT, table, row, field, f).value.uint_value = value;
}
void Batch::write_bool(const char *table, int32_t row, const char *field, uint8_t value, Failure f) {
    add(Q7_FIELD_BOOL, table, row, field, f).value.bool_value = value;
}

int Batch::commit() {
    if (count_ == 0) return last_failure_;
    // The store calls back for each failed write, in order, with that write's text current.
    const auto log_failure = [](void *context, std::size_t index, int status) {
        if (static_cast<const bool *>(context)[index]) log_store_error(status);
    };
    const int status = q7_set_fields(store_handle, items_, count_, nullptr, log_failure, logged_);
    count_ = 0;
    if (status != 0) last_failure_ = status;
    return last_failure_;
}

}  // namespace store

TimeText current_time_text() {
    TimeText t;
    std::snprintf(t.text, sizeof t.text, "%u", static_cast<unsigned>(std::time(nullptr)));
    return t;
}

int32_t decimal_value(const char *text) {
    if (text == nullptr) return 0;
    // 64-bit conversion, then the low 32 bits: the same result on 32- and 64-bit hosts.
    const long long value = std::strtoll(text, nullptr, 10);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
}

// ---------------------------------------------------------------- request runner
int32_t run_request(void *(*worker)(void *), void *request, const char *creation_failure_format) {
    PendingEntry entry(request);
    WorkerThread thread(worker, request);
    if (thread.creation_error() != 0) {
        KIV_LOG(kLogError, creation_failure_format, thread.creation_error());
        return kNoWorker;
    }
    void *result = thread.join();
    int32_t status = 0;
    if (entry.recorded_status(&status)) return status;
    return status_word_value(result);
}

void *finish_worker(int32_t *word, int32_t status, const void *request) {
    std::atomic_ref(*word).store(status);
    if (request != nullptr) record_pending_status(request, status);
    return word;
}

// ---------------------------------------------------------------- synchronisation
int32_t is_sync_needed() {
    const int32_t stamp = decimal_value(read_sync_stamp().text);
    if (stamp == -1) return 0;
    // Any non-zero local copy rebuilds, not only an older one.
    if (local_sync_timestamp != 0) return 1;
    return static_cast<uint32_t>(stamp) > local_sync_timestamp ? 1 : 0;
}

bool store_stamp_not_older() {
    const int32_t stamp = decimal_value(read_sync_stamp().text);
    return stamp != -1 && static_cast<uint64_t>(static_cast<uint32_t>(stamp)) >= local_sync_timestamp;
}

ViewLock::ViewLock() { view_mutex.lock(); }
ViewLock::~ViewLock() { view_mutex.unlock(); }

bool await_initialised() {
    if (library_initialised == 1) return true;
    if (store_handle == nullptr) return false;
    ViewLock wait_for_running_rebuild;
    return library_initialised == 1;
}

void write_sync_stamp() {
    const TimeText now = current_time_text();
    store::write_ascii(kStampGroup, 0, kStampField, now.text);
    set_local_sync_timestamp(now.text);
}

void add_sync_stamp(store::Batch &batch, const TimeText &stamp) {
    batch.write_ascii(kStampGroup, 0, kStampField, stamp.text);
}

void adopt_stored_sync_stamp() { set_local_sync_timestamp(read_sync_stamp().text); }

void set_local_sync_timestamp(const char *time_text) {
    // Sign-extended: a stamp of -1 becomes all bits set.
    local_sync_timestamp = static_cast<uint64_t>(static_cast<int64_t>(decimal_value(time_text)));
}

}  // namespace kiv
