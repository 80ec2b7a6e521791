// Network interfaces that change under the service: a veth link to its peer's namespace deleted and
// made again, as DHCP, a VPN or a container restart does, one that appears after the start, and
// one whose MTU is lowered below the datagrams the service fitted to it. Fast DDS 2.9 takes up
// none of them, so the service must end with one line (exit 1) within 10 s, and, started again as
// systemd does, reach its peer over the link there is now; it must not run on deaf, nor on with
// datagrams that no longer fit. Real processes in two network namespaces of the test's own, over
// UDP.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Namespace.hpp"
#include "Process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::Namespace;
using test_support::Process;

const std::string kUdpProfile = "FASTRTPS_DEFAULT_PROFILES_FILE=" PROFILES_DIR "/udp.xml";

std::unique_ptr<Process> start_in(const Namespace& ns, std::vector<std::string> command) {
    return ns.start(command, {kUdpProfile});
}

// The service's link to its peer: a veth whose far end is a port of a bridge in the peer's
// namespace, where the peer's address is. Deleting or making the link changes the service's host
// alone, as when its own interface goes or comes; the peer's interface stays.
class Link {
  public:
    Link(const Namespace& service, const Namespace& peer)
        : service_(service),
          peer_(peer),
          name_("krvs" + std::to_string(::getpid())),
          port_name_("krvp" + std::to_string(::getpid())) {}

    bool make_peer_side() const {
        return peer_.ip({"link", "add", "krvbr", "type", "bridge"}) &&
               peer_.bring_up("krvbr", "10.78.0.2/24");
    }
    bool make() const {
        return test_support::run_quietly(
                   "/usr/sbin/ip", {"link", "add", name_, "netns", service_.name(), "type", "veth",
                                    "peer", "name", port_name_, "netns", peer_.name()}) &&
               peer_.ip({"link", "set", port_name_, "master", "krvbr"}) &&
               peer_.ip({"link", "set", port_name_, "up"}) &&
               service_.bring_up(name_, "10.78.0.1/24");
    }
    // Deleting one end deletes both.
    bool remove() const { return service_.ip({"link", "del", name_}); }
    // The smallest MTU IPv6 allows, as a tunnel's is.
    bool lower_mtu() const { return service_.ip({"link", "set", name_, "mtu", "1280"}); }

  private:
    const Namespace& service_;
    const Namespace& peer_;
    std::string name_, port_name_;
};

enum class Kind { made_again, made_late, mtu_lowered };

struct Change {
    const char* name;
    Kind kind;
};

void PrintTo(const Change& change, std::ostream* os) {
    *os << change.name;
}

const Change kChanges[] = {{"DeletedAndMadeAgain", Kind::made_again},
                           {"MadeLate", Kind::made_late},
                           {"MtuLowered", Kind::mtu_lowered}};

class ChangingNetwork : public ::testing::TestWithParam<Change> {};

TEST_P(ChangingNetwork, TheServiceEndsWithOneLineAndStartedAgainReachesItsPeer) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    Namespace service_host("svc");
    Namespace peer_host("peer");
    ASSERT_TRUE(service_host.ready() && peer_host.ready());
    const Link link(service_host, peer_host);
    ASSERT_TRUE(link.make_peer_side());
    const Kind kind = GetParam().kind;
    if (kind != Kind::made_late) {
        ASSERT_TRUE(link.make());
    }

    auto peer =
        start_in(peer_host, {KORVAN_PATH, "listen", "--as", "Gnss_Service", "--topic", "Command"});
    auto service = start_in(service_host, {SERVICE_PATH});
    ASSERT_TRUE(service->wait_for_line_containing("subscription on Telemetry", 10s));
    if (kind != Kind::made_late) {
        ASSERT_TRUE(peer->wait_for_line_containing("Command received from", 10s))
            << "no command before the change";
    }
    if (kind == Kind::mtu_lowered) {
        ASSERT_TRUE(link.lower_mtu());
    } else {
        ASSERT_TRUE(kind == Kind::made_late || link.remove());
        ASSERT_TRUE(link.make());
    }
    const auto changed = Clock::now();

    const auto line = service->wait_for_line_containing("the network interfaces changed", 10s);
    EXPECT_TRUE(line) << "the service ran on";
    const auto status = service->wait(5s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_LT(Clock::now() - changed, 10s);

    // As systemd would, 2 s later; what the peer had before does not count.
    peer->lines_during(100ms);
    auto again = start_in(service_host, {SERVICE_PATH});
    EXPECT_TRUE(peer->wait_for_line_containing("Command received from", 10s))
        << "started again, the service did not reach its peer over the new link";
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangingNetwork, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
