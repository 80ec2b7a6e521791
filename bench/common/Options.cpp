/*
 * Splits the command line once, in the constructor, into a mode word and a map of text values. The
 * getters convert text only when asked, so a malformed number throws at its lookup, not at
 * construction. Size lists pass through text, which supplies the fallback, and then item by item
 * through parse_size.
 */
#include "Options.hpp"

#include <sstream>
#include <stdexcept>

namespace bench {

Options::Options(int argc, char** argv) : program_(argc > 0 ? argv[0] : "") {
    int at = 1;
    // Without a leading mode word, mode_ stays empty and the pairs start at index 1.
    if (at < argc && std::string(argv[at]).rfind("--", 0) != 0) {
        mode_ = argv[at++];
    }
    for (; at < argc; at += 2) {
        const std::string name = argv[at];
        if (name.rfind("--", 0) != 0 || at + 1 >= argc) {
            throw std::invalid_argument("expected --name value, got " + name);
        }
        // The value is taken as it stands, even if it begins with dashes; a repeated name keeps
        // its last value.
        values_[name.substr(2)] = argv[at + 1];
    }
}

std::string Options::text(const std::string& name, const std::string& fallback) const {
    const auto found = values_.find(name);
    return found == values_.end() ? fallback : found->second;
}

double Options::number(const std::string& name, double fallback) const {
    const auto found = values_.find(name);
    return found == values_.end() ? fallback : std::stod(found->second);
}

std::vector<std::size_t> Options::sizes(const std::string& name,
                                        const std::string& fallback) const {
    std::vector<std::size_t> result;
    std::istringstream list(text(name, fallback));
    for (std::string item; std::getline(list, item, ',');) {
        result.push_back(parse_size(item));
    }
    return result;
}

std::size_t parse_size(const std::string& text) {
    std::size_t used = 0;
    // stoul stops at the first non-digit and reports where: "64K" gives 64 with unit "K", so 64 <<
    // 10 = 65536.
    const std::size_t number = std::stoul(text, &used);
    const std::string unit = text.substr(used);
    if (unit.empty()) {
        return number;
    }
    if (unit == "K") {
        return number << 10;
    }
    if (unit == "M") {
        return number << 20;
    }
    throw std::invalid_argument("unknown size unit in " + text);
}

std::string size_label(std::size_t bytes) {
    // Only exact multiples get the larger unit, so 1536 stays "1536 B".
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) {
        return std::to_string(bytes >> 20) + " MiB";
    }
    if (bytes >= 1024 && bytes % 1024 == 0) {
        return std::to_string(bytes >> 10) + " KiB";
    }
    return std::to_string(bytes) + " B";
}

}  // namespace bench
