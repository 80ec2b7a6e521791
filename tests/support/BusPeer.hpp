// A participant inside the test process that records every message and log line it gets, for
// tests that watch the bus from the outside.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <korvan/Korvan.hpp>

namespace test_support {

struct Received {
    std::string topic, source, dest, type, extra1, extra2;
    std::vector<std::uint8_t> data;
    std::chrono::steady_clock::time_point at;
};

class BusPeer {
  public:
    BusPeer(std::uint32_t domain, const std::string& name, std::uint16_t lease_ms = 3000);

    korvan::Korvan& bus() { return *bus_; }

    // Records what passes `filter` on `topic`.
    void subscribe(const std::string& topic, const std::string& filter);

    // Waits until `count` messages have arrived in all.
    bool wait_for_messages(std::size_t count, std::chrono::milliseconds timeout);
    // Waits until a log line satisfies `match`.
    bool wait_for_log(const std::function<bool(const std::string&)>& match,
                      std::chrono::milliseconds timeout);

    // Waits until a participant named `name` has come (`present`) or gone, as discovery tells the
    // peer handler. A korvan query leaves no line in the log, so this is how one is seen to come
    // and go.
    bool wait_for_participant(const std::string& name, bool present,
                              std::chrono::milliseconds timeout);

    std::vector<Received> messages();
    std::vector<std::string> log_lines();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> messages_;
    std::vector<std::string> log_;
    std::vector<std::pair<std::string, bool>> peer_changes_;
    // Last, so it goes first: no callback runs into a half-destroyed peer.
    std::unique_ptr<korvan::Korvan> bus_;
};

}  // namespace test_support
