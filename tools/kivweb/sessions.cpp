// Logged-in sessions and the limit on failed logins.
#include <sodium.h>

#include <algorithm>
#include <string>

#include "kivweb.h"

namespace kivweb {

// Hands out logged-in sessions under random tokens and limits login attempts per address by recent
// failures. Opening a session first clears expired ones, then makes room if the table is full;
// finding one renews its idle time. The limiter keeps a short queue of failure times per address,
// which a successful login clears. The members that use the session table or the failure queues
// hold their object's mutex while they do.
std::string random_token(size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    randombytes_buf(raw.data(), raw.size());
    // sodium_bin2hex also writes a NUL: 32 bytes need 65 characters, and the last is dropped again
    // below to leave 64 digits.
    std::string hex(bytes * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
    hex.pop_back();
    return hex;
}

bool Sessions::expired(const Session &s, Clock::time_point now) const {
    return now - s.last_used > idle_ || now - s.created > kLongest;
}

Session Sessions::open() {
    const auto now = Clock::now();
    Session session{random_token(32), random_token(32), now, now};
    std::lock_guard lock(mutex_);
    std::erase_if(sessions_, [&](const auto &entry) { return expired(entry.second, now); });
    if (sessions_.size() >= kMaxSessions) {
        // The least recently used session makes room.
        const auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto &a, const auto &b) {
            return a.second.last_used < b.second.last_used;
        });
        sessions_.erase(oldest);
    }
    sessions_[session.token] = session;
    return session;
}

std::optional<Session> Sessions::find(const std::string &token) {
    if (token.empty()) return std::nullopt;
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(token);
    if (it == sessions_.end()) return std::nullopt;
    // open() sweeps only when someone logs in, so an expired session can still be in the table
    // here.
    if (expired(it->second, now)) {
        sessions_.erase(it);
        return std::nullopt;
    }
    it->second.last_used = now;
    return it->second;
}

bool Sessions::alive(const std::string &token) {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(token);
    return it != sessions_.end() && !expired(it->second, Clock::now());
}

void Sessions::close(const std::string &token) {
    std::lock_guard lock(mutex_);
    sessions_.erase(token);
}

int LoginLimiter::wait_seconds(const std::string &address) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    auto &times = failures_[address];
    while (!times.empty() && now - times.front() > kWindow) times.pop_front();
    if (times.empty()) {
        failures_.erase(address);
        return 0;
    }
    if (static_cast<int>(times.size()) < kMaxFailures) return 0;
    // The queue's front is the oldest counted failure, and the wait ends once it leaves the
    // window. Rounding up and the minimum of 1 keep a blocked caller from getting 0, which means
    // no wait.
    const auto left = std::chrono::ceil<std::chrono::seconds>(kWindow - (now - times.front()));
    return std::max<int>(1, static_cast<int>(left.count()));
}

int LoginLimiter::attempt(const std::string &address) {
    if (const int wait = wait_seconds(address); wait > 0) return wait;
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    // Many addresses (a LAN has plenty of IPv6 ones) must not grow the table without end:
    // addresses whose attempts are all past the window are forgotten.
    if (failures_.size() >= kMostAddresses)
        std::erase_if(failures_, [&](const auto &entry) { return now - entry.second.back() > kWindow; });
    failures_[address].push_back(now);
    return 0;
}

void LoginLimiter::succeeded(const std::string &address) {
    std::lock_guard lock(mutex_);
    failures_.erase(address);
}

}  // namespace kivweb
