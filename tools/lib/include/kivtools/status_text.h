// What the library's status codes mean, call by call, for a program that has started the
// library (kiv_init returned 0) and checked its input text before the call: so a failure
// is said in words with its one cause, never as a bare code or a list of maybes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivtools {

// What `status` means for `call`; "unexpected status" when the call has no such code.
// Statuses that come from the store (a failed rebuild, an unopenable store) carry the
// store's own reason when it gave one.
std::string status_meaning(std::string_view call, int32_t status);

// Every (call, status) pair that status_meaning explains: the codes of kivapi.h that a
// caller of the library can meet, call by call (a test holds them to the header's lists).
struct ExplainedStatus {
    std::string_view call;
    int32_t status;
};
std::vector<ExplainedStatus> explained_statuses();

// The store's reason for the calling thread's last failure, "" when it gave none.
std::string store_reason();

}  // namespace kivtools
