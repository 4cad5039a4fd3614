// The tools' status texts against kivapi.h: every code that a text explains is one that
// the header documents for that call, and every code the header documents for a call the
// tools explain has its text. The header is read as a reader reads it: the comment above
// a declaration lists its statuses, and covers the declarations that follow it up to a
// blank line.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kivtools/status_text.h"

namespace {

std::string header_text() {
    std::ifstream in(KIVTEST_KIVAPI_HEADER);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The function a line declares: "KIV_API <type> name(...", or "".
std::string declared_function(const std::string &line) {
    if (line.rfind("KIV_API ", 0) != 0) return "";
    const auto paren = line.find('(');
    if (paren == std::string::npos) return "";
    auto end = paren;
    while (end > 0 && line[end - 1] == ' ') --end;
    auto begin = end;
    while (begin > 0 && is_name_char(line[begin - 1])) --begin;
    return line.substr(begin, end - begin);
}

// Each exported function's comment.
std::map<std::string, std::string> comments_by_call(const std::string &header) {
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
        const std::string call = declared_function(line);
        if (!call.empty()) comments[call] = comment;
    }
    return comments;
}

// The numbers that stand as words in a text ("-16;", "(-8)", but not "0..255" or "x-1").
std::vector<int32_t> numbers_in(const std::string &text) {
    std::vector<int32_t> numbers;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool negative = text[i] == '-';
        const std::size_t first = negative ? i + 1 : i;
        if (first >= text.size() || !is_digit(text[first])) continue;
        if (i > 0 && (is_name_char(text[i - 1]) || text[i - 1] == '.' || text[i - 1] == '-')) continue;
        std::size_t last = first;
        while (last < text.size() && is_digit(text[last])) ++last;
        const bool range_or_decimal = last + 1 < text.size() && text[last] == '.' &&
                                      (text[last + 1] == '.' || is_digit(text[last + 1]));
        if (last < text.size() && (is_name_char(text[last]) || range_or_decimal)) {
            i = last;
            continue;
        }
        numbers.push_back((negative ? -1 : 1) * std::stoi(text.substr(first, last - first)));
        i = last;
    }
    return numbers;
}

std::set<int32_t> negative_codes(const std::string &text) {
    std::set<int32_t> codes;
    for (int32_t n : numbers_in(text))
        if (n < 0) codes.insert(n);
    return codes;
}

bool mentions(const std::string &text, int32_t code) {
    for (int32_t n : numbers_in(text))
        if (n == code) return true;
    return false;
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
