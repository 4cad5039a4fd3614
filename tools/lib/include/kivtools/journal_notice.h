// journal_notice: the store's change journal as a descriptor for the daemons' poll loops.
// The journal has a blocking wait (q7_change_wait) and no descriptor of its own, so one
// thread waits on it and makes an eventfd readable when a change past the armed position
// exists. The thread holds no lock of the store or the library while it waits; it only
// ever waits, the bridge's loop does all the reading.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include <vector>

#include "kivtools/change_feed.h"
#include "q7lib.h"

namespace kivtools {

class JournalNotice {
public:
    // `store` must outlive the notice.
    explicit JournalNotice(q7_handle *store);
    ~JournalNotice();
    JournalNotice(const JournalNotice &) = delete;
    JournalNotice &operator=(const JournalNotice &) = delete;

    // -1 when the eventfd or the thread could not be made.
    int fd() const { return fd_; }
    // Readable again once the journal holds a change with seq > after.
    void arm(uint64_t after);
    // Takes the descriptor's readiness; call when poll says it is readable.
    void clear();

private:
    void wait_for_changes();

    q7_handle *store_;
    int fd_ = -1;
    std::mutex mutex_;
    std::condition_variable armed_changed_;
    bool armed_ = false;
    bool stop_ = false;
    uint64_t after_ = 0;
    std::thread thread_;
};

// When poll says `notice` is readable: takes the readiness, replaces `out` with the feed's
// new changes (a failed read is said on stderr and leaves `out` empty) and arms the notice
// past them again.
void take_noticed_changes(JournalNotice &notice, ChangeFeed &feed, std::vector<DeviceChange> &out);

}  // namespace kivtools
