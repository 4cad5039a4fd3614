// The tools' status texts against kivapi.h: every code that a text explains is one that
// the header documents for that call, and every code the header documents for a call the
// tools explain has its text. The header is read as a reader reads it: the comment above
// a declaration lists its statuses, and covers the declarations that follow it up to a
// blank line.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "kivtools/status_text.h"

namespace {

std::string header_text() {
    std::ifstream in(KIVTEST_KIVAPI_HEADER);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each exported function's comment.
std::map<std::string, std::string> comments_by_call(const std::string &header) {
    static const std::regex declaration(R"(^KIV_API [^(]*?\b([A-Za-z_][A-Za-z0-9_]*)\()");
    std::map<std::string, std::string> comments;
    std::istringstream lines(header);
    std::string line, comment, open;
    bool in_comment = false;
    while (std::getline(lines, line)) {
        if (in_comment || line.rfind("/*", 0) == 0) {
            open += line + "\n";
            in_comment = line.find("*/") == std::string::npos;
            if (!in_comment) comment = std::move(open), open.clear();
            continue;
        }
        if (line.find_first_not_of(" \t") == std::string::npos) comment.clear();
        std::smatch match;
        if (std::regex_search(line, match, declaration)) comments[match[1]] = comment;
    }
    return comments;
}

std::set<int32_t> negative_codes(const std::string &text) {
    static const std::regex code(R"((^|[^0-9A-Za-z.])(-[0-9]+)\b)");
    std::set<int32_t> codes;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), code); it != std::sregex_iterator(); ++it)
        codes.insert(std::stoi((*it)[2]));
    return codes;
}

bool mentions(const std::string &text, int32_t code) {
    return std::regex_search(text, std::regex("(^|[^0-9-])" + std::to_string(code) + "\\b"));
}

// The conventions' list of the main negative codes, at the top of the header.
std::string conventions_list(const std::string &header) {
    const auto from = header.find("The main negative codes:");
    const auto to = header.find("2. Ownership", from);
    return from == std::string::npos || to == std::string::npos ? "" : header.substr(from, to - from);
}

// Codes that a caller of the tools' kind (library started, input text checked, buffers
// passed) never meets, so no text explains them.
const std::set<std::pair<std::string, int32_t>> kRuledOut = {
    {"get_kiv_upgrade_status", -11},  // the tools pass a status buffer
};

std::map<std::string, std::set<int32_t>> explained() {
    std::map<std::string, std::set<int32_t>> codes;
    for (const auto &pair : kivtools::explained_statuses()) codes[std::string(pair.call)].insert(pair.status);
    return codes;
}

TEST(StatusText, ExplainsExactlyTheNegativeCodesTheHeaderListsForEachCall) {
    const auto comments = comments_by_call(header_text());
    ASSERT_GT(comments.size(), 50u) << "declarations not found in " << KIVTEST_KIVAPI_HEADER;
    for (const auto &[call, codes] : explained()) {
        ASSERT_TRUE(comments.count(call)) << call << " is not declared in kivapi.h";
        const std::string &comment = comments.at(call);
        std::set<int32_t> documented;
        for (int32_t code : negative_codes(comment))
            if (!kRuledOut.count({call, code})) documented.insert(code);
        std::set<int32_t> negative;
        for (int32_t code : codes)
            if (code < 0) negative.insert(code);
        EXPECT_EQ(negative, documented) << call << ": the texts and the header's \"" << comment << "\"";
        // The positive failure codes (a store failure 1, a refresh running 19) too.
        for (int32_t code : codes) {
            if (code > 0) {
                EXPECT_TRUE(mentions(comment, code)) << call << " " << code;
            }
        }
    }
}

TEST(StatusText, EveryCodeACallDocumentsIsInTheConventionsList) {
    const std::string header = header_text();
    const std::string list = conventions_list(header);
    ASSERT_FALSE(list.empty());
    for (const auto &[call, comment] : comments_by_call(header))
        for (int32_t code : negative_codes(comment))
            EXPECT_TRUE(mentions(list, code)) << call << " documents " << code << ", the conventions do not";
}

TEST(StatusText, AnUnexplainedCodeSaysSo) {
    EXPECT_EQ(kivtools::status_meaning("kiv_init", -9), "unexpected status");
    EXPECT_EQ(kivtools::status_meaning("no_such_call", -1), "unexpected status");
    EXPECT_EQ(kivtools::status_meaning("kiv_update_table_field", -14), "field code outside 1 to 21");
}

}  // namespace
