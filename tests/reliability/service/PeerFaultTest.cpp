// A peer killed with SIGKILL in the middle of a burst and started again under the same name:
// the service must dump a whole, ordered beginning of what the dead peer sent, and everything
// the new one sends.
#include <signal.h>

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "Process.hpp"
#include "ServiceRun.hpp"
#include "Summary.hpp"
#include "TestDomain.hpp"

namespace {

using namespace std::chrono_literals;
using reliability::Dump;
using reliability::ServiceRun;
using test_support::Process;

const std::string kService = "Gnss_Hardware_Service";
const std::string kPeer = "Restarted_Peer";
constexpr std::uint32_t kSecondBurst = 5000;

std::unique_ptr<Process> start_flood(std::uint32_t count, int marker) {
    return std::make_unique<Process>(
        PEER_PATH, std::vector<std::string>{"flood", "0", kPeer, kService, std::to_string(count),
                                            std::to_string(marker)});
}

std::uint32_t sequence_of(const Dump& dump) {
    return std::uint32_t{dump.data[1]} << 24 | std::uint32_t{dump.data[2]} << 16 |
           std::uint32_t{dump.data[3]} << 8 | std::uint32_t{dump.data[4]};
}

// What arrived from one run of the peer, by topic, in the order dumped.
using Arrivals = std::map<std::string, std::vector<std::uint32_t>>;

// Even numbers went as commands and odd ones as telemetry: each topic must hold 0 (or 1), then
// every second number after it, with nothing missing, repeated or out of place.
bool whole_beginning(const Arrivals& arrivals) {
    for (const auto& [topic, sequences] : arrivals) {
        const std::uint32_t first = topic == "Command" ? 0 : 1;
        for (std::size_t i = 0; i < sequences.size(); ++i) {
            if (sequences[i] != first + 2 * i) return false;
        }
    }
    return true;
}

std::size_t total(const Arrivals& arrivals) {
    std::size_t count = 0;
    for (const auto& [topic, sequences] : arrivals) count += sequences.size();
    return count;
}

TEST(PeerFaults, APeerKilledMidBurstThenRestartedHasItsNewMessagesDumped) {
    test_support::TestDomain domain(0);
    reliability::Summary summary("peer-killed-mid-burst");
    ServiceRun service(reliability::scenario_file("peer-fault-service-output.txt"));
    ASSERT_TRUE(service.wait_until_ready(10s));

    auto first = start_flood(1'000'000, 1);
    ASSERT_TRUE(first->wait_for_line_containing("sent 5000", 20s));
    first->signal(SIGKILL);
    first->wait(2s);
    auto second = start_flood(kSecondBurst, 2);
    EXPECT_TRUE(second->wait_for_line_containing("delivered", 30s))
        << "the restarted peer's messages were not all acknowledged";
    EXPECT_TRUE(
        service.wait_for_output_containing("lost participant " + kPeer + " (lease expired)", 5s))
        << "the service did not notice the killed peer";
    std::this_thread::sleep_for(300ms);
    const auto parsed = reliability::parse_output(service.output());
    service.stop();
    // What the killed peer left in /dev/shm.
    reliability::clean_shared_memory();

    std::map<int, Arrivals> by_marker;
    for (const auto& dump : parsed.dumps) {
        if (dump.source == kPeer && dump.data.size() == 5) {
            by_marker[dump.data[0]][dump.heading].push_back(sequence_of(dump));
        }
    }
    EXPECT_EQ(parsed.broken, std::vector<std::string>{});
    EXPECT_TRUE(whole_beginning(by_marker[1])) << "the killed peer's messages have a hole";
    EXPECT_TRUE(whole_beginning(by_marker[2])) << "the new peer's messages have a hole";
    EXPECT_EQ(total(by_marker[2]), kSecondBurst);

    summary.add("first run killed after sending", "at least 5000");
    summary.add("its messages dumped, whole and in order", total(by_marker[1]));
    summary.add("restarted run sent", kSecondBurst);
    summary.add("restarted run dumped", total(by_marker[2]));
    summary.add("lost from the restarted run",
                kSecondBurst - std::min<std::size_t>(kSecondBurst, total(by_marker[2])));
    summary.add("broken dumps", parsed.broken.size());
}

}  // namespace
