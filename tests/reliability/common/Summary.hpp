// What a scenario tried and what held, printed when it ends and kept in a file of its own, so that
// a run of the whole suite can show every scenario's account together (scripts/run-reliability).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace reliability {

class Summary {
  public:
    explicit Summary(std::string scenario) : scenario_(std::move(scenario)) {}
    ~Summary();

    Summary(const Summary&) = delete;
    Summary& operator=(const Summary&) = delete;

    void add(const std::string& what, const std::string& value);
    void add(const std::string& what, std::uint64_t count);

  private:
    std::string scenario_;
    std::vector<std::pair<std::string, std::string>> items_;
};

}  // namespace reliability
