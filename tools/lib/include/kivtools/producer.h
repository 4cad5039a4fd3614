// What the gateway's producers (the DHCP lease hook, the presence daemon) share beside
// their reports (kivtools/report.h): their ids, their lines on stderr, the cut of a long
// text, and the library started for one run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kivapi.h"
#include "q7lib.h"

namespace kivtools {

// Producer ids. Never 30 (it only looks up, and so can never report a new device); never
// 10 (its access changes are silent). These programs make no access changes, but a
// fixed, distinct id tells in the store who wrote a record last.
inline constexpr int32_t kDhcpHookId = 20;
inline constexpr int32_t kPresenceId = 40;

// One line on stderr, "NAME: TEXT". The journal (or dnsmasq) adds time and program.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));

// `text` cut to at most `width` bytes, never inside a UTF-8 character. A cut is said on
// stderr, naming `what` and the store `field` that keeps it, so that what it says can be
// read back there (the library's device records are a byte narrower than some fields):
// a long text is stored shortened, never refused.
std::string fit(std::string_view what, std::string_view field, std::string_view text, size_t width);
// The same cut, said to no one.
std::string cut(std::string_view text, size_t width);

// The log level a daemon's -v count asks for: errors only by default, notices with -v,
// everything with -vv.
inline int daemon_log_level(int verbosity) { return verbosity >= 2 ? 1 : verbosity == 1 ? 2 : 4; }

// The library (kiv_init/kiv_uninit) and a store handle for exact reads of the fields that
// a producer sends back (the library's own reads are a byte narrower in a few fields).
// The library logs its errors on stderr unless `log_level` says otherwise.
class Session {
public:
    explicit Session(int log_level = 4);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    // 0 when both started; otherwise the failing call was said on stderr.
    int32_t status() const { return status_; }
    q7_handle *store() const { return store_; }

private:
    int32_t status_ = 0;
    bool started_ = false;
    q7_handle *store_ = nullptr;
};

// "CALL returned STATUS: MEANING", for the failure lines: the status's one cause for that
// call (kivtools/status_text.h), with the store's own reason when the store is the cause.
std::string call_failure_text(std::string_view call, int32_t status);

// MAC text in upper case when it is six hex pairs with colons, else "".
std::string normal_mac(std::string_view text);

}  // namespace kivtools
