// A bus domain that no other test on this machine uses at the same time: each is claimed with a
// lock file for the life of the object, so test processes that run side by side never share one.
#pragma once

#include <cstdint>

namespace test_support {

class TestDomain {
  public:
    // Claims a free domain whose ports no ephemeral socket can take.
    TestDomain();
    // Waits until `domain` is free and claims it; for tests bound to a fixed domain such as 0.
    explicit TestDomain(std::uint32_t domain);
    ~TestDomain();

    TestDomain(const TestDomain&) = delete;
    TestDomain& operator=(const TestDomain&) = delete;

    std::uint32_t id() const { return id_; }

  private:
    int lock_fd_ = -1;
    std::uint32_t id_ = 0;
};

}  // namespace test_support
