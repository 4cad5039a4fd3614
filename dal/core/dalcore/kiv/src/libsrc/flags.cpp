// flags.cpp - the access-control switch, the pause list, the table upgrade status and
// the weekly refresh request.
#include "kiv_internal.h"

extern "C" {
// TODO(flags): replace these placeholders.
KIV_API int32_t kiv_set_ACL(uint8_t) { return -99; }
KIV_API int32_t kiv_get_ACL(void) { return -99; }
KIV_API int32_t kiv_update_pause_list(const char *const *, uint8_t, uint32_t, int32_t) { return -99; }
KIV_API int32_t get_kiv_upgrade_status(uint8_t *) { return -99; }
KIV_API int32_t set_kiv_upgrade_status(uint8_t) { return -99; }
KIV_API int32_t kiv_weekly_refresh_request(void) { return -99; }
}
