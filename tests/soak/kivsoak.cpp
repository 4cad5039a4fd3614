// kivsoak - the library under load, crashes and a full table, then a check of the store.
//
// P worker processes of T threads each run a random mix of every public call over more
// MACs than there are slots, so the table fills and garbage collection runs; the parent
// kills a random worker with SIGKILL every few hundred milliseconds (a worker spends most
// of its time inside store calls, so many kills land inside a write) and starts it again.
// When the time is up the workers stop on their own, and a fresh process checks the store:
// each MAC in at most one slot, the three per-slot tables agree, the library's count equals
// the stored MACs and every occupied slot reads. Worker 0 also keeps the household history
// of what it sees, merging and splitting devices now and then, and is killed like the
// others: the check finds no half-written device, session or link in the history.
//
// A few "pinned" MACs are assigned before the workers start and are only ever reported
// online, so neither removal nor collection may take them: every call about them has one
// right answer, and any other is counted as a wrong status.
//
// With --ram-snapshots SECONDS the store is a RAM store (under /dev/shm) with snapshots
// every SECONDS in a persistent directory, so many kills land inside a snapshot; when the
// workers are done the RAM store is wiped, as a power cut would, and the check runs on the
// store restored from the last snapshot.
//
// The parent never loads the store itself: setup, workers and check are this program run
// again with an internal mode (--setup, --worker N, --check), each a fresh process.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kivapi.h"
#include "kivtools/device_view.h"
#include "kivtools/history.h"
#include "q7lib.h"

// Stress-tests a shared device store by running one program as a parent and several kinds of
// child, then turns what they counted into a single exit code. The parent passes the store
// location to its children through environ, and small settings through arguments. Results come
// back through one mapped Shared block: setup fills in the pinned slots, workers add to the
// counters, and the check writes its findings. The order is fixed: setup must succeed before a
// worker starts, every worker must have ended before the check, and the parent reads the verdict
// only after the check has exited.
extern char **environ;

namespace {

// ------------------------------------------------------------------ settings

struct Settings {
    int processes = 6;
    int threads = 3;
    int seconds = 30;
    int macs = 400;        // MACs that come and go
    int pinned = 24;       // MACs that stay online for the whole run
    int kill_min_ms = 150;
    int kill_max_ms = 450;
    unsigned seed = 1;
    std::string store;     // empty: a fresh private directory
    std::string ram_snapshots;  // a snapshot interval in seconds: a RAM store, then a power cut
};

constexpr int kMaxProcesses = 32;
constexpr int kMaxThreads = 16;
constexpr int kMaxSeconds = 3600;
// Sizes Shared::pinned_slot, and main caps --pinned at the same value, so an index below the
// pinned count stays inside that array.
constexpr int kMaxPinned = 64;

// ------------------------------------------------------------------ shared counters
// One file mapped by every process of the run; workers add to it as they go, so a kill
// loses at most the call in flight.

enum Family : int {
    // The values index kFamilyName and Shared::wrong, so a new call family goes before kFamilies,
    // with its name at the same position in the table below and a case in one_call.
    kSignature, kTableField, kConnection, kDetail, kEntry, kByIndex, kLookup, kEnquiry, kTotal,
    kStateInfo, kAtIndex, kByMac, kRemove, kDisplayName, kDisplayType, kDisplayModel,
    kDisplayBrand, kPostProcess, kPause, kAcl, kUpgrade, kRefresh, kFamilies
};

constexpr const char *kFamilyName[kFamilies] = {
    "update_device_signature", "kiv_update_table_field", "update_connected_device_info",
    "update_device_detail", "check_macaddress_entry", "check_macaddress_by_index",
    "check_update_mapping_table", "kiv_table_enquiry", "get_total_kiv_entries_used",
    "kiv_device_state_info", "get_device_info_at_index", "get_device_info_by_mac",
    "kiv_remove_macaddress_entry", "update_device_displayname", "update_device_displaytype",
    "update_device_displaymodel", "update_device_displaybrand", "post_processor_update",
    "kiv_update_pause_list", "kiv_set_ACL/kiv_get_ACL", "get/set_kiv_upgrade_status",
    "kiv_weekly_refresh_request"};

// No constructor ever runs on this block: it is the zero-filled content of a freshly extended
// file, so every counter must be valid and meaningful as all zero bytes. The atomics work between
// processes only as long as they are lock-free. Parent and children are the same executable, which
// keeps the layout identical on both sides.
struct Shared {
    std::atomic<int> stop;
    std::atomic<int> setup_done;
    // Written by setup before setup_done is set and only read afterwards, so plain integers are
    // enough.
    int32_t pinned_slot[kMaxPinned];
    std::atomic<uint64_t> calls;
    std::atomic<uint64_t> wrong[kFamilies];
    std::atomic<uint64_t> foreign;      // a read by MAC handed out another MAC's record
    // Printed in the summary but not part of the pass or fail verdict; for a pinned MAC the same
    // answer is also counted as wrong.
    std::atomic<uint64_t> placeholder;  // a slot's MAC came back as ff:ff:ff:ff:ff:ff
    // Written by the check process.
    std::atomic<int> checked;
    // Plain integers, because a single check process writes them and the parent reads them after
    // that process has ended. Zero is also what they hold if the check never ran, so they mean
    // nothing without checked.
    int stored, disagreeing, doubled, count, unreadable, pinned_lost, disagreeing_after_init, history_problems;
    char first_wrong[8][160];
    // Counts every report, not just the stored ones, so it can pass 8 and readers must limit their
    // index themselves.
    std::atomic<int> first_wrong_used;
};

Shared *shared = nullptr;

// Returns null on any failure. With create set, O_EXCL refuses an existing file, so a run cannot
// start from old counters, and ftruncate extends the new file with zeros. The mapping stays valid
// after the descriptor is closed.
Shared *map_shared(const std::string &path, bool create) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0), 0600);
    if (fd < 0) return nullptr;
    if (create && ftruncate(fd, sizeof(Shared)) != 0) {
        close(fd);
        return nullptr;
    }
    void *p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<Shared *>(p);
}

void note_wrong(Family family, const std::string &what) {
    shared->wrong[family]++;
    // fetch_add gives each caller in any process its own index, so no two of them write the same
    // text. The first eight reports keep their text, cut to the size of the entry; later ones are
    // only counted.
    const int i = shared->first_wrong_used.fetch_add(1);
    if (i < 8)
        std::snprintf(shared->first_wrong[i], sizeof shared->first_wrong[i], "%s: %s", kFamilyName[family],
                      what.c_str());
}

// ------------------------------------------------------------------ MACs and records

std::string mac_text(int n, bool pinned) {
    char text[18];
    std::snprintf(text, sizeof text, "02:5A:%02X:00:%02X:%02X", pinned ? 1 : 2, (n >> 8) & 0xff, n & 0xff);
    return text;
}

template <std::size_t N>
void put(char (&field)[N], const std::string &text) {
    // The rest of the field is zeroed, so no old bytes reach the store. A text of N or more
    // characters fills the whole field and leaves no terminating null.
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size() < N ? text.size() : N);
}

device_signature_record signature_of(const std::string &mac, const char *state, int n) {
    device_signature_record r{};
    put(r.device_mac, mac);
    put(r.device_state, state);
    put(r.device_ip, "192.168.1." + std::to_string(2 + n % 250));
    put(r.device_dhcp_hostname, "host-" + std::to_string(n));
    return r;
}

std::string status_text(int32_t status) { return "status " + std::to_string(status); }

// ------------------------------------------------------------------ setup

int run_setup(const Settings &s) {
    __log_to_console = 0;
    if (kiv_init() != 0) return 1;
    for (int i = 0; i < s.pinned; ++i) {
        const std::string mac = mac_text(i, true);
        if (update_device_signature(signature_of(mac, "UP", i), 0) != 0) return 1;
        char text[18] = {};
        // The MAC text is 17 characters; the zeroed 18th byte of the buffer ends the string. The
        // worker and the check build their arguments the same way.
        std::memcpy(text, mac.data(), 17);
        shared->pinned_slot[i] = check_macaddress_entry(text);
        if (shared->pinned_slot[i] < 0) return 1;
    }
    kiv_uninit();
    // Set last, after the library is closed, so the parent can tell a complete setup from one that
    // stopped half way.
    shared->setup_done = 1;
    return 0;
}

// ------------------------------------------------------------------ worker

class Worker {
public:
    Worker(const Settings &s, unsigned seed) : s_(s), random_(seed) {}

    void run() {
        // The stop flag is looked at only between calls, so a worker leaves with no store call of
        // this thread half done. The call count goes up after the call returns, so a killed call
        // is not counted.
        while (shared->stop.load() == 0) {
            one_call();
            shared->calls++;
        }
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    // A pinned MAC (its one right answer is known) or one of the others, in either case.
    struct Target {
        std::string mac;
        bool pinned;
        int32_t slot;  // pinned only
        int n;
    };
    // One draw in three is a pinned MAC, always in upper case. The others have no known slot, so
    // theirs is -1, and half of them are turned to lower case to exercise the library's handling
    // of both spellings.
    Target target() {
        if (pick(3) == 0) {
            const int i = pick(s_.pinned);
            return {mac_text(i, true), true, shared->pinned_slot[i], i};
        }
        const int i = pick(s_.macs);
        std::string mac = mac_text(i, false);
        if (pick(2) == 0)
            for (char &c : mac) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return {mac, false, -1, i};
    }
    static std::string upper(std::string mac) {
        for (char &c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return mac;
    }
    // Others come and go: half of their reports are offline, so collection has work.
    const char *state_for(const Target &t) {
        // A pinned MAC must never be reported as anything but UP, in any call: one offline report
        // would allow its removal and make the expected answers below wrong.
        if (t.pinned) return "UP";
        static const char *const states[] = {"UP", "DOWN", "unknown", "DOWN"};
        return states[pick(4)];
    }
    // Judges the answer only for pinned MACs. Any other MAC may be added, removed or collected by
    // another thread or process between two calls, so no single answer about it can be called
    // wrong.
    void expect(Family family, const Target &t, bool right, const std::string &what) {
        if (t.pinned && !right) note_wrong(family, t.mac + " " + what);
    }

    // Draws the target first and the call second, so every family sees pinned and other MACs in
    // the same proportion. Families that do not concern one MAC check their result for every
    // target through note_wrong instead of expect.
    void one_call() {
        const Target t = target();
        const Family family = static_cast<Family>(pick(kFamilies));
        switch (family) {
        case kSignature: {
            const int32_t r = update_device_signature(signature_of(t.mac, state_for(t), t.n), 10 * pick(11));
            expect(family, t, r == 0, status_text(r));
            break;
        }
        case kTableField: {
            static const uint32_t codes[] = {1, 6, 13, 7, 9, 20};
            const uint32_t code = codes[pick(6)];
            // Code 6 carries the device state, so it takes its value from state_for; a random text
            // there could take a pinned device offline. The other codes get a throwaway value from
            // v0 to v999.
            std::string value = code == 6 ? state_for(t) : "v" + std::to_string(pick(1000));
            const int32_t r = kiv_update_table_field(t.mac.c_str(), code, value.c_str(),
                                                     static_cast<int32_t>(value.size() + 1), 20);
            expect(family, t, r == 0, status_text(r));
            break;
        }
        case kConnection: {
            connected_device_info_record r{};
            put(r.device_mac, t.mac);
            put(r.conn_ssid, "Home");
            put(r.conn_ap_mac, "02:1A:11:F0:00:01");
            put(r.device_signal_strength, "-60");
            const int32_t status = update_connected_device_info(r, 40);
            expect(family, t, status == 0, status_text(status));
            break;
        }
        case kDetail: {
            device_detail_record r{};
            put(r.device_mac, t.mac);
            put(r.device_brand, "Acme");
            put(r.device_model, "M" + std::to_string(pick(9)));
            put(r.device_type_dpi, pick(2) ? "LAPTOP" : "TV");
            put(r.device_mac_vendor, "Acme Inc");
            const int32_t status = update_device_detail(r, 50);
            expect(family, t, status == 0, status_text(status));
            break;
        }
        case kEntry: {
            char text[18] = {};
            std::memcpy(text, t.mac.data(), 17);
            const int32_t slot = check_macaddress_entry(text);
            expect(family, t, slot == t.slot, status_text(slot));
            break;
        }
        case kByIndex: {
            // For an unpinned target any slot is read, whether empty, occupied or just being
            // changed; the answer is not judged but the read path still runs against the other
            // writers.
            const int32_t slot = t.pinned ? t.slot : pick(KIV_MAX_SLOTS);
            char *text = check_macaddress_by_index(slot);
            // At most 17 characters are taken, so the text needs no terminator, and a null pointer
            // becomes a visible word in the report. The buffer belongs to the caller, hence the
            // free.
            const std::string got = text != nullptr ? std::string(text, strnlen(text, 17)) : "null";
            std::free(text);
            if (got == "ff:ff:ff:ff:ff:ff") shared->placeholder++;
            expect(family, t, got == upper(t.mac), got);
            break;
        }
        case kLookup: {
            char text[18] = {};
            std::memcpy(text, t.mac.data(), 17);
            const int32_t slot = check_update_mapping_table(text, 30);
            expect(family, t, slot == t.slot, status_text(slot));
            break;
        }
        case kEnquiry: {
            uint32_t bitmap[KIV_BITMAP_WORDS] = {};
            const int32_t r = kiv_table_enquiry(bitmap, KIV_BITMAP_WORDS);
            // Each word holds 32 slots, lowest bit first: slot 37 is bit 5 of word 1. For a pinned
            // target its bit must be set; for any other target only the status counts. The status
            // is tested first, so the bitmap is not trusted after a failed call.
            const bool set = r == 0 && (!t.pinned || (bitmap[t.slot / 32] >> (t.slot % 32) & 1u));
            if (!set) note_wrong(family, status_text(r));
            break;
        }
        case kTotal: {
            const int32_t n = get_total_kiv_entries_used();
            // Pinned MACs never leave, so the total can never be below their number. No upper
            // bound is checked here, because the rest changes all the time.
            if (n < s_.pinned) note_wrong(family, status_text(n));
            break;
        }
        case kStateInfo: {
            uint32_t bitmap[KIV_BITMAP_WORDS] = {};
            const int32_t n = kiv_device_state_info(bitmap, KIV_BITMAP_WORDS, static_cast<uint32_t>(pick(4)));
            if (n < 0) note_wrong(family, status_text(n));
            break;
        }
        case kAtIndex: {
            device_info record{};
            const int32_t slot = t.pinned ? t.slot : pick(KIV_MAX_SLOTS);
            const int32_t r = get_device_info_at_index(&record, slot);
            expect(family, t, r == 0 && upper(t.mac) == std::string(record.device_mac, 17), status_text(r));
            break;
        }
        case kByMac: {
            device_info record{};
            const int32_t r = get_device_info_by_mac(&record, t.mac.c_str());
            // A successful read that returns a different MAC is wrong for any target, pinned or
            // not, because no concurrent change excuses another device's record. It is therefore
            // counted directly, and expect is used only when the record is right or the call
            // failed.
            if (r == 0 && std::string(record.device_mac, 17) != upper(t.mac)) {
                shared->foreign++;
                note_wrong(family, t.mac + " read as " + std::string(record.device_mac, 17));
            } else {
                expect(family, t, r == 0, status_text(r));
            }
            break;
        }
        case kRemove: {
            // Pinned devices are online: they stay.
            const int32_t r = kiv_remove_macaddress_entry(t.mac.c_str());
            expect(family, t, r == -17, status_text(r));
            break;
        }
        case kDisplayName: {
            const int32_t r = update_device_displayname(t.mac.c_str(), "Den", 3, 20);
            expect(family, t, r == 0, status_text(r));
            break;
        }
        case kDisplayType: {
            const int32_t r = update_device_displaytype(t.mac.c_str(), pick(2) ? "TV" : "Laptop", 4, 20);
            expect(family, t, r == 0, status_text(r));
            break;
        }
        case kDisplayModel: {
            const int32_t r = update_device_displaymodel(t.mac.c_str(), pick(2) ? "X1" : "X2", 2, 20);
            expect(family, t, r == 0, status_text(r));
            break;
        }
        case kDisplayBrand: {
            const int32_t r = update_device_displaybrand(t.mac.c_str(), pick(2) ? "Acme" : "Bolt", 4, 20);
            expect(family, t, r == 0, status_text(r));
            break;
        }
        case kPostProcess: {
            const int32_t r = post_processor_update(t.mac.c_str(), "TV", "", 50);
            expect(family, t, r == 0, status_text(r));
            break;
        }
        case kPause: {
            const char *list[] = {t.mac.c_str()};
            // Pinned MACs get the same value each time while the others switch between 0 and 1.
            // Status -22 is accepted as well as 0 for a pinned MAC.
            const uint8_t state = t.pinned ? 1 : static_cast<uint8_t>(pick(2));
            const int32_t r = kiv_update_pause_list(list, state, 1, 10);
            expect(family, t, r == 0 || r == -22, status_text(r));
            break;
        }
        case kAcl: {
            const int32_t r = pick(2) ? kiv_set_ACL(1) : kiv_get_ACL();
            if (r != 0 && r != 1) note_wrong(family, status_text(r));
            break;
        }
        case kUpgrade: {
            uint8_t status = 0;
            const int32_t r = pick(2) ? set_kiv_upgrade_status(1) : get_kiv_upgrade_status(&status);
            if (r != 0) note_wrong(family, status_text(r));
            break;
        }
        case kRefresh: {
            const int32_t r = kiv_weekly_refresh_request();
            // These three statuses are all accepted as normal answers to a refresh request;
            // anything else counts as wrong for every target.
            if (r != 0 && r != 19 && r != -18) note_wrong(family, status_text(r));
            break;
        }
        // pick never returns this value; the case is there so the switch names every enumerator.
        case kFamilies: break;
        }
    }

    const Settings &s_;
    std::mt19937 random_;
};

// The history's writer, as kivhistory and a household's merges and splits are: every
// device of the list observed, now and then two devices merged or one split.
void keep_history(const Settings &s) {
    q7_handle *store = q7_init_ex(0);
    if (store == nullptr) return;
    kivtools::History history(store);
    // The process id is part of the seed, so a restarted worker 0 does not replay the choices of
    // the one that was killed.
    std::mt19937 random(s.seed * 31u + static_cast<unsigned>(getpid()));
    while (shared->stop.load() == 0) {
        std::vector<kivtools::DeviceView> views;
        // If the views cannot be read, this pass observes nothing but may still merge or split
        // what the history already holds.
        if (kivtools::read_device_views(views).ok())
            for (const kivtools::DeviceView &view : views)
                history.observe(view, time(nullptr), kivtools::History::Mode::announce);
        const std::vector<kivtools::HistoryDevice> all = history.devices();
        // About one pass in four changes something. A device with several MACs gives up its last
        // one, and a device with a single MAC is merged with the other pick, so merges and splits
        // keep feeding each other. Both picks may be the same device, which is why the ids are
        // compared before merging.
        if (all.size() >= 2 && random() % 4 == 0) {
            const kivtools::HistoryDevice &a = all[random() % all.size()], &b = all[random() % all.size()];
            if (a.macs.size() > 1) history.split(a.id, a.macs.back().mac);
            else if (a.id != b.id) history.merge(a.id, b.id);
        }
    }
    q7_destroy(store);
}

int run_worker(const Settings &s, int index, pid_t parent) {
    // A worker outlives neither its parent nor the run.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. If the parent was already gone
    // by then, this process has a new parent and no signal would come, so the id passed on the
    // command line is compared too.
    if (getppid() != parent) return 1;
    __log_to_console = 0;
    const int32_t started = kiv_init();
    // Both 0 and -4 count as started, here and in the check, while setup insists on 0.
    if (started != 0 && started != -4) {
        std::fprintf(stderr, "kivsoak: worker %d: kiv_init returned %d\n", index, started);
        return 1;
    }
    std::vector<std::thread> threads;
    if (index == 0) threads.emplace_back([&s] { keep_history(s); });
    for (int t = 0; t < s.threads; ++t) {
        // Mixes the run's seed, the worker, the thread and the process id. With seed 1, worker 2,
        // thread 1 and process id 1000 the result is 7919 + 263 + 31000 = 39182. The process id
        // gives a restarted worker new calls, so a run is not repeated exactly by its seed. The
        // factor 131 is larger than the thread limit, which keeps the threads of different workers
        // apart.
        const unsigned seed = s.seed * 7919u + static_cast<unsigned>(index * 131 + t) +
                              static_cast<unsigned>(getpid()) * 31u;
        threads.emplace_back([&s, seed] { Worker(s, seed).run(); });
    }
    // All threads must be done before the library is closed, since they call into it until they
    // see the stop flag.
    for (auto &thread : threads) thread.join();
    kiv_uninit();
    return 0;
}

// ------------------------------------------------------------------ check

std::string mac_string(const uint8_t mac[6]) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return text;
}

constexpr const char *kZeroMac = "00:00:00:00:00:00";

struct StoreView {
    std::string mac[3][KIV_MAX_SLOTS];  // Kivsignature, DeviceIdList, ConnectDeviceinfo
    int disagreeing = 0;
    int doubled = 0;
    int stored = 0;
};

// Reads the tables straight through the store handle, not through the library under test, so its
// result does not depend on the library's own view. It repairs nothing and can be called before
// and after start-up.
StoreView read_store(q7_handle *h) {
    static const char *const tables[3] = {"Kivsignature", "DeviceIdList", "ConnectDeviceinfo"};
    StoreView v;
    std::map<std::string, int> seen;
    for (int slot = 0; slot < KIV_MAX_SLOTS; ++slot) {
        for (int t = 0; t < 3; ++t) {
            uint8_t mac[6] = {};
            // A failed read becomes a word that no MAC can equal, so a failure in just one of the
            // tables shows up as a disagreement.
            v.mac[t][slot] = q7_get_mac(h, tables[t], slot, "DeviceMAC", mac) == 0 ? mac_string(mac) : "unreadable";
        }
        // The first table is the reference for the other two. A slot that is empty in one table
        // and filled in another disagrees as well, because the zero MAC is compared like any
        // other.
        if (v.mac[1][slot] != v.mac[0][slot] || v.mac[2][slot] != v.mac[0][slot]) {
            ++v.disagreeing;
            std::fprintf(stderr, "kivsoak: slot %d disagrees: %s %s %s\n", slot, v.mac[0][slot].c_str(),
                         v.mac[1][slot].c_str(), v.mac[2][slot].c_str());
        }
        if (v.mac[0][slot] != kZeroMac) {
            ++v.stored;
            // Counts a MAC once, at its second slot: a MAC found in three slots adds 3 to stored
            // but 1 to doubled.
            if (++seen[v.mac[0][slot]] == 2) {
                ++v.doubled;
                std::fprintf(stderr, "kivsoak: %s is in more than one slot\n", v.mac[0][slot].c_str());
            }
        }
    }
    return v;
}

// Works in two passes. Agreement, duplicates and pinned slots are judged on the store as it was
// found; the count and the readability of slots are judged after kiv_init, against a second
// reading. Mixing the two would either hide damage that start-up repairs or blame the library for
// entries that start-up collected.
int run_check(const Settings &s) {
    __log_to_console = 0;
    q7_handle *h = q7_init_ex(0);
    if (h == nullptr) return 1;
    // As the workers left it, before any library start-up repairs anything.
    const StoreView before = read_store(h);
    shared->disagreeing = before.disagreeing;
    shared->doubled = before.doubled;

    int pinned_lost = 0;
    for (int i = 0; i < s.pinned; ++i) {
        const int32_t slot = shared->pinned_slot[i];
        // A pinned MAC must still be in the very slot that setup recorded; having moved to another
        // slot counts as lost. The range is tested first because the slot is used as an index.
        if (slot < 0 || slot >= KIV_MAX_SLOTS || before.mac[0][slot] != mac_text(i, true)) {
            ++pinned_lost;
            std::fprintf(stderr, "kivsoak: pinned %s is no longer in slot %d\n", mac_text(i, true).c_str(), slot);
        }
    }
    shared->pinned_lost = pinned_lost;

    const int32_t started = kiv_init();
    if (started != 0 && started != -4) {
        q7_destroy(h);
        return 1;
    }
    // Start-up may collect: compare the library with the store as it is now.
    const StoreView after = read_store(h);
    shared->stored = after.stored;
    shared->disagreeing_after_init = after.disagreeing;
    // The parent compares this with stored, so both must come from the same moment: no worker is
    // running now, and nothing changes the store between the two readings.
    shared->count = get_total_kiv_entries_used();
    int unreadable = 0;
    for (int slot = 0; slot < KIV_MAX_SLOTS; ++slot) {
        if (after.mac[0][slot] == kZeroMac) continue;
        device_info record{};
        const int32_t r = get_device_info_at_index(&record, slot);
        char text[18] = {};
        std::memcpy(text, after.mac[0][slot].data(), 17);
        const int32_t found = check_macaddress_entry(text);
        // Each occupied slot is checked in both directions: reading by slot must give the stored
        // MAC, and looking up that MAC must lead back to the same slot.
        if (r != 0 || std::string(record.device_mac, 17) != after.mac[0][slot] || found != slot) {
            ++unreadable;
            std::fprintf(stderr, "kivsoak: slot %d (%s) reads %d, found in slot %d\n", slot,
                         after.mac[0][slot].c_str(), r, found);
        }
    }
    shared->unreadable = unreadable;
    const std::vector<std::string> problems = kivtools::history_problems(h);
    shared->history_problems = static_cast<int>(problems.size());
    for (size_t i = 0; i < problems.size() && i < 8; ++i) std::fprintf(stderr, "kivsoak: %s\n", problems[i].c_str());
    kiv_uninit();
    q7_destroy(h);
    // Set at the very end, so a check that died on the way cannot pass for a complete one.
    shared->checked = 1;
    return 0;
}

// ------------------------------------------------------------------ parent

std::string self_path() {
    char path[4096];
    // readlink does not end the text, so one byte is kept free for the terminator.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "kivsoak";
    path[n] = '\0';
    return path;
}

// The argument pointers borrow the strings in args, which the caller keeps alive until posix_spawn
// returns. The first string is both the program path and argv[0], and posix_spawn does not search
// PATH. The child gets the parent's environment, including the store settings.
pid_t spawn(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// Runs one child to its end (a bounded wait: SIGKILL after `limit_s` seconds).
int run_child(const std::vector<std::string> &args, int limit_s) {
    const pid_t pid = spawn(args);
    if (pid < 0) return -1;
    for (int waited_ms = 0;; waited_ms += 10) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (waited_ms > limit_s * 1000) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Holds only what the children need. Process count, duration and kill times are used by the parent
// alone, and the store's place travels in the environment. The caller appends the mode.
std::vector<std::string> common_args(const std::string &self, const Settings &s, const std::string &shared_path) {
    return {self,
            "--shared", shared_path,
            "--threads", std::to_string(s.threads),
            "--macs", std::to_string(s.macs),
            "--pinned", std::to_string(s.pinned),
            "--seed", std::to_string(s.seed)};
}

struct Run {
    uint64_t kills = 0;
    int crashes = 0;     // workers that died of anything but our SIGKILL
    int hung = 0;        // workers that did not stop when asked
};

Run drive_workers(const Settings &s, const std::vector<std::string> &base) {
    Run run;
    std::vector<pid_t> workers(static_cast<std::size_t>(s.processes), -1);
    auto start_worker = [&](int i) {
        auto args = base;
        args.insert(args.end(), {"--worker", std::to_string(i), "--parent", std::to_string(getpid())});
        workers[static_cast<std::size_t>(i)] = spawn(args);
    };
    for (int i = 0; i < s.processes; ++i) start_worker(i);

    // The seed fixes the series of pauses and victims, but not what a victim is doing when the
    // signal arrives.
    std::mt19937 random(s.seed);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(s.seconds);
    while (std::chrono::steady_clock::now() < end) {
        const int pause = std::uniform_int_distribution<int>(s.kill_min_ms, s.kill_max_ms)(random);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        // A worker that ended by itself is a crash (or a failed start): count it and restart.
        for (int i = 0; i < s.processes; ++i) {
            int status = 0;
            // waitpid with WNOHANG gives 0 while the worker still runs. Stop has not been set yet,
            // so even an exit with code 0 is unexpected here and counts as a crash.
            if (waitpid(workers[static_cast<std::size_t>(i)], &status, WNOHANG) == workers[static_cast<std::size_t>(i)]) {
                ++run.crashes;
                std::fprintf(stderr, "kivsoak: worker %d ended by itself (status %#x)\n", i, status);
                start_worker(i);
            }
        }
        // The pause may have run past the end of the test; without this second look one more
        // worker would be killed and started after the time was up.
        if (std::chrono::steady_clock::now() >= end) break;
        const int victim = std::uniform_int_distribution<int>(0, s.processes - 1)(random);
        kill(workers[static_cast<std::size_t>(victim)], SIGKILL);
        // Waits until the killed process is really gone before its successor starts, so the same
        // worker number is never alive twice and no zombie stays behind.
        waitpid(workers[static_cast<std::size_t>(victim)], nullptr, 0);
        ++run.kills;
        start_worker(victim);
    }

    // Stop: each worker finishes its call in flight and leaves; ten seconds at most.
    shared->stop = 1;
    // One deadline covers all workers together, not ten seconds for each in turn.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < s.processes; ++i) {
        const pid_t pid = workers[static_cast<std::size_t>(i)];
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) != pid) {
            if (std::chrono::steady_clock::now() > deadline) {
                ++run.hung;
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A worker killed just above for hanging ended with SIGKILL, so it counts as hung and not
        // as a crash too. A non-zero exit code or any other signal is a crash.
        const bool failed_exit = WIFEXITED(status) && WEXITSTATUS(status) != 0;
        if (failed_exit || (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL)) {
            ++run.crashes;
            std::fprintf(stderr, "kivsoak: worker %d did not stop cleanly (status %#x)\n", i, status);
        }
    }
    return run;
}

int usage() {
    std::fprintf(stderr,
                 "usage: kivsoak [--processes P] [--threads T] [--seconds S] [--macs N] [--pinned K]\n"
                 "               [--kill-ms MIN MAX] [--seed N] [--store DIR] [--ram-snapshots SECONDS]\n"
                 "  P worker processes (1-%d, default 6) of T threads (1-%d, default 3) for S seconds\n"
                 "  (1-%d, default 30) over N coming and going MACs (default 400) and K pinned ones\n"
                 "  (1-%d, default 24); a random worker is killed every MIN-MAX ms (default 150 450).\n"
                 "  The store is a fresh private directory unless --store names one (it is used as is).\n"
                 "  --ram-snapshots: a RAM store with a snapshot every SECONDS; at the end the RAM store\n"
                 "  is wiped (a power cut) and the check runs on the store restored from the snapshot.\n"
                 "  Exit 0 when the run showed no violation, 1 otherwise, 2 for bad arguments.\n",
                 kMaxProcesses, kMaxThreads, kMaxSeconds, kMaxPinned);
    return 2;
}

// The whole text must be a number: "12x" and an empty text are refused. A value too large for long
// is clamped by strtol and then fails the range test. On failure the output keeps its old value.
bool parse_int(const char *text, int low, int high, int *out) {
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < low || v > high) return false;
    *out = static_cast<int>(v);
    return true;
}

// Takes the settings by value because it fills in the store path itself. Everything that the
// children read from the environment has to be set before the first of them is spawned.
int run_parent(Settings s) {
    char dir_template[] = "/tmp/kivsoak.XXXXXX";
    const char *tmp = mkdtemp(dir_template);
    if (tmp == nullptr) {
        std::perror("kivsoak: mkdtemp");
        return 1;
    }
    const std::string dir = tmp;
    std::string ram_dir;
    if (!s.ram_snapshots.empty()) {
        // The store in RAM, the snapshots beside the counters.
        char ram_template[] = "/dev/shm/kivsoak.XXXXXX";
        const char *ram = access("/dev/shm", W_OK) == 0 ? mkdtemp(ram_template) : nullptr;
        // Without a writable /dev/shm the run falls back to a directory beside the counters, so
        // the wipe and restore are still tested, though not on a RAM file system.
        ram_dir = ram ? ram : dir + "/ram";
        if (!ram) mkdir(ram_dir.c_str(), 0700);
        if (s.store.empty()) s.store = ram_dir + "/store";
        // Snapshots go under the private directory and not under the RAM store, so they survive
        // the wipe before the check.
        setenv("Q7_PERSIST_DIR", (dir + "/persist").c_str(), 1);
        setenv("Q7_PERSIST_INTERVAL", s.ram_snapshots.c_str(), 1);
    }
    if (s.store.empty()) s.store = dir + "/store";
    setenv("Q7_STORE_DIR", s.store.c_str(), 1);
    const std::string shared_path = dir + "/counters";
    shared = map_shared(shared_path, true);
    if (shared == nullptr) {
        std::perror("kivsoak: counters");
        return 1;
    }
    const std::string self = self_path();
    const auto base = common_args(self, s, shared_path);

    auto with = [&](std::vector<std::string> extra) {
        auto args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    // Needs both the exit code and the flag in the counters. On failure the directories are left
    // in place and the message names the store.
    if (run_child(with({"--setup"}), 60) != 0 || shared->setup_done != 1) {
        std::fprintf(stderr, "kivsoak: setup failed (store %s)\n", s.store.c_str());
        return 1;
    }
    const auto started = std::chrono::steady_clock::now();
    const Run run = drive_workers(s, base);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::error_code ignored;  // what cannot be removed stays for a look
    // The power cut: the RAM store is gone; the check opens the store restored from the snapshot.
    if (!ram_dir.empty()) std::filesystem::remove_all(s.store, ignored);
    const int checked = run_child(with({"--check"}), 120);

    uint64_t wrong = 0;
    for (int f = 0; f < kFamilies; ++f) {
        wrong += shared->wrong[f];
        if (shared->wrong[f] != 0)
            std::fprintf(stderr, "kivsoak: %llu wrong statuses of %s\n",
                         static_cast<unsigned long long>(shared->wrong[f].load()), kFamilyName[f]);
    }
    for (int i = 0; i < shared->first_wrong_used && i < 8; ++i)
        std::fprintf(stderr, "kivsoak: e.g. %s\n", shared->first_wrong[i]);
    // Needed before any figure of the check is believed: if it never ran, its fields are all zero,
    // count equals stored, and the run would look faultless.
    const bool check_ran = checked == 0 && shared->checked == 1;
    const bool count_matches = shared->count == shared->stored;
    std::printf(
        "kivsoak: processes=%d threads=%d seconds=%.0f calls=%llu kills=%llu wrong=%llu "
        "foreign_reads=%llu placeholders=%llu disagreeing=%d doubled=%d pinned_lost=%d "
        "count=%d stored=%d unreadable=%d history_problems=%d crashes=%d hung=%d%s%s\n",
        s.processes, s.threads, seconds, static_cast<unsigned long long>(shared->calls.load()),
        static_cast<unsigned long long>(run.kills), static_cast<unsigned long long>(wrong),
        static_cast<unsigned long long>(shared->foreign.load()),
        static_cast<unsigned long long>(shared->placeholder.load()), shared->disagreeing, shared->doubled,
        shared->pinned_lost, shared->count, shared->stored, shared->unreadable, shared->history_problems, run.crashes,
        run.hung, ram_dir.empty() ? "" : " power_cut=restored", check_ran ? "" : " check=failed");
    // disagreeing_after_init is part of the verdict but not of the summary line; the slots
    // concerned are named on stderr by read_store. Placeholder reads appear in the summary but do
    // not fail the run by themselves.
    const bool clean = check_ran && wrong == 0 && shared->foreign == 0 && shared->disagreeing == 0 &&
                       shared->disagreeing_after_init == 0 && shared->doubled == 0 && shared->pinned_lost == 0 &&
                       count_matches && shared->unreadable == 0 && shared->history_problems == 0 && run.crashes == 0 &&
                       run.hung == 0;
    // The private directory goes; a store the caller named stays for a look.
    if (!ram_dir.empty()) {
        std::filesystem::remove_all(ram_dir, ignored);
        std::filesystem::remove_all(dir, ignored);
    } else if (s.store == dir + "/store") {
        std::filesystem::remove_all(dir, ignored);
    } else {
        // Only the counters are removed here, and rmdir takes the directory only if it is then
        // empty. The parent's mapping is not affected by the unlink.
        unlink(shared_path.c_str());
        rmdir(dir.c_str());
    }
    return clean ? 0 : 1;
}

}  // namespace

// Serves the user and the spawned children with one parser, so the internal options are accepted
// on any command line. Without an internal mode the process is the parent, which creates the
// counters; every other mode maps an existing file and returns 1 if it cannot.
int main(int argc, char **argv) {
    Settings s;
    std::string mode = "parent", shared_path;
    int worker = -1, parent = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A missing value fails just like a bad one and leads to the usage text. On success i
        // already stands on the value, so the loop goes on to the next option.
        auto next_int = [&](int low, int high, int *out) { return i + 1 < argc && parse_int(argv[++i], low, high, out); };
        int seed = 0;
        bool ok = true;
        if (a == "--processes") ok = next_int(1, kMaxProcesses, &s.processes);
        else if (a == "--threads") ok = next_int(1, kMaxThreads, &s.threads);
        else if (a == "--seconds") ok = next_int(1, kMaxSeconds, &s.seconds);
        else if (a == "--macs") ok = next_int(1, 60000, &s.macs);
        else if (a == "--pinned") ok = next_int(1, kMaxPinned, &s.pinned);
        else if (a == "--kill-ms") ok = next_int(10, 60000, &s.kill_min_ms) && next_int(s.kill_min_ms, 60000, &s.kill_max_ms);
        else if (a == "--seed") {
            // Read into an int first because parse_int has no unsigned form; the upper limit of
            // 2^30 fits both types.
            ok = next_int(0, 1 << 30, &seed);
            s.seed = static_cast<unsigned>(seed);
        }
        else if (a == "--store" && i + 1 < argc) s.store = argv[++i];
        else if (a == "--ram-snapshots" && i + 1 < argc) {
            s.ram_snapshots = argv[++i];
            char *end = nullptr;
            // Fractions such as 0.5 are allowed, up to 60 seconds. An empty text parses as 0 and
            // is refused. The text itself is kept, since it goes into the environment exactly as
            // typed.
            const double v = std::strtod(s.ram_snapshots.c_str(), &end);
            ok = *end == '\0' && v > 0 && v <= 60;
        }
        else if (a == "--shared" && i + 1 < argc) shared_path = argv[++i];
        else if (a == "--setup" || a == "--check") mode = a.substr(2);
        else if (a == "--worker") {
            ok = next_int(0, kMaxProcesses, &worker);
            mode = "worker";
        }
        else if (a == "--parent") ok = next_int(1, 1 << 30, &parent);
        else ok = false;
        if (!ok) return usage();
    }
    if (mode == "parent") return run_parent(s);
    shared = map_shared(shared_path, false);
    if (shared == nullptr) return 1;
    if (mode == "setup") return run_setup(s);
    if (mode == "check") return run_check(s);
    return run_worker(s, worker, static_cast<pid_t>(parent));
}
