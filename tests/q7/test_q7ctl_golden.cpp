// Golden-output tests of q7ctl. Each directory under golden/ is one case, run against a
// fresh store:
//   cmd     shell lines, each starting a separate q7ctl process (pipes allowed)
//   stdout  expected standard output of all lines together
//   exit    expected exit status of the last line
//   stderr  (optional) expected standard error of all lines together
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

struct LineResult {
    std::string out;
    int exit = -1;
};

LineResult run_line(const std::string &line, const std::string &dir) {
    const std::string command = "cd '" + dir + "' && { " + line + " ; } 2>>stderr.txt";
    LineResult run;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) run.out.append(buf, n);
    int status = pclose(pipe);
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class Q7ctlGolden : public ::testing::TestWithParam<std::string> {};

TEST_P(Q7ctlGolden, Matches) {
    const fs::path dir = fs::path(Q7_GOLDEN_DIR) / GetParam();
    q7t::TempDir tmp;
    setenv("Q7_STORE_DIR", (tmp / "store").c_str(), 1);
    unsetenv("Q7_SCHEMA");
    const std::string tool_dir = fs::path(Q7CTL).parent_path().string();
    setenv("PATH", (tool_dir + ":" + std::getenv("PATH")).c_str(), 1);

    std::istringstream lines(slurp(dir / "cmd"));
    std::string line, out;
    int exit = -1;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        LineResult run = run_line(line, tmp.path());
        out += run.out;
        exit = run.exit;
    }
    EXPECT_EQ(out, slurp(dir / "stdout"));
    EXPECT_EQ(exit, std::stoi(slurp(dir / "exit")));
    if (fs::exists(dir / "stderr")) {
        EXPECT_EQ(slurp(tmp / "stderr.txt"), slurp(dir / "stderr"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Q7ctlGolden, ::testing::ValuesIn(case_names()),
                         [](const auto &info) { return info.param; });

}  // namespace
