// slot_table.cpp - the mapping table, the slot bitmaps, the view rebuild and its guard,
// slot assignment, the garbage-collection candidate list and slot reclamation.
//
// Layering. This file builds on core.cpp (the stamp, the view lock), text.cpp and
// defaults.cpp (a freed slot's records), and on nothing above it: records, updates,
// display, flags and start-up call in, through the internal functions of
// kiv_internal.h, never through the exported calls at the end of this file.
//
// Threads and processes. The bitmap words and total_entries are changed with atomic
// read-modify-writes; the candidate list under the candidate list lock. Slot assignment
// and slot reset run under the assignment lock (an in-process mutex plus flock on the
// store's lock file "assign.lock"), so that no two assignments, in any thread of any
// process, decide from the same store state; the store, read under that lock, has the last
// word on which slot is free. The locks and their order: kiv_internal.h.
#include "kiv_internal.h"

#include <array>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kiv {
namespace {

// Garbage collection frees slots only while at least this many are in use.
constexpr int32_t kCollectionThreshold = 180;
constexpr int32_t kGcListSize = KIV_GC_LIST_SIZE;
constexpr int kFreeSlotSearchRounds = 3;
constexpr uint32_t kFullWord = 0xffffffffu;
constexpr char kPlaceholderMac[18] = "ff:ff:ff:ff:ff:ff";
constexpr uint8_t kZeroMac[6] = {};

// The last build found a slot whose three MACs disagreed, or stopped at a failed read.
// Written by the build under the view lock.
bool build_found_disagreement = false;
// The candidate offer the last build or refresh made for each offline slot in use (its
// "Timestamp" as a number), kept so that a refresh can make the list again without
// reading the slots that did not change. Under the view lock.
int32_t offered_epoch[KIV_MAX_SLOTS] = {};

// ------------------------------------------------------------- small helpers

class MutexLock {
public:
    explicit MutexLock(pthread_mutex_t &mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~MutexLock() { pthread_mutex_unlock(&mutex_); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

private:
    pthread_mutex_t &mutex_;
};

// ------------------------------------------------------------- the view generation
// Moves with every change this process makes to the view: mapping entries, both bitmaps,
// the count and the candidate list. Each thread also counts its own changes, so that a
// rebuild can tell whether another thread changed the view while it ran.
std::atomic<uint64_t> view_generation{0};
thread_local uint64_t own_view_changes = 0;

void view_changed() {
    view_generation.fetch_add(1);
    ++own_view_changes;
}

std::atomic_ref<uint32_t> word_of(uint32_t *bitmap, int32_t slot) {
    return std::atomic_ref<uint32_t>(bitmap[slot / 32]);
}
uint32_t bit_of(int32_t slot) { return 1u << (slot % 32); }

// The slots whose own facts in the view (mapping entry, used and offline bits) this process
// changed since the view was last brought up to date, or all of them at once (placeholders,
// cleared bitmaps): a refresh reads these again beside the slots the journal names, and
// makes the count and the candidate list again anyway. The generation moves first, so that
// a rebuild that clears the marks while another thread sets one sees that thread's change.
uint32_t slots_changed_here[KIV_BITMAP_WORDS] = {};
std::atomic<bool> every_slot_changed_here{false};

void slot_changed(int32_t slot) {
    view_changed();
    word_of(slots_changed_here, slot).fetch_or(bit_of(slot));
}
void every_slot_changed() {
    view_changed();
    every_slot_changed_here = true;
}
// Hands over the marks and clears them.
void take_slots_changed_here(uint32_t slots[KIV_BITMAP_WORDS]) {
    for (int32_t w = 0; w < KIV_BITMAP_WORDS; ++w)
        slots[w] |= std::atomic_ref<uint32_t>(slots_changed_here[w]).exchange(0);
}
void forget_slots_changed_here() {
    uint32_t ignored[KIV_BITMAP_WORDS] = {};
    take_slots_changed_here(ignored);
    every_slot_changed_here = false;
}

bool is_view_bitmap(const uint32_t *bitmap) { return bitmap == used_slot_bitmap || bitmap == offline_slot_bitmap; }

uint32_t load_word(const uint32_t *bitmap, int32_t word) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(bitmap[word])).load();
}

int32_t entries_in_use() { return std::atomic_ref<int32_t>(total_entries).load(); }

std::atomic_ref<uint8_t> table_status() { return std::atomic_ref<uint8_t>(mappingtablestatus); }

// "DOWN" and "unknown" are the offline states; the match is exact, letter case included.
bool is_offline_state(int32_t slot) {
    auto state = store::read_ascii<8>(kSignatureTable, slot, "Devicestate");
    return state.is("DOWN") || state.is("unknown");
}

void set_entry(int32_t slot, int32_t index, const char *mac_text) {
    slot_changed(slot);
    mapping_table[slot].index = index;
    std::memcpy(mapping_table[slot].MACData, mac_text, 17);
    mapping_table[slot].MACData[17] = '\0';
}

// ------------------------------------------------------- candidate list lock (lock 6)

std::mutex gc_list_mutex;
// The list as the library last wrote it: a list that differs was written by the program.
gc_candidate candidates_written[KIV_GC_LIST_SIZE] = {};
void note_candidates_written() { std::memcpy(candidates_written, gc_epochtime_array, sizeof candidates_written); }

// Takes pair `position` out of the list when its slot is still an offline slot in use;
// -1 (pair left alone) otherwise.
int32_t take_collectable_pair(int32_t position) {
    std::lock_guard lock(gc_list_mutex);
    gc_candidate &pair = gc_epochtime_array[position];
    int32_t slot = pair.slot;
    if (!slot_in_range(slot)) return kNotFound;
    if (!slot_bit(offline_slot_bitmap, slot) || !slot_bit(used_slot_bitmap, slot)) return kNotFound;
    pair.epoch = -1;
    pair.slot = -1;
    view_changed();
    note_candidates_written();
    return slot;
}

// ------------------------------------------------------------ assignment lock (lock 2)

// One per store: the file "assign.lock" in the store's directory, opened through the store
// (no link followed, owned by us) on the first assignment after start-up and kept until
// kiv_uninit. flock is released by the kernel when its holder dies, so a crashed process
// cannot leave assignment blocked. Guarded by assignment_mutex.
constexpr const char *kAssignmentLockName = "assign.lock";
int assignment_lock_fd = -1;

int open_assignment_lock_file() {
    if (assignment_lock_fd >= 0) return assignment_lock_fd;
    if (store_handle == nullptr) return -1;
    int fd = -1;
    if (q7_lock_file(store_handle, kAssignmentLockName, &fd) != Q7_OK) {
        KIV_LOG(kLogError, "KIV:Slot assignment lock %s of the store not opened: %s. No slot is assigned or freed\n",
                kAssignmentLockName, q7_last_error());
        return -1;
    }
    assignment_lock_fd = fd;
    return fd;
}

std::mutex assignment_mutex;
thread_local int assignment_depth = 0;
thread_local bool assignment_held = false;  // this thread holds the store's lock file

// Serialises slot assignment, slot reset and collection's last look at the store, across
// the threads of this process and across processes. Re-entrant on one thread: a reset
// may run inside an assignment (collection during the assignment's rebuild).
// Fails closed: without the store's lock file nothing is assigned or freed (held() is
// false, and the caller refuses), since two processes deciding from the same store state
// would give one slot to two devices.
class AssignmentLock {
public:
    AssignmentLock() {
        if (assignment_depth++ > 0) return;
        assignment_mutex.lock();
        fd_ = open_assignment_lock_file();
        assignment_held = fd_ >= 0 && lock_file(LOCK_EX);
        if (fd_ >= 0 && !assignment_held)
            KIV_LOG(kLogError, "KIV:Slot assignment lock %s of the store not taken (errno %d). No slot is assigned or freed\n",
                    kAssignmentLockName, errno);
    }
    ~AssignmentLock() {
        if (--assignment_depth > 0) return;
        if (assignment_held) lock_file(LOCK_UN);
        assignment_held = false;
        assignment_mutex.unlock();
    }
    AssignmentLock(const AssignmentLock &) = delete;
    AssignmentLock &operator=(const AssignmentLock &) = delete;

    // Whether this thread holds the store's lock: assignment and frees may go ahead.
    bool held() const { return assignment_held; }

private:
    bool lock_file(int operation) {
        int r;
        while ((r = flock(fd_, operation)) != 0 && errno == EINTR) {
        }
        return r == 0;
    }
    ViewLock view_;  // taken first (the lock order of kiv_internal.h)
    int fd_ = -1;
};

// What the outer AssignmentLock of this thread holds, read without taking any lock again.
bool assignment_lock_held() { return assignment_held; }

// ------------------------------------------------------------ slot agreement

bool table_holds(const char *table, int32_t slot, const uint8_t mac[6]) {
    uint8_t held[6] = {};
    return store::read_mac(table, slot, "DeviceMAC", held) == 0 && std::memcmp(held, mac, 6) == 0;
}

// The three "DeviceMAC" fields of a slot name one device, the one in "Kivsignature" that
// every build reads. A process that died between the writes of an assignment or a
// removal, or a write that failed, leaves the other two behind.
bool slot_macs_agree(int32_t slot, const uint8_t signature_mac[6]) {
    return table_holds(kIdListTable, slot, signature_mac) && table_holds(kConnectTable, slot, signature_mac);
}

// Puts the other two right from "Kivsignature", read again under the assignment lock: a
// removal in another process may have freed the slot since the build read it, and the
// build's copy would then name the freed slot's old device.
void repair_slot_macs(int32_t slot) {
    AssignmentLock lock;
    uint8_t owner[6] = {};
    if (!lock.held() || store::read_mac(kSignatureTable, slot, "DeviceMAC", owner) != 0) return;
    for (const char *table : {kIdListTable, kConnectTable}) {
        if (table_holds(table, slot, owner)) continue;
        log_store_error(store::write_mac(table, slot, "DeviceMAC", owner));
        KIV_LOG(kLogNotice, "KIV:Slot %d: DeviceMAC of %s set again from Kivsignature\n", slot, table);
    }
}

// ------------------------------------------------------------ slot assignment

// Lowest clear bit of the first word that is not full; -1 when all 256 are set.
int32_t lowest_clear_slot(const uint32_t bitmap[KIV_BITMAP_WORDS]) {
    for (int32_t w = 0; w < kBitmapWords; ++w) {
        if (bitmap[w] == kFullWord) continue;
        return w * 32 + std::countr_one(bitmap[w]);
    }
    return kNotFound;
}

// What the store itself says, under the assignment lock, about a MAC and a chosen slot.
// Other threads of this process may rebuild the in-memory view at any moment (their
// guards run without this lock), so the view alone could offer a taken slot, or miss
// the MAC's own slot.
struct StoreVerdict {
    int32_t owned = -1;        // slot whose "DeviceMAC" is this MAC
    int32_t lowest_free = -1;  // lowest slot with an all-zero "DeviceMAC"
    bool chosen_taken = false; // the chosen slot holds another MAC
};

StoreVerdict ask_store(const uint8_t mac[6], int32_t chosen) {
    StoreVerdict verdict;
    for (int32_t s = 0; s < kSlots; ++s) {
        uint8_t held[6] = {};
        if (store::read_mac(kSignatureTable, s, "DeviceMAC", held) != 0) continue;
        if (std::memcmp(held, mac, 6) == 0) {
            if (verdict.owned < 0) verdict.owned = s;
        } else if (std::memcmp(held, kZeroMac, 6) == 0) {
            if (verdict.lowest_free < 0) verdict.lowest_free = s;
        } else if (s == chosen) {
            verdict.chosen_taken = true;
        }
    }
    return verdict;
}

// Records a newly assigned slot: store MACs, stamp, bit, counter and offline bit.
// The three MACs and the stamp are one commit: no process ever sees them disagree.
void record_assignment(int32_t slot, const uint8_t mac[6]) {
    const TimeText stamp = current_time_text();
    {
        store::Batch batch;
        batch.write_mac(kSignatureTable, slot, "DeviceMAC", mac);
        batch.write_mac(kIdListTable, slot, "DeviceMAC", mac);
        batch.write_mac(kConnectTable, slot, "DeviceMAC", mac);
        add_sync_stamp(batch, stamp);
    }
    set_local_sync_timestamp(stamp.text);
    count_slot_in_use();
    set_slot_bit(used_slot_bitmap, slot);
    // A new slot is not offered to the candidate list here.
    if (is_offline_state(slot))
        set_slot_bit(offline_slot_bitmap, slot);
    else
        clear_slot_bit(offline_slot_bitmap, slot);
}

// check_update_mapping_table after its entry log. Callers hold the view lock (a lookup) or
// the assignment lock, which includes it: no other thread rebuilds the view meanwhile.
int32_t find_or_assign_slot(char *mac, int32_t producer_id) {
    bool assigning = producer_id != kLookupOnly;
    if (sync_guard_logged("check_update_mapping_table", __LINE__) != 0) return kRebuildFailed;
    if (!await_initialised()) {
        KIV_LOG(kLogError, "KIV:UnAuthorized Access..KIV Library not initialised \n");
        return kNotInitialised;
    }
    upper_case(mac, 18);

    int32_t slot = -1;
    if (check_mac_pre_existing(mac, &slot) == 1) return slot;

    slot = first_free_index();  // a lookup searches (and logs) too
    if (!assigning) return kNotAssigned;

    uint8_t bytes[6] = {};
    bool convertible = q7_string2mac(mac, bytes) == 0;
    if (convertible && slot >= 0) {
        StoreVerdict verdict = ask_store(bytes, slot);
        if (verdict.owned >= 0) return verdict.owned;
        if (verdict.chosen_taken) slot = verdict.lowest_free;
    }
    if (slot < 0) return kNoFreeSlot;
    if (!assignment_lock_held()) {
        KIV_LOG(kLogError, "KIV:No slot assigned to %s: the store's slot assignment lock is not held\n", mac);
        return kNoAssignmentLock;
    }

    {
        MutexLock entry_lock(*table_mutex[1]);
        set_entry(slot, slot, mac);
    }
    // An unconvertible text keeps its entry until the next rebuild; nothing is stored.
    if (!convertible) return slot;
    record_assignment(slot, bytes);
    return slot;
}

// --------------------------------------------------------------- reclamation

int32_t stored_timestamp(int32_t slot) {
    return decimal_value(store::read_ascii<50>(kIdListTable, slot, "Timestamp").text);
}

// Frees a slot and forgets it everywhere in this process's view; false (nothing changed)
// when the store refused to free it.
bool free_slot(int32_t slot) {
    if (reset_device_slot(slot) != 0) return false;
    clear_slot_bit(offline_slot_bitmap, slot);
    clear_slot_bit(used_slot_bitmap, slot);
    gc_list_forget(slot);
    return true;
}

// Under the assignment lock: the store still holds, in this slot, the device that this
// process's view names. Another process, or a removal on another thread, may have freed
// the slot since the view was built, and an assignment may have given it to a new device.
bool store_holds_viewed_device(int32_t slot) {
    uint8_t held[6] = {};
    if (store::read_mac(kSignatureTable, slot, "DeviceMAC", held) != 0) return false;
    char text[20] = {};
    format_mac(held, text, sizeof text);
    return !is_free_mac_text(text) && same_mac_text(text, mapping_table[slot].MACData);
}

// Frees one collection candidate. Whoever clears the used bit owns the release, so two
// collectors never free one slot twice.
bool collect_slot(int32_t slot) {
    AssignmentLock lock;
    if (!lock.held() || !store_holds_viewed_device(slot)) return false;
    slot_changed(slot);
    if ((word_of(used_slot_bitmap, slot).fetch_and(~bit_of(slot)) & bit_of(slot)) == 0) return false;
    if (reset_device_slot(slot) != 0) {
        set_slot_bit(used_slot_bitmap, slot);  // the store kept the device
        return false;
    }
    clear_slot_bit(offline_slot_bitmap, slot);
    gc_list_forget(slot);
    return true;
}

// Compares `orig` (its current survivor `base`) with the used slots of the local bitmap,
// words 7 down to 0, and frees the older copy of each duplicate.
void merge_duplicates_of(int32_t orig, uint32_t local[KIV_BITMAP_WORDS]) {
    int32_t base = orig;
    for (int32_t w = kBitmapWords - 1; w >= 0; --w) {
        for (int32_t b = 0; b < 32 && local[w] != 0; ++b) {
            if ((local[w] & (1u << b)) == 0) continue;
            int32_t s = w * 32 + b;
            if (s == orig) break;
            // A slot freed earlier in the merge keeps its local bit and holds the all-zero
            // text: two such slots are no duplicates.
            const char *base_mac = mapping_table[base].MACData;
            const char *other_mac = mapping_table[s].MACData;
            if (is_free_mac_text(base_mac) || is_free_mac_text(other_mac)) continue;
            if (!same_mac_text(base_mac, other_mac)) continue;
            int32_t freed = drop_older_duplicate(base, s);
            if (freed == base)
                base = s;  // the survivor carries the comparison on
            else if (freed == s)
                local[w] &= ~(1u << b);
        }
    }
}

}  // namespace

void close_assignment_lock() {
    std::lock_guard lock(assignment_mutex);
    if (assignment_lock_fd >= 0) close(assignment_lock_fd);
    assignment_lock_fd = -1;
}

// ================================================================ slot bitmaps

void set_slot_bit(uint32_t *bitmap, int32_t slot) {
    if (!slot_in_range(slot)) return;
    if (is_view_bitmap(bitmap)) slot_changed(slot);
    word_of(bitmap, slot).fetch_or(bit_of(slot));
}
void clear_slot_bit(uint32_t *bitmap, int32_t slot) {
    if (!slot_in_range(slot)) return;
    if (is_view_bitmap(bitmap)) slot_changed(slot);
    word_of(bitmap, slot).fetch_and(~bit_of(slot));
}
bool slot_bit(const uint32_t *bitmap, int32_t slot) {
    return slot_in_range(slot) && (load_word(bitmap, slot / 32) & bit_of(slot)) != 0;
}
void clear_slot_bitmaps() {
    every_slot_changed();
    for (int32_t w = 0; w < kBitmapWords; ++w) {
        std::atomic_ref<uint32_t>(used_slot_bitmap[w]).store(0);
        std::atomic_ref<uint32_t>(offline_slot_bitmap[w]).store(0);
    }
}

void count_slot_in_use() {
    view_changed();
    std::atomic_ref<int32_t> count(total_entries);
    int32_t now = count.load();
    while (now < kSlots && !count.compare_exchange_weak(now, now + 1)) {
    }
}
// Never below 0: a count of -1 would make every later search treat the table as empty.
void count_slot_freed() {
    view_changed();
    std::atomic_ref<int32_t> count(total_entries);
    int32_t now = count.load();
    while (now > 0 && !count.compare_exchange_weak(now, now - 1)) {
    }
}

int32_t count_set_bits(uint32_t word) { return std::popcount(word); }

int32_t count_offline_slots() {
    int32_t n = 0;
    for (int32_t w = 0; w < kBitmapWords; ++w) n += count_set_bits(load_word(offline_slot_bitmap, w));
    return n;
}
int32_t count_used_slots() {
    int32_t n = 0;
    for (int32_t w = 0; w < kBitmapWords; ++w) n += count_set_bits(load_word(used_slot_bitmap, w));
    return n;
}

// ============================================================= candidate list

void init_gc_list() {
    std::lock_guard lock(gc_list_mutex);
    view_changed();
    for (gc_candidate &pair : gc_epochtime_array) pair = {-1, -1};
    note_candidates_written();
}

// An empty pair takes the offer; in a full list an older offer replaces the newest pair
// (the lowest position of equals).
int32_t gc_list_offer(const char *time_text, int32_t slot) {
    return gc_list_offer_epoch(decimal_value(time_text ? time_text : ""), slot);
}

int32_t gc_list_offer_epoch(int32_t epoch, int32_t slot) {
    std::lock_guard lock(gc_list_mutex);
    view_changed();
    for (gc_candidate &pair : gc_epochtime_array) {
        if (pair.slot == -1) {
            pair = {epoch, slot};
            note_candidates_written();
            return 0;
        }
    }
    gc_candidate *newest = &gc_epochtime_array[0];
    for (gc_candidate &pair : gc_epochtime_array)
        if (pair.epoch > newest->epoch) newest = &pair;
    if (epoch < newest->epoch) *newest = {epoch, slot};
    note_candidates_written();
    return 0;
}

void gc_list_forget(int32_t slot) {
    std::lock_guard lock(gc_list_mutex);
    view_changed();
    for (gc_candidate &pair : gc_epochtime_array)
        if (pair.slot == slot) pair = {-1, -1};
    note_candidates_written();
}

// ============================================================ table lookups

int32_t check_mac_pre_existing(const char *mac, int32_t *slot) {
    ViewLock view;  // the enquiry's guard may rebuild; the search reads what it built
    if (entries_in_use() < 1) return 0;
    uint32_t bitmap[KIV_BITMAP_WORDS] = {};
    int32_t enquiry = enquire_used_slots(bitmap);
    KIV_LOG(kLogTrace, "KIV:Entry Function:%s Line:%d Devicemac:%s\n", "check_mac_pre_existing",
            __LINE__, mac);
    if (enquiry != 0) return 0;
    // Highest word first, lowest bit within a word: with copies in several slots, the
    // one in the highest word is found.
    for (int32_t w = kBitmapWords - 1; w >= 0; --w) {
        for (int32_t b = 0; b < 32 && bitmap[w] != 0; ++b) {
            if ((bitmap[w] & (1u << b)) == 0) continue;
            int32_t s = w * 32 + b;
            if (same_mac_text(mapping_table[s].MACData, mac)) {
                *slot = s;
                return 1;
            }
        }
    }
    return 0;
}

// Lowest free slot by the used bitmap. With no free bit while the store's stamp is not
// older than our view, another process may have freed a slot since: search again, a few
// rounds at most; each round's guard rebuilds from the store.
int32_t first_free_index() {
    ViewLock view;
    for (int round = 0; round < kFreeSlotSearchRounds; ++round) {
        if (sync_guard() != 0) return kRebuildFailed;
        if (entries_in_use() >= kSlots) return kNoFreeSlot;
        if (entries_in_use() < 1) return 0;

        uint32_t bitmap[KIV_BITMAP_WORDS] = {};
        if (enquire_used_slots(bitmap) == 0) {
            int32_t slot = lowest_clear_slot(bitmap);
            if (slot >= 0) {
                KIV_LOG(kLogTrace, "KIV:Entry Function:%s Line:%d index:%d \n", "first_free_index",
                        __LINE__, slot);
                return slot;
            }
        }
        if (!store_stamp_not_older()) return kNotFound;
        if (entries_in_use() > kSlots - 1) return kTableFilled;
    }
    return kNotFound;
}

// ================================================================ reclamation

// "Kivsignature" is the slot's owner for every build, so its MAC is zeroed first: once it
// is, the device is gone whatever happens to the other writes (a build repairs the other
// two tables from it); when the store refuses it, nothing has changed and the device stays.
// The other two MACs, the stamp and the three records follow in that order as one commit,
// so another process sees the slot either still zeroing or free with every default; the
// view (under the assignment lock, which includes the view lock) forgets the device after.
int32_t reset_device_slot(int32_t slot) {
    if (!slot_in_range(slot)) return kSlotOutOfRange;
    AssignmentLock lock;
    if (!lock.held()) return kStoreRefused;
    const int zeroed = store::write_mac(kSignatureTable, slot, "DeviceMAC", kZeroMac);
    if (zeroed != 0) {
        log_store_error(zeroed);
        return kStoreRefused;
    }
    const TimeText stamp = current_time_text();
    {
        store::Batch batch;
        batch.write_mac(kIdListTable, slot, "DeviceMAC", kZeroMac);
        batch.write_mac(kConnectTable, slot, "DeviceMAC", kZeroMac);
        add_sync_stamp(batch, stamp);
        add_signature_defaults(batch, slot);
        add_idlist_defaults(batch, slot);
        add_connect_defaults(batch, slot);
    }
    set_local_sync_timestamp(stamp.text);
    set_entry(slot, 0, kFreeMac);
    count_slot_freed();
    return 0;
}

int32_t slot_holding(const char *mac) {
    for (int32_t s = 0; s < kSlots; ++s) {
        const char *held = mapping_table[s].MACData;
        if (!is_free_mac_text(held) && same_mac_text(held, mac)) return s;
    }
    return kNotFound;
}

int32_t free_slot_of_device(int32_t slot, const char *mac_text) {
    AssignmentLock lock;
    uint8_t held[6] = {};
    // A failed read proves nothing: the removal goes ahead as the caller found it.
    if (store::read_mac(kSignatureTable, slot, "DeviceMAC", held) == 0) {
        char text[20] = {};
        format_mac(held, text, sizeof text);
        if (!same_mac_text(text, mac_text)) return kNoDevice;
    }
    return free_slot(slot) ? kOk : kStoreRefused;
}

// Frees up to 10 candidates, in list order. A candidate whose device is online again, or
// whose slot is no longer that device's in the store, is passed over; its turn is still
// used up.
int32_t collect_garbage() {
    if (count_used_slots() < kCollectionThreshold) return kBelowThreshold;
    int32_t offline = count_offline_slots();
    if (offline == 0) return kNothingOffline;
    int32_t turns = offline < kGcListSize ? offline : kGcListSize;
    int32_t freed = 0;
    for (int32_t position = 0; position < turns; ++position) {
        int32_t slot = take_collectable_pair(position);
        if (slot >= 0 && collect_slot(slot)) ++freed;
    }
    return freed;
}

// The newer slot stays; of equal timestamps the first argument stays.
int32_t drop_older_duplicate(int32_t a, int32_t b) {
    if (!slot_in_range(a) || !slot_in_range(b)) return kRefused;
    int32_t ta = stored_timestamp(a);
    int32_t tb = stored_timestamp(b);
    int32_t older = ta < tb ? a : b;
    return free_slot(older) ? older : kNotFreed;
}

// The first-start merge: a MAC found in several slots ends in the newest of them.
int32_t remove_duplicate_entries() {
    if (entries_in_use() < 1) return 0;
    uint32_t local[KIV_BITMAP_WORDS] = {};
    if (enquire_used_slots(local) != 0) return 1;
    for (int32_t w = 0; w < kBitmapWords; ++w)
        for (int32_t b = 0; b < 32; ++b)
            if ((local[w] & (1u << b)) != 0) merge_duplicates_of(w * 32 + b, local);
    return 0;
}

// ================================================================ the view build

void fill_mapping_placeholders() {
    ViewLock view;
    MutexLock lock(*table_mutex[0]);
    every_slot_changed();
    for (int32_t s = 0; s < kSlots; ++s) {
        mapping_table[s].index = s;
        std::memcpy(mapping_table[s].MACData, kPlaceholderMac, sizeof kPlaceholderMac);
    }
}

namespace {

// What a build reads of every slot, each field of all 256 slots in one store call, so that
// neighbouring keys are read one after the other instead of a search per value.
struct BuildFields {
    uint8_t owner[kSlots][6], id_list[kSlots][6], connect[kSlots][6];
    char state[kSlots][8];
    char timestamp[kSlots][50];
};
BuildFields build_fields;  // under the view lock

// False when any of the reads fails (not logged): the build then reads slot by slot, as
// it always did, so that a failure stops it, is logged and meets fault rules as before.
bool read_build_fields() {
    static const auto rows = [] {
        std::array<int32_t, kSlots> all{};
        for (int32_t s = 0; s < kSlots; ++s) all[static_cast<std::size_t>(s)] = s;
        return all;
    }();
    BuildFields &f = build_fields;
    auto macs = [&](const char *table, uint8_t(*out)[6]) {
        return q7_get_rows(store_handle, Q7_ROWS_MAC, table, "DeviceMAC", rows.data(), kSlots, out, 6, 6) == Q7_OK;
    };
    auto texts = [&](const char *table, const char *field, char *out, std::size_t width) {
        return q7_get_rows(store_handle, Q7_ROWS_ASCII, table, field, rows.data(), kSlots, out, width, width) == Q7_OK;
    };
    return macs(kSignatureTable, f.owner) && macs(kIdListTable, f.id_list) && macs(kConnectTable, f.connect) &&
           texts(kSignatureTable, "Devicestate", &f.state[0][0], sizeof f.state[0]) &&
           texts(kIdListTable, "Timestamp", &f.timestamp[0][0], sizeof f.timestamp[0]);
}

// One slot's reads of the build: from the fields read beforehand when there are any,
// else from the store, slot by slot.
class BuildReads {
public:
    explicit BuildReads(bool read_ahead) : ahead_(read_ahead) {}
    int owner(int32_t s, uint8_t mac[6]) const {
        if (!ahead_) return store::read_mac(kSignatureTable, s, "DeviceMAC", mac);
        std::memcpy(mac, build_fields.owner[s], 6);
        return 0;
    }
    bool macs_agree(int32_t s, const uint8_t mac[6]) const {
        if (!ahead_) return slot_macs_agree(s, mac);
        return std::memcmp(build_fields.id_list[s], mac, 6) == 0 && std::memcmp(build_fields.connect[s], mac, 6) == 0;
    }
    bool offline(int32_t s) const {
        if (!ahead_) return is_offline_state(s);
        const char *state = build_fields.state[s];
        return std::memcmp(state, "DOWN", 5) == 0 || std::memcmp(state, "unknown", 8) == 0;
    }
    int32_t timestamp(int32_t s) const {
        if (!ahead_) return decimal_value(store::read_ascii<50>(kIdListTable, s, "Timestamp").text);
        return decimal_value(build_fields.timestamp[s]);
    }

private:
    bool ahead_;
};

}  // namespace

int32_t build_mapping_table() {
    ViewLock view;
    // Test and set in one step: a build marked running (by a caller that set the status
    // itself) is not run over.
    if (table_status().exchange(0) == 0) return kBuildRunning;
    uint32_t disagreeing[KIV_BITMAP_WORDS] = {};
    build_found_disagreement = false;
    {
        MutexLock lock(*table_mutex[0]);
        const BuildReads reads(read_build_fields());
        for (int32_t s = 0; s < kSlots; ++s) {
            uint8_t mac[6] = {};
            if (reads.owner(s, mac) != 0) {
                KIV_LOG(kLogError, "KIV: MAC Address not present at this index\n");
                table_status().store(1);
                build_found_disagreement = true;  // stopped midway: the view is not the store's
                return kMacReadFailed;
            }
            // Most slots of a gateway are free, and a free slot's text is a constant.
            const bool is_free = std::memcmp(mac, kZeroMac, sizeof kZeroMac) == 0;
            char text[20] = {};
            if (!is_free) format_mac(mac, text, sizeof text);
            set_entry(s, s, is_free ? kFreeMac : text);
            if (!reads.macs_agree(s, mac)) {
                set_slot_bit(disagreeing, s);
                build_found_disagreement = true;
            }
            if (is_free) continue;  // no bit, no count

            count_slot_in_use();
            set_slot_bit(used_slot_bitmap, s);
            if (reads.offline(s)) {
                set_slot_bit(offline_slot_bitmap, s);
                offered_epoch[s] = reads.timestamp(s);
                gc_list_offer_epoch(offered_epoch[s], s);
            } else {
                clear_slot_bit(offline_slot_bitmap, s);
            }
        }
    }
    // Repaired outside mutex1: the assignment lock is never taken inside it.
    for (int32_t s = 0; s < kSlots; ++s)
        if (slot_bit(disagreeing, s)) repair_slot_macs(s);
    set_local_sync_timestamp(current_time_text().text);
    table_status().store(1);
    int32_t total = entries_in_use();
    KIV_LOG(kLogTrace, "KIV: Total InUse MAC Address Entries are :%d\n", total);
    return total;
}

int32_t build_slot_view() {
    view_changed();
    std::atomic_ref(total_entries).store(0);
    clear_slot_bitmaps();
    init_gc_list();
    fill_mapping_placeholders();
    return build_mapping_table();
}

namespace {
bool any_slot_offline() {
    uint32_t any = 0;
    for (int32_t w = 0; w < kBitmapWords; ++w) any |= load_word(offline_slot_bitmap, w);
    return any != 0;
}
}  // namespace

// Asked by every skipped rebuild too: no count of the bits, only whether one is set.
bool collection_due() { return entries_in_use() >= kCollectionThreshold && any_slot_offline(); }

int32_t clean_up_offline_slots() {
    if (!collection_due()) return 0;
    const int32_t removed = collect_garbage();
    if (removed >= 0) {
        KIV_LOG(kLogTrace, "KIV:KIV Clean up sucessfully removed %d entries \n", removed);
        return 0;
    }
    if (removed == kNothingOffline || removed == kBelowThreshold) {
        KIV_LOG(kLogTrace, "KIV:No offline device or removal not needed by GC ");
        return 0;
    }
    KIV_LOG(kLogError, "KIV:KIV Clean up failed status:%d\n", removed);
    return kCleanUpFailed;
}

// ================================================================ the view rebuild

namespace {

// What the view was last brought up to date from, in full or from the journal, so that a
// rebuild that could change nothing is skipped and one after a few changes reads only
// what they touched: the store's change token and the journal's last change when it
// started, the view generation when it ended, and the exported mappingtablestatus as it
// left it. The candidate list, the other exported variable that a rebuild writes and a
// program may write directly, is held against what the library last wrote to it
// (candidates_written); the internal stamp copy against what the last rebuild adopted. The
// other exported variables (producer, mutex1..3, the worker status words, the
// post-processing and ndn flags, the log settings) are neither read nor written by a
// rebuild, so they cannot make a skipped or refreshed rebuild differ. Guarded by the view
// lock.
struct CleanView {
    bool valid = false;
    q7_change_token token{};
    bool journal_known = false;  // `seq` was read: a refresh may start from it
    uint64_t seq = 0;            // the journal's last change at the token
    uint64_t generation = 0;
    uint8_t table_status = 0;
    uint64_t sync_stamp = 0;
    // Start-up's build keeps its own time as the stamp copy, where a guard's rebuild ends
    // by adopting the store's stamp: the first guard that skips adopts it instead.
    bool stamp_from_start = false;
};
CleanView clean_view;

bool same_token(const q7_change_token &a, const q7_change_token &b) {
    return a.store == b.store && a.commit == b.commit;
}

bool read_token(q7_change_token *token) {
    return store_handle != nullptr && q7_change_token_get(store_handle, token) == Q7_OK;
}

bool candidates_as_left() {
    std::lock_guard lock(gc_list_mutex);
    return std::memcmp(gc_epochtime_array, candidates_written, sizeof candidates_written) == 0;
}

}  // namespace

// The token at a rebuild's start, and the generation with this thread's share of it:
// whatever moved either but this rebuild's own changes makes the rebuild unfit to skip by.
RebuildWatch::RebuildWatch() : generation_(view_generation.load()), own_(own_view_changes) {
    clean_view.valid = false;  // until this rebuild ends clean
    token_read_ = read_token(&token_);
    seq_read_ = token_read_ && q7_change_last(store_handle, &seq_) == Q7_OK;
}

bool RebuildWatch::remember_if_undisturbed() {
    const uint64_t generation = view_generation.load();
    if (!token_read_ || generation - generation_ != own_view_changes - own_) return false;
    q7_change_token now{};
    if (!read_token(&now) || !same_token(now, token_)) return false;
    // This rebuild's own marks go; one another thread sets meanwhile moves the generation
    // first, which the look below sees.
    forget_slots_changed_here();
    if (view_generation.load() != generation) return false;
    clean_view.token = token_;
    clean_view.journal_known = seq_read_;
    clean_view.seq = seq_;
    clean_view.generation = generation;
    clean_view.table_status = table_status().load();
    clean_view.valid = true;
    return true;
}

namespace {

// The exported variables hold what the library left in them, and the view was brought up
// to date since start-up: a refresh may start from it.
bool view_may_be_refreshed() {
    return clean_view.valid && library_initialised == 1 && table_status().load() == clean_view.table_status &&
           candidates_as_left();
}

}  // namespace

// The view is as the last clean rebuild (or refresh) left it, whatever the store did since,
// and no collection is due (a guard whose view is due to collect collects).
bool view_as_left() {
    return clean_view.valid && view_generation.load() == clean_view.generation &&
           local_sync_timestamp.load() == clean_view.sync_stamp && !collection_due() && view_may_be_refreshed();
}

bool view_is_current() {
    if (!view_as_left()) return false;
    q7_change_token now{};
    return read_token(&now) && same_token(now, clean_view.token);
}

// ------------------------------------------------------------ refresh from the journal

namespace {

constexpr std::size_t kJournalBatch = 64;
constexpr int kJournalBatches = 16;  // beyond 1,024 changes the full rebuild costs no more

bool is_table(const q7_change &c, const char *table) { return std::strcmp(c.table, table) == 0; }
bool is_field(const q7_change &c, const char *field) { return std::strcmp(c.field, field) == 0; }

// A change the view is built from: a slot's three MACs, its state, its timestamp (the
// candidate offer), and the stamp (which the view's copy follows).
bool names_view_field(const q7_change &c) {
    if (is_field(c, "DeviceMAC"))
        return is_table(c, kSignatureTable) || is_table(c, kIdListTable) || is_table(c, kConnectTable);
    if (is_table(c, kSignatureTable)) return is_field(c, "Devicestate");
    if (is_table(c, kIdListTable)) return is_field(c, "Timestamp");
    return false;
}

// The slots whose view fields changed after `after`, and the last change read. False when
// the journal cannot show that it holds every change: some were dropped, a read failed,
// a slot outside the table is named, or there are too many to be worth it.
bool slots_changed_since(uint64_t after, uint32_t changed[KIV_BITMAP_WORDS], uint64_t *last, uint32_t *seen) {
    static q7_change batch[kJournalBatch];  // under the view lock
    for (int round = 0; round < kJournalBatches; ++round) {
        std::size_t count = 0;
        uint64_t lost = 0;
        if (q7_change_read(store_handle, after, batch, kJournalBatch, &count, &lost) != Q7_OK || lost != 0)
            return false;
        for (std::size_t i = 0; i < count; ++i) {
            if (!names_view_field(batch[i])) continue;
            if (!slot_in_range(batch[i].row)) return false;
            set_slot_bit(changed, batch[i].row);
        }
        *seen += static_cast<uint32_t>(count);
        if (count > 0) after = batch[count - 1].seq;
        if (count < kJournalBatch) {
            *last = after;
            return true;
        }
    }
    return false;
}

// Reads one slot again as the build reads it. False when the build would do more than
// this: a failed read, or MACs that disagree (the build repairs them).
bool reread_slot(int32_t s) {
    uint8_t mac[6] = {};
    if (store::read_mac(kSignatureTable, s, "DeviceMAC", mac) != 0) return false;
    if (!slot_macs_agree(s, mac)) return false;
    const bool is_free = std::memcmp(mac, kZeroMac, sizeof kZeroMac) == 0;
    char text[20] = {};
    if (!is_free) format_mac(mac, text, sizeof text);
    set_entry(s, s, is_free ? kFreeMac : text);
    if (is_free) {
        clear_slot_bit(used_slot_bitmap, s);
        clear_slot_bit(offline_slot_bitmap, s);
        return true;
    }
    set_slot_bit(used_slot_bitmap, s);
    if (is_offline_state(s)) {
        set_slot_bit(offline_slot_bitmap, s);
        offered_epoch[s] = decimal_value(store::read_ascii<50>(kIdListTable, s, "Timestamp").text);
    } else {
        clear_slot_bit(offline_slot_bitmap, s);
    }
    return true;
}

// The count and the candidate list from the kept per-slot facts, in the build's order
// (the build counts each slot in use, at most 256, and offers each offline one).
void recount_from_slots() {
    view_changed();
    std::atomic_ref(total_entries).store(count_used_slots());
    init_gc_list();
    for (int32_t w = 0; w < kBitmapWords; ++w) {
        for (uint32_t bits = load_word(used_slot_bitmap, w) & load_word(offline_slot_bitmap, w); bits != 0;
             bits &= bits - 1) {
            const int32_t s = w * 32 + std::countr_zero(bits);
            gc_list_offer_epoch(offered_epoch[s], s);
        }
    }
}

}  // namespace

bool refresh_view_from_journal() {
    if (!view_may_be_refreshed() || !clean_view.journal_known || every_slot_changed_here) return false;
    // As during a rebuild: a caller that finds the flag at 0 waits for the view lock. On
    // every way out the caller sets it again.
    library_initialised = 0;
    const uint64_t from = clean_view.seq;
    const uint64_t store_id = clean_view.token.store;
    RebuildWatch watch;  // the token and the journal's end now; the view is not clean until the end
    if (!watch.started() || watch.token().store != store_id) return false;  // reopened, restored

    // What this process changed in the view since (its own calls, another thread's), then
    // what the journal names: every change up to the watch's token, and none since.
    uint32_t changed[KIV_BITMAP_WORDS] = {};
    take_slots_changed_here(changed);
    uint64_t last = 0;
    uint32_t seen = 0;
    if (!slots_changed_since(from, changed, &last, &seen)) return false;
    q7_change_token now{};
    if (last != watch.seq() || !read_token(&now) || !same_token(now, watch.token())) return false;

    int32_t reread = 0;
    for (int32_t s = 0; s < kSlots; ++s) {
        if (!slot_bit(changed, s)) continue;
        if (!reread_slot(s)) return false;
        ++reread;
    }
    recount_from_slots();
    if (!watch.remember_if_undisturbed()) return false;
    KIV_LOG(kLogTrace, "KIV: View brought up to date from %u changes of the store, %d slots read again\n", seen,
            reread);
    return true;
}

namespace {

// The build from the store, remembered as clean when a rebuild from the same store would
// build it again exactly: the build ran to its end, found every slot's three MACs agreeing
// (nothing repaired, nothing left to repair), and no commit and no other thread's change
// came between its start and its end.
void rebuild_view_in_full() {
    RebuildWatch watch;
    library_initialised = 0;
    const int32_t built = build_slot_view();
    if (built >= 0 && !build_found_disagreement) watch.remember_if_undisturbed();
}

}  // namespace

void forget_clean_view() {
    ViewLock view;
    clean_view.valid = false;
}

void forget_every_view() {
    ViewLock view;
    clean_view = CleanView{};
}

// The same build and three-table agreement check as a guard's full rebuild, so remembered
// as clean by the same rule: the first guard skips it or refreshes from it. Not when this
// process held a view of another store id before (the store restored, made again or
// reopened since its last start-up): the first guard then rebuilds in full, as after any
// gap in the journal.
int32_t build_view_at_start() {
    ViewLock view;
    const uint64_t known_store = clean_view.token.store;  // kept by forget_clean_view
    RebuildWatch watch;
    const int32_t built = build_slot_view();
    const bool other_store = known_store != 0 && watch.token().store != known_store;
    if (built >= 0 && !build_found_disagreement && !other_store && watch.remember_if_undisturbed()) {
        clean_view.sync_stamp = local_sync_timestamp.load();
        clean_view.stamp_from_start = true;
    }
    return built;
}

ViewUpdate bring_view_up_to_date() {
    if (view_is_current()) {
        KIV_LOG(kLogTrace, "KIV: Store and view unchanged since the last rebuild: not rebuilt\n");
        if (clean_view.stamp_from_start) {
            adopt_stored_sync_stamp();
            clean_view.sync_stamp = local_sync_timestamp.load();
            clean_view.stamp_from_start = false;
        }
        return ViewUpdate::Skipped;
    }
    clean_view.stamp_from_start = false;
    ViewUpdate way = ViewUpdate::Refreshed;
    if (!refresh_view_from_journal()) {
        rebuild_view_in_full();
        way = ViewUpdate::Rebuilt;
    }
    adopt_stored_sync_stamp();
    clean_view.sync_stamp = local_sync_timestamp.load();
    library_initialised = 1;
    return way;
}

// A view that collected is never skipped by, as collection is due again and the next
// rebuild collects the next candidates; what it freed, the next refresh reads again (the
// journal and this process's own marks name those slots).
int32_t sync_global_data() {
    ViewLock view;
    if (bring_view_up_to_date() == ViewUpdate::Skipped || !collection_due()) return 0;
    // As during the rebuild: a caller that finds the flag at 0 waits for the view lock.
    library_initialised = 0;
    if (clean_up_offline_slots() != 0) {
        clean_view.valid = false;
        return kCleanUpFailed;
    }
    view_changed();
    adopt_stored_sync_stamp();
    library_initialised = 1;
    return 0;
}

int32_t sync_guard() {
    if (store_handle == nullptr) return 0;
    if (is_sync_needed() == 1 && table_status().load() != 0) return sync_global_data();
    return 0;
}

int32_t sync_guard_logged(const char *function, int line) {
    const int32_t result = sync_guard();
    if (result != 0)
        KIV_LOG(kLogError, "KIV:Entry Function:%s Line:%d sync_global_data failed:%d \n",
                function != nullptr ? function : "", line, result);
    return result;
}

// ============================================================ the enquiry and the lookup

namespace {

// The readiness check and the guard of the table enquiry, in its order.
int32_t ready_and_synced() {
    if (!await_initialised()) {
        KIV_LOG(kLogError, "KIV:UnAuthorized Access..KIV Library not initialised \n");
        return kQueryNotInitialised;
    }
    if (sync_guard() != 0) return kRebuildFailed;
    return 0;
}

void copy_used_slots(uint32_t *bitmap) {
    for (int32_t w = 0; w < kBitmapWords; ++w) bitmap[w] = load_word(used_slot_bitmap, w);
}

}  // namespace

int32_t enquire_used_slots(uint32_t *bitmap) {
    ViewLock view;
    const int32_t status = ready_and_synced();
    if (status == 0) copy_used_slots(bitmap);
    return status;
}

int32_t slot_of_mac(char *mac, int32_t producer_id) {
    KIV_LOG(kLogTrace, "KIV:Entry Function:%s Line:%d Devicemac:%s producer id:%d\n",
            "check_update_mapping_table", __LINE__, mac, producer_id);
    // A lookup cannot assign: the view lock is enough, no cross-process lock.
    if (producer_id == kLookupOnly) {
        ViewLock view;
        return find_or_assign_slot(mac, producer_id);
    }
    AssignmentLock lock;
    return find_or_assign_slot(mac, producer_id);
}

}  // namespace kiv

// ======================================================= exported interface
// Each call is a thin shell over the internal function of the same job; the library's
// own paths call those directly, so that a program's function of the same name can never
// take one of them over and no argument check runs twice.
using namespace kiv;

extern "C" {

KIV_API int32_t init_mapping_table(void) {
    fill_mapping_placeholders();
    return 0;
}

KIV_API int32_t create_mapping_table(void) { return build_mapping_table(); }

KIV_API int32_t print_mapping_table(void) {
    ViewLock view;
    MutexLock lock(*table_mutex[0]);
    for (int32_t s = 0; s < kSlots; ++s) {
        KIV_LOG(kLogTrace, "KIV:mapping_table[%d].index:%d\n", s, mapping_table[s].index);
        KIV_LOG(kLogTrace, "KIV:mapping_table[%d].MACData:%s\n", s, mapping_table[s].MACData);
    }
    return 0;
}

KIV_API int32_t kiv_table_enquiry(uint32_t *bitmap, int32_t count) {
    ViewLock view;
    const int32_t status = ready_and_synced();
    if (status != 0) return status;
    if (bitmap == nullptr) return kNullBitmap;
    if (count != kBitmapWords) return kWrongWordCount;
    copy_used_slots(bitmap);
    return 0;
}

KIV_API int32_t get_total_kiv_entries_used(void) {
    ViewLock view;
    if (sync_guard() != 0) return kRebuildFailed;
    if (!await_initialised()) {
        KIV_LOG(kLogError, "KIV:UnAuthorized Access..KIV Library not initialised \n");
        return kNotInitialised;
    }
    return entries_in_use();
}

KIV_API int32_t check_macaddress_entry(char *mac) {
    if (mac == nullptr) return kNotFound;  // no MAC, no slot
    ViewLock view;
    int32_t synced = sync_guard_logged("check_macaddress_entry", __LINE__);
    if (synced != 0) return kRebuildFailed;
    if (!await_initialised()) {
        KIV_LOG(kLogError, "KIV: KIV Library not initialised.Operation not permitted\n");
        return kNotInitialised;
    }
    upper_case(mac, 18);
    MutexLock lock(*table_mutex[2]);
    return slot_holding(mac);
}

// 18 bytes: the 17 characters of the slot's MAC text and a NUL, so that the caller may
// print it; 17 zero bytes and the NUL for a slot outside 0 to 255.
KIV_API char *check_macaddress_by_index(int32_t slot) {
    ViewLock view;
    sync_guard_logged("check_macaddress_by_index", __LINE__);  // a failure is only logged
    if (!await_initialised())
        KIV_LOG(kLogError, "KIV:KIV Library not initialised.Operation not permitted\n");
    char *text = static_cast<char *>(std::calloc(18, 1));
    if (text == nullptr) return nullptr;
    if (slot_in_range(slot)) std::memcpy(text, mapping_table[slot].MACData, 17);
    return text;
}

KIV_API int32_t check_update_mapping_table(char *mac, int32_t producer_id) {
    if (mac == nullptr) return kInvalidMac;  // no MAC text at all
    return slot_of_mac(mac, producer_id);
}

}  // extern "C"
