// Text that programs print, taken apart as tests compare it.
#pragma once

#include <string>
#include <vector>

namespace test_support {

// The newline-ended lines of `text`, without their newlines; an unended tail is left out.
std::vector<std::string> split_lines(const std::string& text);

}  // namespace test_support
