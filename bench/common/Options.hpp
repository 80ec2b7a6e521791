// The command line of a benchmark program: a mode word, then "--name value" pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

class Options {
  public:
    // Throws std::invalid_argument for a name without a value.
    Options(int argc, char** argv);

    const std::string& mode() const { return mode_; }
    const std::string& program() const { return program_; }

    std::string text(const std::string& name, const std::string& fallback) const;
    double number(const std::string& name, double fallback) const;
    // Sizes such as "4,1K,64K,1M" (K and M are powers of 1024).
    std::vector<std::size_t> sizes(const std::string& name, const std::string& fallback) const;

  private:
    std::string program_;
    std::string mode_;
    std::map<std::string, std::string> values_;
};

std::size_t parse_size(const std::string& text);

// "4 B", "1 KiB", "64 KiB", "1 MiB": how tables name a payload size.
std::string size_label(std::size_t bytes);

}  // namespace bench
