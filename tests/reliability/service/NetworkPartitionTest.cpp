// The service and a peer on two "hosts": network namespaces joined by a veth pair, each with a
// /dev/shm of its own, so that all they say goes over UDP. They must find each other and talk
// both ways; a partition (nftables dropping everything on the link) longer than the lease must
// make the peer see the service go, and once it heals both must find each other again and new
// commands must flow. Needs root, for the namespaces.
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "Process.hpp"
#include "ServiceRun.hpp"
#include "Summary.hpp"
#include "TestDomain.hpp"
#include "TwoHosts.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using reliability::kMountShm;
using reliability::ServiceRun;
using reliability::TwoHosts;
using std::chrono::milliseconds;
using test_support::Process;

const std::string kService = "Gnss_Hardware_Service";
const std::string kPeer = "Gnss_Service";
constexpr auto kLease = 3000ms;
constexpr auto kPartition = kLease + 2s;

// The peer's account of itself, line by line, keeping the number it last sent.
class PeerLines {
  public:
    explicit PeerLines(Process& peer) : peer_(peer) {}

    std::optional<Clock::time_point> wait_for(const std::string& line, milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            const auto got =
                peer_.read_line(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
            if (!got) break;
            if (got->rfind("sent ", 0) == 0) last_sent_ = std::stoul(got->substr(5));
            if (*got == line) return Clock::now();
        }
        return std::nullopt;
    }

    // Reads what the peer has written so far, for an up-to-date last_sent.
    void catch_up() { wait_for("", 100ms); }

    std::uint32_t last_sent() const { return last_sent_; }

  private:
    Process& peer_;
    std::uint32_t last_sent_ = 0;
};

std::uint32_t sequence_of(const reliability::Dump& dump) {
    return std::uint32_t{dump.data[1]} << 24 | std::uint32_t{dump.data[2]} << 16 |
           std::uint32_t{dump.data[3]} << 8 | std::uint32_t{dump.data[4]};
}

// How many commands of the peer the service has dumped, of those numbered above `after` if given.
std::size_t peer_commands(ServiceRun& service, std::optional<std::uint32_t> after = {}) {
    std::size_t count = 0;
    for (const auto& dump : reliability::parse_output(service.output()).dumps) {
        if (dump.source == kPeer && dump.data.size() == 5 && (!after || sequence_of(dump) > *after))
            ++count;
    }
    return count;
}

bool wait_for_peer_commands_after(ServiceRun& service, std::optional<std::uint32_t> after,
                                  milliseconds timeout) {
    for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
        if (peer_commands(service, after) > 0) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

long long ms(Clock::duration duration) {
    return std::chrono::duration_cast<milliseconds>(duration).count();
}

TEST(NetworkPartition, BothSidesFindEachOtherTalkLoseEachOtherAndComeBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    test_support::TestDomain domain(0);
    reliability::Summary summary("network-partition");
    TwoHosts hosts;
    ASSERT_TRUE(hosts.ready()) << "could not make the namespaces and their link";

    ServiceRun service(reliability::scenario_file("partition-service-output.txt"),
                       hosts.on_service_host(), kMountShm);
    ASSERT_TRUE(service.wait_until_ready(10s));
    std::vector<std::string> peer_args = hosts.on_peer_host();
    for (const std::string& arg :
         {std::string("/bin/sh"), std::string("-c"), kMountShm + "exec \"$0\" \"$@\"",
          std::string(PEER_PATH), std::string("converse"), std::string("0"), kPeer, kService,
          std::string("200")}) {
        peer_args.push_back(arg);
    }
    const std::string program = peer_args.front();
    peer_args.erase(peer_args.begin());
    const auto started = Clock::now();
    Process peer(program, peer_args);
    PeerLines lines(peer);

    const auto found = lines.wait_for("peer " + kService + " present", 10s);
    ASSERT_TRUE(found) << "the peer did not discover the service";
    EXPECT_TRUE(service.wait_for_output_containing("discovered participant " + kPeer, 5s));
    EXPECT_TRUE(lines.wait_for("received Command from " + kService, 5s))
        << "the service's command did not reach the peer";
    EXPECT_TRUE(wait_for_peer_commands_after(service, std::nullopt, 5s))
        << "the peer's commands did not reach the service";

    ASSERT_TRUE(hosts.partition());
    const auto cut = Clock::now();
    const auto gone = lines.wait_for("peer " + kService + " gone", kLease + 2s);
    EXPECT_TRUE(gone) << "the peer did not see the service go";
    EXPECT_TRUE(
        service.wait_for_output_containing("lost participant " + kPeer + " (lease expired)", 2s));
    std::this_thread::sleep_until(cut + kPartition);
    lines.catch_up();
    const std::uint32_t sent_before_heal = lines.last_sent();
    ASSERT_TRUE(hosts.heal());
    const auto healed = Clock::now();

    const auto back = lines.wait_for("peer " + kService + " present", 15s);
    EXPECT_TRUE(back) << "the peer did not find the service again";
    EXPECT_TRUE(lines.wait_for("received Command from " + kService, 5s))
        << "the service's commands did not reach the peer again";
    EXPECT_TRUE(wait_for_peer_commands_after(service, sent_before_heal, 10s))
        << "no new command of the peer reached the service after the partition";
    lines.catch_up();
    const std::size_t after_heal = peer_commands(service, sent_before_heal);
    const std::size_t dumped = peer_commands(service);
    service.stop();

    summary.add("discovery over UDP across the link", std::to_string(ms(*found - started)) + " ms");
    summary.add("partition", std::to_string(ms(kPartition)) + " ms (lease " +
                                 std::to_string(ms(kLease)) + " ms)");
    summary.add("peer saw the service go after",
                gone ? std::to_string(ms(*gone - cut)) + " ms" : std::string("never"));
    summary.add("found each other again after the heal",
                back ? std::to_string(ms(*back - healed)) + " ms" : std::string("never"));
    summary.add("peer commands sent", lines.last_sent() + 1);
    summary.add("peer commands dumped (those sent while cut off went with the lost match)", dumped);
    summary.add("peer commands dumped after the heal", after_heal);
}

}  // namespace
