// kiv_internal.h - This file is private to libkivlib. It is not API: nothing here is
// exported, and it may change at any time. The public contract is kivapi.h.
//
// The sources, lowest first. Each uses only what the sources before it define, so no two
// call each other (a test, kivlib_layers, holds them to this order), and none calls an
// exported function of the library (kivlib_internal_calls): the exported calls are thin
// shells over internal functions, which the library's own paths call instead.
//   text.cpp           MAC and IPv4 texts, JSON escaping
//   state.cpp          the process-wide state, exported and internal
//   generic_names.cpp  producer and mutex1..3: the library's own or the program's copy
//   core.cpp           producer ids, store errors, time texts, the request runner, the
//                      view lock and the synchronisation stamp
//   defaults.cpp       the defaults a freed slot's records go back to
//   slot_table.cpp     the mapping table and bitmaps, the view build, rebuild and guard,
//                      slot assignment, the candidate list, slot reclamation
//   records.cpp        device reads, the state summary, removal
//   flags.cpp          the access-control switch, the pause list, upgrade and refresh
//   display.cpp        the type catalogue, display type, name, model and brand
//   updates.cpp        producer updates: one field, signature, details, connection
//   kivapi.cpp         start-up and shut-down
#ifndef KIV_INTERNAL_H
#define KIV_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "kivapi.h"
#include "log_printf.h"
#include "q7lib.h"

// Logging: every message carries its source file and line.
#define KIV_LOG(level, ...) log_printf((level), __FILE__, __LINE__, __VA_ARGS__)

namespace kiv {

inline constexpr int kLogTrace = 1;
inline constexpr int kLogNotice = 2;
inline constexpr int kLogError = 4;

// ------------------------------------------------------------------ statuses
// What the library's calls return, by name. The values are the interface (kivapi.h lists
// each call's) and never change. One value carries several meanings, call by call, so it
// has a name for each; one meaning may also carry different values in different calls
// (not initialised is -2 for most calls, -1 for the table enquiry, the state summary and
// the pause list).
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kStoreCallFailed = 1;        // flags: a store read or write failed
inline constexpr int32_t kRefreshRunning = 19;        // a weekly refresh is already running

inline constexpr int32_t kAlreadyInitialised = -1;    // kiv_init
inline constexpr int32_t kQueryNotInitialised = -1;   // table enquiry, state summary, pause list
inline constexpr int32_t kNotFound = -1;              // a lookup or search found nothing
inline constexpr int32_t kMacReadFailed = -1;         // a build or summary could not read a MAC
inline constexpr int32_t kNotFreed = -1;              // the store kept both duplicates
inline constexpr int32_t kTextRefused = -1;           // JSON escaping: null text or length 0

inline constexpr int32_t kNotInitialised = -2;
inline constexpr int32_t kRefused = -2;               // an argument refused (summary, display)
inline constexpr int32_t kNoSlot = -2;                // the MAC has no slot (reads, display)
inline constexpr int32_t kStoreRefused = -2;          // the store could not deliver or free

inline constexpr int32_t kProducerRefused = -3;
inline constexpr int32_t kNoFreeSlot = -4;
inline constexpr int32_t kCleanUpFailed = -4;         // start-up or rebuild clean-up
inline constexpr int32_t kNothingOffline = -5;        // collection: no slot offline
inline constexpr int32_t kBelowThreshold = -6;        // collection: too few slots in use
inline constexpr int32_t kSlotOutOfRange = -7;
inline constexpr int32_t kInvalidMac = -8;
inline constexpr int32_t kNotAssigned = -8;           // a lookup only: the MAC has no slot
inline constexpr int32_t kFreeSlotByMac = -8;         // read by MAC: the device's slot is free
inline constexpr int32_t kNullBitmap = -9;
inline constexpr int32_t kWrongWordCount = -10;
inline constexpr int32_t kNullPointer = -11;          // null request, record or status pointer
inline constexpr int32_t kNoDevice = -12;             // no slot, or the slot is free
inline constexpr int32_t kTableFilled = -12;          // the count reached 256 during a search
inline constexpr int32_t kInvalidIp = -13;
inline constexpr int32_t kUnknownFieldCode = -14;
inline constexpr int32_t kValueLengthRefused = -15;
inline constexpr int32_t kRebuildFailed = -16;
inline constexpr int32_t kNoWorker = -16;             // no worker thread, or it left no status
inline constexpr int32_t kDeviceOnline = -17;
inline constexpr int32_t kInternetDown = -18;
inline constexpr int32_t kStoreReadFailed = -21;
inline constexpr int32_t kNothingChanged = -22;
inline constexpr int32_t kBuildRunning = -23;
inline constexpr int32_t kStoreNotBound = -24;
inline constexpr int32_t kNoAssignmentLock = -24;     // the store's slot assignment lock

inline constexpr int32_t kSlots = KIV_MAX_SLOTS;
inline constexpr int32_t kBitmapWords = KIV_BITMAP_WORDS;
inline constexpr int32_t kLookupOnly = 30;  // producer id that never assigns a slot
inline constexpr char kFreeMac[18] = "00:00:00:00:00:00";

// Store table names the library holds as constants.
inline constexpr const char *kKivGeneral = "KIVGeneral";
inline constexpr const char *kSignatureTable = "Kivsignature";
inline constexpr const char *kIdListTable = "DeviceIdList";
inline constexpr const char *kConnectTable = "ConnectDeviceinfo";

// ------------------------------------------------------------ process-wide state
// Defined in state.cpp, but for producer_word and table_mutex (generic_names.cpp).
struct MappingEntry {
    int32_t index;
    char MACData[18];
};

// "producer" and "mutex1".."mutex3" as the library uses them: never a program's own
// variable of the same name (see generic_names.cpp). table_mutex[0] is mutex1.
extern int32_t *producer_word;
extern pthread_mutex_t *table_mutex[3];

// Internal, so atomic in type: every thread reads them while a rebuild in another
// thread writes them.
extern std::atomic<int32_t> library_initialised;
extern q7_handle *store_handle;
extern std::atomic<uint64_t> local_sync_timestamp;
extern int32_t total_entries;
extern uint32_t used_slot_bitmap[KIV_BITMAP_WORDS];
extern uint32_t offline_slot_bitmap[KIV_BITMAP_WORDS];
extern MappingEntry mapping_table[KIV_MAX_SLOTS];

inline bool slot_in_range(int32_t slot) { return slot >= 0 && slot < kSlots; }

// Upper-cases the first `width` bytes in place ('a'..'z' lowered by 32).
inline void upper_case(char *text, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
        if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 32);
}

// Two MAC texts name the same device: their 17 characters are equal, letter case included.
inline bool same_mac_text(const char *a, const char *b) { return std::memcmp(a, b, 17) == 0; }
// A MAC text names no device: its 17 characters are the all-zero MAC's.
inline bool is_free_mac_text(const char *text) { return std::memcmp(text, kFreeMac, 17) == 0; }

// ------------------------------------------------------------------ locks
// The library's eight locks, outermost first, each with its one job. A thread that holds
// one takes only locks further down the list; 3, 4 and 5 are never nested with each other,
// and 6, 7 and 8 have nothing inside them. None is held across a worker thread's start
// and join (the worker may need it). The store's own locks are inside all of them.
//   1. The view lock, ViewLock (core.cpp): the in-memory view (mapping table, bitmaps,
//      count, candidate list) that every rebuild clears and builds again. Whoever
//      rebuilds or changes the view holds it, and so does every public call while it runs
//      its guard and reads the view: a reader sees the view before or after another
//      thread's rebuild, never halfway. Fair (waiters in the order they asked) and
//      re-entrant.
//   2. The assignment lock, AssignmentLock (slot_table.cpp): slot assignment, slot
//      reset and collection's last look at the store, across the threads of a process
//      (a mutex) and across processes (flock on the store's "assign.lock"). It takes the
//      view lock itself, first: a rebuild under it may collect, which frees slots under
//      it. Re-entrant.
//   3. mutex1, table_mutex[0]: placeholders, build and print of the mapping table.
//   4. mutex2, table_mutex[1]: the mapping entry that an assignment writes.
//   5. mutex3, table_mutex[2]: the scan of check_macaddress_entry.
//   6. The candidate list lock, gc_list_mutex (slot_table.cpp): gc_epochtime_array. The
//      build offers candidates under mutex1.
//   7. The pending call lock, pending_mutex (core.cpp): the request runner's table of the
//      calls whose workers are running.
//   8. The post-processing lock, post_processing_mutex (display.cpp): the count of open
//      post-processings, read together with a display call's flag.

// ------------------------------------------------------------------ store access
// Thin typed wrapper: a text is read into a cleared buffer of the field's read width,
// so a failed read yields the empty text; the store status is handed back.
template <std::size_t Width>
struct StoreText {
    char text[Width] = {};
    int status = 0;

    bool empty() const { return text[0] == '\0'; }
    // Enum values are matched over their length plus the terminating NUL.
    template <std::size_t N>
    bool is(const char (&value)[N]) const {
        static_assert(N <= Width, "value wider than the read width");
        return std::memcmp(text, value, N) == 0;
    }
};

namespace store {

template <std::size_t Width>
StoreText<Width> read_ascii(const char *table, int32_t row, const char *field) {
    StoreText<Width> t;
    t.status = q7_get_ascii(store_handle, table, row, field, t.text, Width);
    return t;
}
template <std::size_t Width>
StoreText<Width> read_string(const char *table, int32_t row, const char *field) {
    StoreText<Width> t;
    t.status = q7_get_string(store_handle, table, row, field, t.text, Width);
    return t;
}
template <std::size_t Width>
StoreText<Width> read_enum(const char *table, int32_t row, const char *field) {
    StoreText<Width> t;
    t.status = q7_get_enum(store_handle, table, row, field, t.text, Width);
    return t;
}

inline int read_mac(const char *table, int32_t row, const char *field, uint8_t mac[6]) {
    return q7_get_mac(store_handle, table, row, field, mac);
}
inline int read_ipv4(const char *table, int32_t row, const char *field, uint8_t ip[4]) {
    return q7_get_ipv4(store_handle, table, row, field, ip);
}
inline int read_uint(const char *table, int32_t row, const char *field, uint32_t *value) {
    return q7_get_uint(store_handle, table, row, field, value);
}
inline int read_bool(const char *table, int32_t row, const char *field, uint8_t *value) {
    return q7_get_bool(store_handle, table, row, field, value);
}

inline int write_ascii(const char *table, int32_t row, const char *field, const char *text) {
    return q7_set_ascii(store_handle, table, row, field, text);
}
inline int write_string(const char *table, int32_t row, const char *field, const char *text) {
    return q7_set_string(store_handle, table, row, field, text);
}
inline int write_enum(const char *table, int32_t row, const char *field, const char *text) {
    return q7_set_enum(store_handle, table, row, field, text);
}
inline int write_mac(const char *table, int32_t row, const char *field, const uint8_t mac[6]) {
    return q7_set_mac(store_handle, table, row, field, mac);
}
inline int write_ipv4(const char *table, int32_t row, const char *field, const uint8_t ip[4]) {
    return q7_set_ipv4(store_handle, table, row, field, ip);
}
inline int write_int(const char *table, int32_t row, const char *field, int32_t value) {
    return q7_set_int(store_handle, table, row, field, value);
}
inline int write_uint(const char *table, int32_t row, const char *field, uint32_t value) {
    return q7_set_uint(store_handle, table, row, field, value);
}
inline int write_bool(const char *table, int32_t row, const char *field, uint8_t value) {
    return q7_set_bool(store_handle, table, row, field, value);
}

// Writes handed to the store together: one commit for all their changes (q7_set_fields),
// each ending as its single write_* above would, in the order added. For writes with no
// read of them in between; the store holds its writer lock only while it writes the list,
// never across the library's own steps. A write added as Failure::Logged has its failure
// logged as log_store_error logs a single write's, in the order of the writes. Texts are
// copied when added: the batch commits at the end of its scope, after the locals declared
// below it are gone.
class Batch {
public:
    enum class Failure { Silent, Logged };

    Batch() = default;
    ~Batch() { commit(); }
    Batch(const Batch &) = delete;
    Batch &operator=(const Batch &) = delete;

    void write_ascii(const char *table, int32_t row, const char *field, const char *text, Failure f = Failure::Silent) {
        add_text(Q7_FIELD_ASCII, table, row, field, text, f);
    }
    void write_string(const char *table, int32_t row, const char *field, const char *text,
                      Failure f = Failure::Silent) {
        add_text(Q7_FIELD_STRING, table, row, field, text, f);
    }
    void write_enum(const char *table, int32_t row, const char *field, const char *text, Failure f = Failure::Silent) {
        add_text(Q7_FIELD_ENUM, table, row, field, text, f);
    }
    void write_mac(const char *table, int32_t row, const char *field, const uint8_t mac[6],
                   Failure f = Failure::Silent);
    void write_ipv4(const char *table, int32_t row, const char *field, const uint8_t ip[4],
                    Failure f = Failure::Silent);
    void write_int(const char *table, int32_t row, const char *field, int32_t value, Failure f = Failure::Silent);
    void write_uint(const char *table, int32_t row, const char *field, uint32_t value, Failure f = Failure::Silent);
    void write_bool(const char *table, int32_t row, const char *field, uint8_t value, Failure f = Failure::Silent);

    // Hands the writes added since the last commit to the store. 0 when every write of the
    // batch so far succeeded, otherwise the store status of the last that failed.
    int commit();

private:
    static constexpr std::size_t kMost = 64;  // a full list is handed over before the next write

    q7_field_write &add(int access, const char *table, int32_t row, const char *field, Failure f);
    void add_text(int access, const char *table, int32_t row, const char *field, const char *text, Failure f);

    q7_field_write items_[kMost];
    std::string texts_[kMost];  // the items' texts, copied
    bool logged_[kMost];
    std::size_t count_ = 0;
    int last_failure_ = 0;
};

}  // namespace store

// ====================================================================== core.cpp
int32_t check_producer_id(int32_t id);
// Logs a non-zero store status with the store's own text; 0 logs nothing.
void log_store_error(int status);
// An exported handler called with no request: refused, and said so once.
void log_null_request(const char *function);

// Time text: seconds since the epoch as "%u" in a cleared 50-byte buffer.
struct TimeText {
    char text[50] = {};
};
TimeText current_time_text();
// Plain signed decimal conversion of a time text (blanks, sign, digits; none gives 0),
// truncated to 32 bits the same way on every platform.
int32_t decimal_value(const char *text);

// Request runner: runs `worker` on `request` in a new thread, joins it, and returns
// that worker's own status. If the thread cannot be created, logs
// `creation_failure_format` (one %d: the creation error) at level 4 and returns -16.
int32_t run_request(void *(*worker)(void *), void *request, const char *creation_failure_format);
// Worker side: stores `status` in `*word` and hands it to the runner that started this
// worker on `request`; returns `word`, the thread's result.
void *finish_worker(int32_t *word, int32_t status, const void *request);

// Synchronisation with the other processes through the store's stamp. The rebuild that
// the stamp asks for is the slot table's (sync_global_data).
int32_t is_sync_needed();
// The store's stamp is set (not -1) and, unsigned, not older than local_sync_timestamp:
// another process may have changed the store since this process's view was built.
bool store_stamp_not_older();
// The "library initialised" test of the public calls, which may wait: a rebuild running in
// another thread holds the flag at 0 for its few hundred microseconds, so a caller that
// finds 0 while a store is bound waits for the view lock (the rebuild's end) and then
// answers, instead of being refused as if the library had never started.
bool await_initialised();
// The view lock (lock 1 of the list above). Re-entrant on one thread: a guard inside a locked
// lookup rebuilds under the lock it holds.
class ViewLock {
public:
    ViewLock();
    ~ViewLock();
    ViewLock(const ViewLock &) = delete;
    ViewLock &operator=(const ViewLock &) = delete;
};
// New stamp in the store, same value in local_sync_timestamp.
void write_sync_stamp();
// The stamp's write of write_sync_stamp, added to `batch`; the caller sets
// local_sync_timestamp to `stamp` once the batch is committed.
void add_sync_stamp(store::Batch &batch, const TimeText &stamp);
// local_sync_timestamp := the store's stamp, as set_local_sync_timestamp takes it.
void adopt_stored_sync_stamp();
// local_sync_timestamp := sign-extended 32-bit value of a time text.
void set_local_sync_timestamp(const char *time_text);

// ================================================================ slot_table.cpp
// The view build, as start-up and the rebuild do it: count from 0, clear both bitmaps,
// empty the candidate list, placeholders, then the build; its result is
// build_mapping_table's.
int32_t build_slot_view();
// Every entry to its slot number and the "ff:ff:ff:ff:ff:ff" placeholder (init_mapping_table).
void fill_mapping_placeholders();
// The build from the store (create_mapping_table): slots in use; -23 a build is running;
// -1 a MAC read failed.
int32_t build_mapping_table();
// Garbage collection is due: the count of slots in use has reached the collection
// threshold (180) and a slot is offline.
bool collection_due();
// Collects garbage when it is due, and logs the outcome. 0, or -4 when the collection failed.
int32_t clean_up_offline_slots();
// The rebuild: the view brought up to date from the store, the clean-up, the store's
// stamp adopted. 0, or -4 when the clean-up failed.
int32_t sync_global_data();
// The rebuild without its clean-up, and how it went: skipped (nothing could have
// changed), refreshed from the change journal, or rebuilt in full. Under the view lock.
enum class ViewUpdate { Skipped, Refreshed, Rebuilt };
ViewUpdate bring_view_up_to_date();
// The rebuild is skipped when it could change nothing: the store's change token is the one
// the last clean rebuild started from, the view generation the one it ended with, and the
// exported variables a rebuild writes hold what it left (see slot_table.cpp). A rebuild
// that stopped midway, repaired or found a slot to repair, collected, or failed is never
// skipped by. view_is_current tells, under the view lock; forget_clean_view makes the
// next guard rebuild (start-up, shut-down).
bool view_is_current();
void forget_clean_view();
// As at load: no clean view, and no store id seen before (a test harness that puts every
// global back uses it; forget_clean_view keeps the id, which start-up compares).
void forget_every_view();
// Start-up's build (kiv_init), remembered as clean when a guard's rebuild would be: the
// first guard after it skips or refreshes instead of building again. Returns what
// build_slot_view returns.
int32_t build_view_at_start();
// Brings the view up to date from the store's change journal, after commits of any
// process and changes of this one: only the slots whose MACs, state or timestamp the
// journal names, and those whose mapping entry or bits this process changed, are read
// again; the count and the candidate list are made again from the kept per-slot facts.
// False, with the view left for the full rebuild, whenever the journal cannot prove it
// holds every change since (changes dropped, the store reopened or restored, a commit
// while it reads), the exported list or status was written by the program, every slot
// changed at once, or a named slot's MACs disagree or cannot be read. Collection, when
// due, follows either way (sync_global_data).
bool refresh_view_from_journal();
// Watches one rebuild from its start: remember_if_undisturbed records the view as clean
// when neither the store nor another thread changed anything meanwhile.
class RebuildWatch {
public:
    RebuildWatch();
    bool remember_if_undisturbed();
    // The token and the journal's last change were read at the start.
    bool started() const { return token_read_ && seq_read_; }
    const q7_change_token &token() const { return token_; }
    uint64_t seq() const { return seq_; }
    uint64_t generation() const { return generation_; }

private:
    q7_change_token token_{};
    bool token_read_ = false;
    uint64_t seq_ = 0;
    bool seq_read_ = false;
    uint64_t generation_;
    uint64_t own_;
};
// The guard of a public call: 0, or the failed rebuild's non-zero result.
int32_t sync_guard();
// The same, logging "KIV:Entry Function:%s Line:%d sync_global_data failed:%d \n" on failure.
int32_t sync_guard_logged(const char *function, int line);

// The table enquiry of the library's own paths (kiv_table_enquiry without its argument
// checks): the readiness check, the guard, then the 8 words of the used-slot bitmap.
// 0; -1 not initialised; -16 the rebuild failed.
int32_t enquire_used_slots(uint32_t *bitmap);
// The slot lookup and assignment of check_update_mapping_table, for a MAC text that is
// there (an 18-byte buffer, upper-cased in place); kLookupOnly never assigns.
int32_t slot_of_mac(char *mac, int32_t producer_id);

// Bit s of an 8-word slot bitmap; read-modify-writes are atomic.
void set_slot_bit(uint32_t *bitmap, int32_t slot);
void clear_slot_bit(uint32_t *bitmap, int32_t slot);
bool slot_bit(const uint32_t *bitmap, int32_t slot);
void clear_slot_bitmaps();
// total_entries changes, atomic.
void count_slot_in_use();   // +1 while below 256
void count_slot_freed();    // -1

void init_gc_list();
int32_t gc_list_offer(const char *time_text, int32_t slot);
int32_t gc_list_offer_epoch(int32_t epoch, int32_t slot);
// Drops every pair that names `slot` (a removed device's slot is no candidate).
void gc_list_forget(int32_t slot);

int32_t check_mac_pre_existing(const char *mac, int32_t *slot);
// The first slot in use whose MAC text is `mac` (17 characters); -1 if none.
int32_t slot_holding(const char *mac);
int32_t first_free_index();

// 0 freed; -7 slot out of range; -2 the store refused to zero "Kivsignature": nothing changed.
int32_t reset_device_slot(int32_t slot);
// Frees the slot of a device being removed, bits and candidate pairs included, provided the
// store still holds that device (MAC text) there. 0 freed; -12 another thread or process
// freed the slot first (it may already belong to a new device); -2 the store refused to
// free it, and the device stays.
int32_t free_slot_of_device(int32_t slot, const char *mac_text);
int32_t count_set_bits(uint32_t word);
int32_t count_offline_slots();
int32_t count_used_slots();
int32_t collect_garbage();
int32_t drop_older_duplicate(int32_t a, int32_t b);
int32_t remove_duplicate_entries();

// Closes the store's slot assignment lock file (the store is being released).
void close_assignment_lock();

// ================================================================= defaults.cpp
void reset_signature_record(int32_t slot);
void reset_idlist_record(int32_t slot);
void reset_connect_record(int32_t slot);
// The same writes added to `batch`, for a reset that commits all of a slot's records at once.
void add_signature_defaults(store::Batch &batch, int32_t slot);
void add_idlist_defaults(store::Batch &batch, int32_t slot);
void add_connect_defaults(store::Batch &batch, int32_t slot);

// ===================================================================== text.cpp
uint32_t is_valid_mac_string(const char *mac);
// valid_digit and is_valid_ip, for the library's own checks.
bool is_digit_text(const char *text);
bool is_dotted_ipv4(char *text);
int format_ipv4(const uint8_t ip[4], char *destination, std::size_t size);
int format_mac(const uint8_t mac[6], char *destination, std::size_t size);

// ================================================================== display.cpp
// The derive-or-custom choice of a display worker, carried with its request so that a
// concurrent call of another thread cannot flip it (see display.cpp).
//
// A detail update's post-processing, for the lifetime of the object: display calls made
// on this thread derive their values, while display calls of other threads meanwhile keep
// the managing client's custom path even though the shared flags are 1. Open it on the
// detail worker before raising FingPostProcessorType / FingPostProcessorName and keep it
// open until post_processor_update has returned.
class PostProcessingScope {
public:
    PostProcessingScope();
    ~PostProcessingScope();
    PostProcessingScope(const PostProcessingScope &) = delete;
    PostProcessingScope &operator=(const PostProcessingScope &) = delete;
};
// update_device_displaytype and update_device_displayname, for the post-processing.
int32_t request_display_type(const char *mac, const char *value, int32_t length, int32_t producer_id);
int32_t request_display_name(const char *mac, const char *value, uint32_t length, int32_t producer_id);

}  // namespace kiv

#endif  // KIV_INTERNAL_H
