// The --store option of the tools: an empty value is refused, as the store refuses an
// empty Q7_STORE_DIR, rather than quietly meaning Q7_STORE_DIR or the default.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace kivcli {

inline CLI::Validator names_a_directory() {
    return CLI::Validator([](std::string &dir) { return dir.empty() ? std::string("names no directory") : std::string(); },
                          "DIR");
}

}  // namespace kivcli
