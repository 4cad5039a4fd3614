// PLACEHOLDER until kivtools' change feed lands: a poll of the store file. Delete this file
// then and follow the feed.
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "kivweb.h"

namespace kivweb {

// Polls the store file's modification time: a stand-in for the change journal.
void follow_store_changes(EventHub &hub) {
    const std::string file = std::string(std::getenv("Q7_STORE_DIR")) + "/data.mdb";
    struct timespec seen {};
    while (!hub.stopping()) {
        struct stat st {};
        if (stat(file.c_str(), &st) == 0 &&
            (st.st_mtim.tv_sec != seen.tv_sec || st.st_mtim.tv_nsec != seen.tv_nsec)) {
            if (seen.tv_sec != 0) hub.publish("change", {{"what", "store changed"}});
            seen = st.st_mtim;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace kivweb
