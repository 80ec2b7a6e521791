/*
 * Cuts text at each newline: "a\n\nb" gives "a" and an empty line, and "b" is dropped.
 */
#include "Lines.hpp"

namespace test_support {

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

}  // namespace test_support
