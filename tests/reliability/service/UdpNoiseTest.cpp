// Random datagrams, and datagrams that begin as RTPS messages and go on as garbage, at every UDP
// port the service listens on (discovery and user traffic) on loopback: it must keep running and
// keep serving the peers it had.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "BusPeer.hpp"
#include "Datagrams.hpp"
#include "Dump.hpp"
#include "ServiceRun.hpp"
#include "Summary.hpp"
#include "TestDomain.hpp"

namespace {

using namespace std::chrono_literals;
using reliability::ServiceRun;

const std::string kService = "Gnss_Hardware_Service";
// The seed is fixed so that each run draws the same sequence of datagrams from one standard
// library; another library may map the same generator output to other values.
constexpr std::uint32_t kSeed = 20240501;
constexpr int kDatagramsPerPort = 5000;

// Submessage kinds a receiver parses, so that garbage reaches past the header check.
constexpr std::uint8_t kSubmessageKinds[] = {0x01, 0x06, 0x07, 0x08, 0x09, 0x0c, 0x0d,
                                             0x0e, 0x0f, 0x12, 0x13, 0x15, 0x16};

// Makes the datagrams one after another from a single generator, so each depends on all the draws
// before it, and an added or removed draw changes every later datagram.
class NoiseMaker {
  public:
    explicit NoiseMaker(std::uint32_t seed) : random_(seed) {}

    // Of ten equally likely draws, one gives up to 20 random bytes (none at all is a valid
    // datagram), one gives up to 65000, and eight give RTPS-like messages. 65000 stays below the
    // 65507 bytes that UDP over IPv4 can carry, so no datagram is refused for its size.
    std::vector<std::uint8_t> next() {
        switch (pick(0, 9)) {
            case 0:
                return bytes(pick(0, 20));
            case 1:
                return bytes(pick(1, 65000));
            default:
                return rtps_like();
        }
    }

  private:
    // Both bounds can be drawn, and low must not exceed high.
    std::size_t pick(std::size_t low, std::size_t high) {
        return std::uniform_int_distribution<std::size_t>(low, high)(random_);
    }

    std::vector<std::uint8_t> bytes(std::size_t size) {
        std::vector<std::uint8_t> data(size);
        for (auto& byte : data) byte = static_cast<std::uint8_t>(pick(0, 255));
        return data;
    }

    // A valid RTPS header, then submessages of real kinds with random flags, lengths that are
    // sometimes wrong, and random bodies.
    std::vector<std::uint8_t> rtps_like() {
        std::vector<std::uint8_t> data = {'R', 'T', 'P', 'S', 2, 3, 0x01, 0x0f};
        const auto prefix = bytes(12);
        data.insert(data.end(), prefix.begin(), prefix.end());
        // The count is drawn once, before the first pass. The longest message is the 20-byte
        // header and six submessages of 4 + 300 bytes, 1844 in all.
        for (std::size_t count = pick(1, 6); count > 0; --count) {
            const std::size_t body = pick(0, 300);
            // One time in four the claimed length is drawn apart from the body, so that 10 bytes
            // may claim 40000 and point far past the end of the datagram.
            const std::size_t claimed = pick(0, 3) == 0 ? pick(0, 65535) : body;
            data.push_back(kSubmessageKinds[pick(0, sizeof kSubmessageKinds - 1)]);
            data.push_back(static_cast<std::uint8_t>(pick(0, 255)));
            // The length goes low byte first whatever the random flags say. RTPS takes the byte
            // order from the lowest flag bit, so with an even flags byte a true length of 300 (2c
            // 01) is read as 11265: more lengths are wrong than the draw above makes so.
            data.push_back(static_cast<std::uint8_t>(claimed & 0xff));
            data.push_back(static_cast<std::uint8_t>(claimed >> 8));
            const auto contents = bytes(body);
            data.insert(data.end(), contents.begin(), contents.end());
        }
        return data;
    }

    std::mt19937 random_;
};

// Returns how many datagrams the kernel took, not how many the service read: UDP may drop them
// when a receive buffer is full. One port gets its whole share before the next port's turn.
std::uint64_t send_noise(const std::set<std::uint16_t>& ports, NoiseMaker& noise) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::uint64_t sent = 0;
    for (const std::uint16_t port : ports) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < kDatagramsPerPort; ++i) {
            const auto datagram = noise.next();
            if (::sendto(fd, datagram.data(), datagram.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0) {
                ++sent;
            }
        }
    }
    ::close(fd);
    return sent;
}

TEST(UdpNoise, TheServiceKeepsRunningAndServingItsPeers) {
    test_support::TestDomain domain(0);
    reliability::Summary summary("udp-noise");
    ServiceRun service(reliability::scenario_file("udp-noise-service-output.txt"));
    ASSERT_TRUE(service.wait_until_ready(10s));
    test_support::BusPeer gnss(domain.id(), "Gnss_Service");
    gnss.subscribe("Command", "dest = 'Gnss_Service'");
    // The writer is made and matched before the noise, and a command is heard, so that a failure
    // afterwards speaks of the noise and not of a slow start.
    gnss.bus().create_pub("Command");
    ASSERT_TRUE(gnss.bus().wait_for_subscribers("Command", 1, 10s));
    ASSERT_TRUE(gnss.wait_for_messages(1, 3s)) << "no command from the service before the noise";

    const auto ports = reliability::udp_ports_of(service.pid());
    // Without this check an empty set of ports would send nothing, and the test would pass without
    // any noise.
    ASSERT_FALSE(ports.empty());
    NoiseMaker noise(kSeed);
    const std::uint64_t sent = send_noise(ports, noise);

    const std::uint8_t payload[] = {0xAB};
    gnss.bus().publish("Command", "Gnss_Service", kService, "after noise", payload, 1, "", "");
    EXPECT_TRUE(service.wait_for_output_containing("Type: after noise", 5s))
        << "the service no longer dumps what its peer sends";
    // Counted only now, so that commands which arrived during the noise do not satisfy the wait:
    // one more has to come after it.
    const std::size_t commands = gnss.messages().size();
    EXPECT_TRUE(gnss.wait_for_messages(commands + 1, 3500ms))
        << "the service no longer sends its command";
    // A wait of 0 ms only asks whether the process has ended. It has to come before stop(), which
    // ends the service in any case.
    const bool running = !service.process().wait(0ms);
    EXPECT_TRUE(running);
    const std::string output = service.output();
    service.stop();

    std::size_t fast_dds_lines = 0;
    for (std::size_t at = output.find("Fast DDS "); at != std::string::npos;
         at = output.find("Fast DDS ", at + 1)) {
        ++fast_dds_lines;
    }
    // Relayed rate-limited: lines that differ from datagram to datagram are capped at 50 a
    // window, and those that repeat cost a summary each.
    EXPECT_LE(fast_dds_lines, 2u * 50u + 1u) << "the noise floods the service's output";
    std::string port_list;
    for (const auto port : ports)
        port_list += (port_list.empty() ? "" : " ") + std::to_string(port);
    summary.add("ports", port_list);
    summary.add("datagrams sent (seed " + std::to_string(kSeed) + ")", sent);
    summary.add("service still running", running ? "yes" : "no");
    // HasFailure() covers every check of this test up to here, the cap on lines included, so "yes"
    // means that all of them held.
    summary.add("dumped a peer's message and sent its command afterwards",
                HasFailure() ? "no" : "yes");
    summary.add("Fast DDS warnings it logged meanwhile", fast_dds_lines);
}

}  // namespace
