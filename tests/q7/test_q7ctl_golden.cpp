// Golden-output tests of q7ctl. Each directory under golden/ is one case, run against a
// fresh store:
//   cmd     shell lines, each starting a separate q7ctl process (pipes allowed: each line
//           runs under bash with pipefail)
//   stdout  expected standard output of all lines together
//   exit    expected exit status of the last line
//   stderr  (optional) expected standard error of all lines together
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../harness/child_process.h"
#include "q7_fixture.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path &path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> case_names() {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(Q7_GOLDEN_DIR))
        if (entry.is_directory()) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// One line under bash with pipefail, so that a q7ctl failing inside a pipe fails the line.
// The line reaches bash through the environment: no quoting of its text.
kivtest::ShellOutput run_line(const std::string &line, const std::string &dir) {
    setenv("Q7_GOLDEN_LINE", line.c_str(), 1);
    return kivtest::shell("cd '" + dir + "' && bash -o pipefail -c \"$Q7_GOLDEN_LINE\" 2>>stderr.txt");
}

// What a case printed and its last line's exit status.
struct CaseResult {
    std::string out, err;
    int exit = -1;
};

// Runs the case's lines against a fresh store, finding q7ctl in `tool_dir` first.
CaseResult run_case(const fs::path &dir, const std::string &tool_dir) {
    q7t::TempDir tmp;
    setenv("Q7_STORE_DIR", (tmp / "store").c_str(), 1);
    unsetenv("Q7_SCHEMA");
    const std::string path = std::getenv("PATH");
    setenv("PATH", (tool_dir + ":" + path).c_str(), 1);
    std::istringstream lines(slurp(dir / "cmd"));
    std::string line;
    CaseResult result;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        const kivtest::ShellOutput run = run_line(line, tmp.path());
        result.out += run.text;
        result.exit = run.exit;
    }
    setenv("PATH", path.c_str(), 1);
    result.err = slurp(tmp / "stderr.txt");
    return result;
}

// Whether the run printed and exited as the case says.
bool matches(const fs::path &dir, const CaseResult &run) {
    return run.out == slurp(dir / "stdout") && run.exit == std::stoi(slurp(dir / "exit")) &&
           (!fs::exists(dir / "stderr") || run.err == slurp(dir / "stderr"));
}

class Q7ctlGolden : public ::testing::TestWithParam<std::string> {};

TEST_P(Q7ctlGolden, Matches) {
    const fs::path dir = fs::path(Q7_GOLDEN_DIR) / GetParam();
    const CaseResult run = run_case(dir, fs::path(Q7CTL).parent_path().string());
    EXPECT_EQ(run.out, slurp(dir / "stdout"));
    EXPECT_EQ(run.exit, std::stoi(slurp(dir / "exit")));
    if (fs::exists(dir / "stderr")) {
        EXPECT_EQ(run.err, slurp(dir / "stderr"));
    }
}

// A case must fail when q7ctl cannot run at all (as when an emulator is missing): else it
// could pass on two empty outputs.
TEST(Q7ctlGoldenCases, EachFailsWhenQ7ctlCannotRun) {
    q7t::TempDir stub;
    std::ofstream(stub / "q7ctl") << "#!/bin/sh\nexit 127\n";
    fs::permissions(stub / "q7ctl", fs::perms::owner_all);
    for (const auto &name : case_names()) {
        const fs::path dir = fs::path(Q7_GOLDEN_DIR) / name;
        EXPECT_FALSE(matches(dir, run_case(dir, stub.path()))) << name << " passes without q7ctl";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Q7ctlGolden, ::testing::ValuesIn(case_names()),
                         [](const auto &info) { return info.param; });

}  // namespace
