// The change journal's wait, turned into a readable descriptor.
#include "kivtools/journal_notice.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

#include "kivtools/producer.h"

namespace kivtools {
namespace {

// How long one wait lasts at most, so that the thread notices a stop soon.
constexpr int kWaitSliceMs = 200;

}  // namespace

JournalNotice::JournalNotice(q7_handle *store) : store_(store) {
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ >= 0) thread_ = std::thread([this] { wait_for_changes(); });
}

JournalNotice::~JournalNotice() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    armed_changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
}

void JournalNotice::arm(uint64_t after) {
    {
        std::lock_guard lock(mutex_);
        armed_ = true;
        after_ = after;
    }
    armed_changed_.notify_all();
}

void JournalNotice::clear() {
    uint64_t count = 0;
    (void)!read(fd_, &count, sizeof count);
}

void JournalNotice::wait_for_changes() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        armed_changed_.wait(lock, [this] { return armed_ || stop_; });
        if (stop_) break;
        const uint64_t after = after_;
        lock.unlock();
        const int status = q7_change_wait(store_, after, kWaitSliceMs);
        lock.lock();
        // A failed wait is told too, a slice later (not in a tight loop): the loop's read
        // then reports the store's status.
        if (status != Q7_OK && status != Q7_E_TIMEOUT)
            armed_changed_.wait_for(lock, std::chrono::milliseconds(kWaitSliceMs), [this] { return stop_; });
        if (stop_ || status == Q7_E_TIMEOUT || !armed_ || after_ != after) continue;
        armed_ = false;
        const uint64_t one = 1;
        (void)!write(fd_, &one, sizeof one);
    }
}

void take_noticed_changes(JournalNotice &notice, ChangeFeed &feed, std::vector<DeviceChange> &out) {
    notice.clear();
    out.clear();
    const int status = feed.next(out, 0);
    if (status != Q7_OK && status != Q7_E_TIMEOUT) say("cannot read the store's changes: %s", q7_error_string(status));
    notice.arm(feed.position());
}

}  // namespace kivtools
