// Four peers flood the service with numbered commands and telemetry while a fifth floods another
// name; the service's output file must hold every addressed message once, whole and in order.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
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

// Runs the flooding peers as separate processes, waits until the service has dumped as many
// messages as they send, then stops it and reads its output back. Each dump goes to the account of
// the peer named as its source, which tracks the sequence numbers seen, and the accounts are then
// held against the numbers sent. Counting dumps alone would not do, since a repeated message could
// hide a lost one.
constexpr int kPeers = 4;
const std::string kService = "Gnss_Hardware_Service";
const std::string kOtherName = "Gnss_Service";

std::uint32_t scaled(std::uint32_t count) {
    // Unset means a factor of 1; "4" turns 25,000 messages into 100,000. It has to be a positive
    // whole number, since atoi gives 0 for text that is not a number. Calling this with 1 yields
    // the factor itself, which stretches the timeout.
    const char* scale = std::getenv("RELIABILITY_SCALE");
    return count * (scale != nullptr ? static_cast<std::uint32_t>(std::atoi(scale)) : 1u);
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

std::string peer_name(int index) {
    // The check of the dumps' sources looks for this same prefix, and the accounts are keyed by
    // the full name, so all three must change together.
    return "Load_Peer_" + std::to_string(index);
}

std::unique_ptr<Process> start_flood(const std::string& name, const std::string& dest,
                                     std::uint32_t count, int marker) {
    return std::make_unique<Process>(
        PEER_PATH, std::vector<std::string>{"flood", "0", name, dest, std::to_string(count),
                                            std::to_string(marker)});
}

std::uint32_t sequence_of(const Dump& dump) {
    // Big-endian in bytes 1 to 4: 00 00 61 a7 is 24999. The caller must have checked that there
    // are 5 bytes. Each byte is widened before its shift, so that a high first byte does not
    // overflow an int.
    return std::uint32_t{dump.data[1]} << 24 | std::uint32_t{dump.data[2]} << 16 |
           std::uint32_t{dump.data[3]} << 8 | std::uint32_t{dump.data[4]};
}

// What arrived from one peer, checked against what it sent: numbers 0..count-1, even ones as
// commands and odd ones as telemetry.
struct PeerAccount {
    // Sorted, so its last element is the highest number received.
    std::set<std::uint32_t> seen;
    std::uint64_t repeated = 0, out_of_order = 0, wrong = 0;
    // Signed and 64 bits wide, so that -1 can stand below sequence 0 and every 32-bit number still
    // fits.
    std::map<std::string, std::int64_t> last_on_topic;

    void take(const Dump& dump) {
        const std::uint32_t sequence = sequence_of(dump);
        const bool command = sequence % 2 == 0;
        if (dump.heading != (command ? "Command" : "Telemetry") ||
            dump.type != (command ? "command" : "telemetry")) {
            ++wrong;
        }
        // A repeat right after its original counts twice, here and as out of order: after 0, 2, 2
        // both counters are 1.
        if (!seen.insert(sequence).second) {
            ++repeated;
        }
        // Each topic has its own writer, so order holds within a topic.
        auto [last, fresh] = last_on_topic.emplace(dump.heading, -1);
        if (static_cast<std::int64_t>(sequence) <= last->second) {
            ++out_of_order;
        }
        // Set even after a step back, so 0, 4, 2, 6 counts one message out of order, the 2.
        last->second = sequence;
    }
};

TEST(Load, FourPeersFloodTheServiceAndEveryMessageIsDumpedOnceInOrder) {
    test_support::TestDomain domain(0);
    reliability::Summary summary("load");
    const std::uint32_t per_peer = scaled(25'000);

    ServiceRun service(reliability::scenario_file("load-service-output.txt"));
    ASSERT_TRUE(service.wait_until_ready(10s));

    std::vector<std::unique_ptr<Process>> peers;
    for (int i = 0; i < kPeers; ++i) {
        peers.push_back(start_flood(peer_name(i), kService, per_peer, i));
    }
    // The korvan tool as that peer: the load on the service's subscription is the same, and
    // the numbering does not matter, since none of it may show. Nobody subscribes as its
    // addressee, so it waits for the one subscriber there is, the service.
    auto other = std::make_unique<Process>(
        KORVAN_PATH, std::vector<std::string>{"send", "--to", kOtherName, "--from", "Load_Other",
                                              "--count", std::to_string(per_peer), "--wait-peers",
                                              "1", "--timeout", "60", "99"});

    const std::size_t expected = std::size_t{per_peer} * kPeers;
    const auto started = std::chrono::steady_clock::now();
    // Kept rather than asserted here, so that after a timeout the accounts and the summary still
    // tell what is missing.
    const bool all_arrived = service.wait_for_dumps(expected, 240s * scaled(1));
    const auto took = std::chrono::steady_clock::now() - started;
    for (auto& peer : peers) {
        EXPECT_TRUE(peer->wait(30s)) << "a peer did not finish";
    }
    const auto other_status = other->wait(30s);
    // Nothing of this sender may appear in the output, so its exit status is the one sign that its
    // flood took place. WEXITSTATUS has a meaning only after a normal exit, hence the order of the
    // tests.
    EXPECT_TRUE(other_status && WIFEXITED(*other_status) && WEXITSTATUS(*other_status) == 0)
        << "korvan send did not deliver its messages";
    // Anything late or doubled would show by now.
    std::this_thread::sleep_for(1s);
    const auto use = service.resource_use();
    service.stop();

    const auto parsed = reliability::parse_output(service.output());
    std::map<std::string, PeerAccount> accounts;
    std::uint64_t unexpected = 0;
    for (const auto& dump : parsed.dumps) {
        // The size test also protects the account, which reads bytes 1 to 4 unchecked. The rfind
        // from position 0 matches only at the start of the source.
        if (dump.dest != kService || dump.data.size() != 5 ||
            dump.source.rfind("Load_Peer_", 0) != 0) {
            ++unexpected;
            continue;
        }
        accounts[dump.source].take(dump);
    }
    EXPECT_TRUE(all_arrived);
    EXPECT_EQ(parsed.dumps.size(), expected);
    EXPECT_EQ(parsed.broken, std::vector<std::string>{});
    EXPECT_EQ(unexpected, 0u) << "messages to another name, or foreign ones, were dumped";

    std::uint64_t received = 0, repeated = 0, out_of_order = 0, wrong = 0;
    for (int i = 0; i < kPeers; ++i) {
        // A peer from which nothing arrived gets an empty account here and fails the size check;
        // the highest number is then not read, as an empty set has none.
        const PeerAccount& account = accounts[peer_name(i)];
        EXPECT_EQ(account.seen.size(), per_peer) << peer_name(i);
        if (!account.seen.empty()) {
            // That many distinct numbers with this one the highest leave no gap from 0 up.
            EXPECT_EQ(*account.seen.rbegin(), per_peer - 1) << peer_name(i);
        }
        received += account.seen.size();
        repeated += account.repeated;
        out_of_order += account.out_of_order;
        wrong += account.wrong;
    }
    EXPECT_EQ(repeated, 0u);
    EXPECT_EQ(out_of_order, 0u);
    EXPECT_EQ(wrong, 0u);

    const double seconds = std::chrono::duration<double>(took).count();
    summary.add("sent", std::to_string(kPeers) + " peers x " + std::to_string(per_peer) + " = " +
                            std::to_string(expected) + " (commands and telemetry)");
    summary.add("dumped", parsed.dumps.size());
    summary.add("received distinct", received);
    // Taken from distinct numbers: 100,000 dumps with one repeat are 99,999 distinct and so one
    // lost.
    summary.add("lost", expected - received);
    summary.add("repeated", repeated);
    summary.add("out of order within a topic", out_of_order);
    summary.add("broken dumps", parsed.broken.size());
    summary.add("flooded to " + kOtherName + ", dumped",
                std::to_string(per_peer) + ", " + std::to_string(unexpected));
    summary.add("time to dump all", seconds_text(seconds));
    summary.add("service CPU time", seconds_text(use.cpu_seconds));
    // Whole MiB, rounded down: 51,711 KiB shows as 50.
    summary.add("service peak memory", std::to_string(use.peak_memory_kib / 1024) + " MiB");
}

}  // namespace
