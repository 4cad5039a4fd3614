// slot_table.cpp - the mapping table, the slot bitmaps, slot assignment, the
// garbage-collection candidate list and slot reclamation.
#include "kiv_internal.h"

namespace kiv {
// TODO(slot table): replace these placeholders.
void set_slot_bit(uint32_t *, int32_t) {}
void clear_slot_bit(uint32_t *, int32_t) {}
bool slot_bit(const uint32_t *, int32_t) { return false; }
void clear_slot_bitmaps() {}
void count_slot_in_use() {}
void count_slot_freed() {}
void init_gc_list() {}
int32_t gc_list_offer(const char *, int32_t) { return 0; }
void gc_list_forget(int32_t) {}
int32_t check_mac_pre_existing(const char *, int32_t *) { return 0; }
int32_t first_free_index() { return -99; }
int32_t reset_device_slot(int32_t) { return -99; }
int32_t count_set_bits(uint32_t) { return 0; }
int32_t count_offline_slots() { return 0; }
int32_t count_used_slots() { return 0; }
int32_t collect_garbage() { return -99; }
int32_t drop_older_duplicate(int32_t, int32_t) { return -99; }
int32_t remove_duplicate_entries() { return -99; }
}  // namespace kiv

extern "C" {
KIV_API int32_t init_mapping_table(void) { return -99; }
KIV_API int32_t create_mapping_table(void) { return -99; }
KIV_API int32_t print_mapping_table(void) { return -99; }
KIV_API int32_t kiv_table_enquiry(uint32_t *, int32_t) { return -99; }
KIV_API int32_t get_total_kiv_entries_used(void) { return -99; }
KIV_API int32_t check_macaddress_entry(char *) { return -99; }
KIV_API char *check_macaddress_by_index(int32_t) { return nullptr; }
KIV_API int32_t check_update_mapping_table(char *, int32_t) { return -99; }
}
