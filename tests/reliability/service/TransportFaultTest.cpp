// Local peers that die at any moment, and junk from the network, against the service on its
// default transport: a listener that stays up must hear every new instance of a service killed
// and restarted, a listener that comes after a peer died mid-burst must hear the service, and a
// flood of junk datagrams must cost the journal a bounded number of lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "Datagrams.hpp"
#include "Lines.hpp"
#include "Process.hpp"
#include "ServiceRun.hpp"
#include "Summary.hpp"
#include "TestDomain.hpp"

namespace {

using namespace std::chrono_literals;
using reliability::ServiceRun;
using test_support::Process;

const std::string kService = "Gnss_Hardware_Service";
const std::string kCommandDump = "Command received from Gnss_Hardware_Service to Gnss_Service";

std::unique_ptr<Process> start_listener(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"listen", "--as", "Gnss_Service"};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<Process>(KORVAN_PATH, args);
}

// Over Fast DDS 2.9.1's shared memory, the listener heard 2 of 5: each new instance reused the
// dead one's port, found it a zombie and made it anew, while the listener went on writing into the
// old one.
TEST(TransportFaults, AListenerStayingUpHearsEveryInstanceOfAServiceKilledAndRestarted) {
    test_support::TestDomain domain(0);
    reliability::Summary summary("transport-restarts-with-listener");
    auto listener = start_listener();
    constexpr int kRuns = 5;
    int heard = 0;
    for (int run = 1; run <= kRuns; ++run) {
        ServiceRun service(
            reliability::scenario_file("transport-restart-" + std::to_string(run) + ".txt"));
        ASSERT_TRUE(service.wait_until_ready(10s)) << "run " << run;
        // Its first command goes out at once and the next 3 s later; either will do.
        const bool got = listener->wait_for_line_containing(kCommandDump, 8s).has_value();
        EXPECT_TRUE(got) << "run " << run << ": the listener did not hear the new service";
        heard += got ? 1 : 0;
        service.process().signal(SIGKILL);
        service.process().wait(2s);
        // What it said before it died is not news for the next run.
        listener->lines_during(100ms);
    }
    summary.add("service SIGKILLed and restarted, one listener staying up", kRuns);
    summary.add("instances the listener heard", heard);
}

struct DeathCase {
    std::string name;
    // A shell command run beside the service, and how long it runs before it is killed (0 for
    // one that ends by itself).
    std::string command;
    std::chrono::milliseconds run_for;
};

void PrintTo(const DeathCase& c, std::ostream* out) {
    *out << c.name;
}

class PeerDeath : public ::testing::TestWithParam<DeathCase> {};

// Over shared memory, a peer that died while the service was sending to it left the service's
// port marked as failed for every later local listener.
TEST_P(PeerDeath, ANewListenerStillHearsTheService) {
    const DeathCase& c = GetParam();
    test_support::TestDomain domain(0);
    ServiceRun service(reliability::scenario_file("transport-peer-death-" + c.name + ".txt"));
    ASSERT_TRUE(service.wait_until_ready(10s));
    {
        Process peer("/bin/sh", {"-c", c.command},
                     {std::string("KORVAN=") + KORVAN_PATH, std::string("PEER=") + PEER_PATH});
        if (c.run_for > 0ms) {
            std::this_thread::sleep_for(c.run_for);
            peer.signal(SIGKILL);
        }
        EXPECT_TRUE(peer.wait(20s)) << "the dying peer did not end";
    }
    auto listener = start_listener({"--count", "2", "--timeout", "12"});
    int commands = 0;
    std::vector<std::string> said;
    while (const auto line = listener->read_line(12s)) {
        said.push_back(*line);
        commands += line->find(kCommandDump) != std::string::npos ? 1 : 0;
    }
    const auto status = listener->wait(2s);
    EXPECT_EQ(commands, 2) << "the new listener did not hear the service's commands; it said "
                           << ::testing::PrintToString(said) << " and ended with wait status "
                           << (status ? std::to_string(*status) : "none yet")
                           << "; the service wrote:\n"
                           << service.output();
    EXPECT_FALSE(service.process().wait(0ms)) << "the service ended";
}

INSTANTIATE_TEST_SUITE_P(
    Table, PeerDeath,
    ::testing::Values(
        // A burst to the service, and the sender killed in the middle of it.
        DeathCase{"SenderKilledMidBurst",
                  "exec \"$PEER\" flood 0 Gnss_Service Gnss_Hardware_Service 1000000 1", 1500ms},
        // spy dies of SIGPIPE at its second line, while the service and a sender go on.
        DeathCase{"SpyEndedBySigpipe",
                  "\"$KORVAN\" send --to Gnss_Hardware_Service --count 2000 --rate 2000 01 02 & "
                  "\"$KORVAN\" spy | head -1; wait",
                  0ms}),
    [](const auto& info) { return info.param.name; });

// The service on the shared-memory profile with a /dev/shm of 1 MiB, a tmpfs in a mount namespace
// of its own: it died of SIGBUS; now it says that shared memory is left out and serves over UDP.
TEST(TransportFaults, TheServiceOnSharedMemoryWithATinyShmFallsBackToUdp) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs on /dev/shm needs root";
    test_support::TestDomain domain(0);
    ServiceRun service(reliability::scenario_file("transport-tiny-shm-service-output.txt"),
                       {"/usr/bin/unshare", "--mount", "--propagation", "private"},
                       "mount -t tmpfs -o size=1m korvan-shm /dev/shm && "
                       "export FASTRTPS_DEFAULT_PROFILES_FILE=" SHARED_MEMORY_PROFILE " && ");
    ASSERT_TRUE(service.wait_until_ready(10s)) << service.output();
    EXPECT_TRUE(service.wait_for_output_containing(
        "shared memory left out (/dev/shm has 1024 KiB free", 1s))
        << service.output();
    auto listener = start_listener({"--count", "1", "--timeout", "10"});
    EXPECT_TRUE(listener->wait_for_line_containing(kCommandDump, 10s))
        << "a listener did not hear the service";
    EXPECT_FALSE(service.process().wait(0ms)) << "the service ended: " << service.output();
}

// Each junk datagram made Fast DDS log one warning, relayed as one line: any host that can reach
// the service's ports could fill its journal.
TEST(TransportFaults, ABurstOfJunkDatagramsCostsABoundedNumberOfLines) {
    test_support::TestDomain domain(0);
    reliability::Summary summary("transport-junk-datagrams");
    ServiceRun service(reliability::scenario_file("transport-junk-service-output.txt"));
    ASSERT_TRUE(service.wait_until_ready(10s));
    const auto ports = reliability::udp_ports_of(service.pid());
    ASSERT_FALSE(ports.empty());

    // An RTPS header whose version is not one Fast DDS speaks, then a submessage that claims more
    // than the datagram holds.
    const std::vector<std::uint8_t> junk = {'R', 'T', 'P', 'S', 9,    9,    0x01, 0x0f,
                                            1,   2,   3,   4,   5,    6,    7,    8,
                                            9,   10,  11,  12,  0x15, 0x01, 0xff, 0xff};
    constexpr int kPerPort = 20000;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    std::uint64_t sent = 0;
    for (int i = 0; i < kPerPort; ++i) {
        for (const std::uint16_t port : ports) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to) >= 0) {
                ++sent;
            }
        }
    }
    ::close(fd);
    // A stop tells the repeats not yet summarized.
    service.stop();
    const auto lines = test_support::split_lines(service.output());
    std::size_t relayed = 0, summaries = 0;
    for (const auto& line : lines) {
        if (line.rfind("Fast DDS ", 0) == 0 || line.rfind("... and ", 0) == 0) ++relayed;
        if (line.find(" ... repeated ") != std::string::npos) ++summaries;
    }
    // A line per kind of warning and its summary per 10 s window; the cap on different lines
    // allows at most 50 per window and one more that counts the rest.
    EXPECT_LE(relayed, 2u * 50u + 1u) << service.output();
    summary.add("junk datagrams sent", sent);
    summary.add("Fast DDS lines the service printed", relayed);
    summary.add("of which summaries of repeats", summaries);
}

}  // namespace
