// How a program over the library fails: bad input (a usage error), a library or store
// call that failed (with what its status means), or a refusal for a reason the program
// found itself. kivctl turns them into its exit statuses; kivweb into HTTP answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kivtools {

// Bad command line or bad input text: exit 2, before anything reaches the store.
struct UsageError {
    std::string text;
};

// A library or store call failed: exit 1 with the call, its status and what it means.
struct CallFailed {
    std::string call;
    int32_t status;
    std::string meaning;
};

// The command cannot be done for a reason the program found itself (an unknown device, a
// free slot, a missing store): exit 1 with the text.
struct Refused {
    std::string text;
};
[[noreturn]] void refuse(std::string text);

[[noreturn]] void usage_error(std::string text);
// Throws CallFailed with the meaning that `status` has for `call`.
[[noreturn]] void call_failed(std::string_view call, int32_t status);
// Throws CallFailed for a store call, with the store's own text for the status.
[[noreturn]] void store_failed(std::string_view call, int status);
// Throws CallFailed unless status is 0.
void expect_zero(std::string_view call, int32_t status);

}  // namespace kivtools
