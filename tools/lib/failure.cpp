// Failures: a usage error, or a call that failed, with what its status means.
#include <algorithm>
#include <string>

#include "kivtools/failure.h"
#include "kivtools/status_text.h"
#include "q7lib.h"

namespace kivtools {
void usage_error(std::string text) { throw UsageError{std::move(text)}; }

void refuse(std::string text) { throw Refused{std::move(text)}; }

void call_failed(std::string_view call, int32_t status) {
    throw CallFailed{std::string(call), status, status_meaning(call, status)};
}
void store_failed(std::string_view call, int status) {
    throw CallFailed{std::string(call), status, q7_error_string(status)};
}

void expect_zero(std::string_view call, int32_t status) {
    if (status != 0) call_failed(call, status);
}

}  // namespace kivtools
