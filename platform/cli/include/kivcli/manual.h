// The text of a tool's man page: its help, then the help of every command under a heading
// of its own ("Command kivctl list:"), which help2man makes a subsection. The page is made
// from this at build time, so it says what --help says.
#pragma once

#include <CLI/CLI.hpp>
#include <algorithm>
#include <string>

namespace kivcli {

inline std::string indented(const std::string &text) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        if (end > start) out += "  ";
        out += text.substr(start, end - start) + "\n";
        start = end + 1;
    }
    return out;
}

inline std::string manual_text(CLI::App &app, const std::string &parent = "") {
    std::string text = app.help(parent);
    const std::string path = parent.empty() ? app.get_name() : parent + " " + app.get_name();
    for (CLI::App *sub : app.get_subcommands([](CLI::App *) { return true; })) {
        const std::string sub_text = manual_text(*sub, path);
        const size_t nested = sub_text.find("\nCommand ");  // a nested command's own heading stays unindented
        text += "\nCommand " + path + " " + sub->get_name() + ":\n" + indented(sub_text.substr(0, nested));
        if (nested != std::string::npos) text += sub_text.substr(nested);
    }
    return text;
}

}  // namespace kivcli
