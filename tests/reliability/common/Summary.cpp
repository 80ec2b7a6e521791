#include "Summary.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace reliability {

void Summary::add(const std::string& what, const std::string& value) {
    items_.emplace_back(what, value);
}

void Summary::add(const std::string& what, std::uint64_t count) {
    add(what, std::to_string(count));
}

// Written when the test's checks are over, so the verdict is the test's own.
Summary::~Summary() {
    std::string text = "[reliability] " + scenario_ + ": " +
                       (::testing::Test::HasFailure() ? "FAILED" : "held") + "\n";
    for (const auto& [what, value] : items_) {
        text += "    " + what + ": " + value + "\n";
    }
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    std::error_code ignored;
    std::filesystem::create_directories(SUMMARY_DIR, ignored);
    std::ofstream(std::string(SUMMARY_DIR) + "/" + scenario_ + ".txt") << text;
}

}  // namespace reliability
