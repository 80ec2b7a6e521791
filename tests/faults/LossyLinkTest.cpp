// A link that loses frames one by one, as a busy Wi-Fi link does: nftables drops every Nth frame,
// of every kind, as either end of a veth between two network namespaces of the test's own receives
// them. A large message must still be acknowledged: a datagram of 64 KB is
// some 45 frames, and once one of them is lost the whole datagram is, on every repair too, so the
// sender must keep its datagrams within one frame. A peer that still sends 64 KB datagrams, such
// as a Cyclone DDS participant sized so, must still be heard. Real processes, over UDP.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
constexpr std::size_t kKiB = 1024;

// Two namespaces joined by a veth with Linux's default MTU, 1500, whose ends drop every
// `drop_every`th frame that reaches them (none for 0), discovery and acknowledgements as well as
// samples. nftables' netdev ingress sees each frame before the kernel reassembles IP fragments, so
// what it drops is one fragment. A lost discovery message is repaired only after Fast DDS's
// discovery heartbeat (1 s), so a one-shot sender's reader may learn of its writer seconds late:
// the writer must wait for it (kDiscoveryStallBound), not let it go as a deaf one.
class LossyLink {
  public:
    explicit LossyLink(int drop_every)
        : receiver_("ll-rx"),
          sender_("ll-tx"),
          receiver_if_("krvlr" + std::to_string(::getpid())),
          sender_if_("krvls" + std::to_string(::getpid())) {
        linked_ =
            receiver_.ready() && sender_.ready() &&
            test_support::run_quietly(
                "/usr/sbin/ip", {"link", "add", receiver_if_, "netns", receiver_.name(), "type",
                                 "veth", "peer", "name", sender_if_, "netns", sender_.name()}) &&
            receiver_.bring_up(receiver_if_, "10.79.0.1/24") &&
            sender_.bring_up(sender_if_, "10.79.0.2/24");
        lossy_ = drop_every == 0 || (drop_at(receiver_, receiver_if_, drop_every) &&
                                     drop_at(sender_, sender_if_, drop_every));
    }

    bool linked() const { return linked_; }
    bool lossy() const { return lossy_; }
    const Namespace& receiver() const { return receiver_; }
    const Namespace& sender() const { return sender_; }

  private:
    // A counter, not a random draw, so that every run loses the same frames of what it sees.
    static bool drop_at(const Namespace& ns, const std::string& link, int every) {
        return ns.nft_line("add table netdev krv_lossy") &&
               ns.nft_line("add chain netdev krv_lossy in { type filter hook ingress device " +
                           link + " priority 0; }") &&
               ns.nft_line("add rule netdev krv_lossy in numgen inc mod " + std::to_string(every) +
                           " 0 drop");
    }

    Namespace receiver_;
    Namespace sender_;
    std::string receiver_if_, sender_if_;
    bool linked_ = false;
    bool lossy_ = false;
};

bool have_nft() {
    return std::filesystem::exists("/usr/sbin/nft");
}

// `program args` in `ns`, its standard error joined to the standard output the test reads.
std::unique_ptr<Process> start_in(const Namespace& ns, const std::vector<std::string>& command,
                                  const std::vector<std::string>& env = {kUdpProfile}) {
    std::vector<std::string> joined = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    joined.insert(joined.end(), command.begin(), command.end());
    return ns.start(joined, env);
}

std::unique_ptr<Process> start_listener(const LossyLink& link,
                                        const std::string& profile = kUdpProfile) {
    auto listener =
        start_in(link.receiver(), {KORVAN_PATH, "listen", "--verbose", "--as", "far"}, {profile});
    return listener->wait_for_line_containing("subscription on Command", 10s) ? std::move(listener)
                                                                              : nullptr;
}

// Reads the listener's output until it dumped a message of `bytes` bytes from `source`; false
// if it did not within `timeout`, with what it wrote instead in `seen` (long lines cut short).
bool dumped(Process& listener, const std::string& source, std::size_t bytes,
            std::chrono::seconds timeout, std::string& seen) {
    const std::string from = "Command received from " + source + " to far";
    const std::string data = "Data (" + std::to_string(bytes) + " bytes):";
    bool header = false;
    for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
        const auto line = listener.read_line(1s);
        if (!line) continue;
        seen += line->substr(0, 120) + "\n";
        if (line->rfind(from, 0) == 0) {
            header = true;
        } else if (header && line->rfind(data, 0) == 0) {
            return true;
        }
    }
    return false;
}

std::string run_to_end(Process& process, std::chrono::seconds timeout, std::optional<int>& status) {
    std::string output;
    for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
        if (const auto line = process.read_line(500ms)) {
            output += line->substr(0, 200) + "\n";
        } else if ((status = process.wait(0ms))) {
            break;
        }
    }
    return output;
}

struct LossCase {
    const char* name;
    int drop_every;  // 0: nothing dropped
    std::size_t bytes;
};

void PrintTo(const LossCase& c, std::ostream* os) {
    *os << c.name;
}

// 5 % and 20 % of the frames each way; 64 KiB is one datagram of Fast DDS's own size, 1 MiB
// seventeen of them, and 1 byte a sample whose only hazard is discovery's.
const LossCase kLosses[] = {
    {"Clean64KiB", 0, 64 * kKiB},         {"Clean1MiB", 0, 1024 * kKiB},
    {"FivePercent64KiB", 20, 64 * kKiB},  {"FivePercent1MiB", 20, 1024 * kKiB},
    {"TwentyPercent64KiB", 5, 64 * kKiB}, {"TwentyPercent1MiB", 5, 1024 * kKiB},
    {"TwentyPercent1Byte", 5, 1},
};

class LossyLinkTest : public ::testing::TestWithParam<LossCase> {};

TEST_P(LossyLinkTest, AMessageOfAnySizeIsAcknowledgedAndDumpedWhole) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (!have_nft()) GTEST_SKIP() << "nft (nftables) is not installed, so no frame can be dropped";
    const LossCase& c = GetParam();
    LossyLink link(c.drop_every);
    ASSERT_TRUE(link.linked()) << "could not make the namespaces and their veth";
    if (!link.lossy()) GTEST_SKIP() << "nftables here has no netdev ingress hook to drop frames";
    auto listener = start_listener(link);
    ASSERT_TRUE(listener) << "korvan listen did not subscribe";

    const std::string payload = ::testing::TempDir() + "lossy-" + std::to_string(::getpid());
    std::ofstream(payload, std::ios::binary) << std::string(c.bytes, '\x5a');
    // Measured: acknowledged within 3 s at 20 %, discovery over the lossy link included; the
    // bound here is for a busy machine.
    const auto start = Clock::now();
    auto send = start_in(
        link.sender(), {KORVAN_PATH, "send", "--to", "far", "--timeout", "60", "--file", payload});
    std::optional<int> status;
    const std::string said = run_to_end(*send, 90s, status);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::remove(payload.c_str());

    ASSERT_TRUE(status) << "korvan send still running after 90 s:\n" << said;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "after " << took.count() << " ms:\n"
        << said;
    std::string seen;
    EXPECT_TRUE(dumped(*listener, "korvan-cli", c.bytes, 30s, seen)) << "the listener wrote:\n"
                                                                     << seen;
}

INSTANTIATE_TEST_SUITE_P(Losses, LossyLinkTest, ::testing::ValuesIn(kLosses),
                         [](const auto& info) { return std::string(info.param.name); });

#ifdef CYCLONE_PEER_PATH
struct ListenerCase {
    const char* name;
    std::string profile;
};

void PrintTo(const ListenerCase& c, std::ostream* os) {
    *os << c.name;
}

const ListenerCase kListeners[] = {
    {"DatagramsFitToTheLink", kUdpProfile},
    {"DatagramsTheProfileChose",
     "FASTRTPS_DEFAULT_PROFILES_FILE=" PROFILES_DIR "/udp-small-datagrams.xml"},
};

class LargerDatagrams : public ::testing::TestWithParam<ListenerCase> {};

// Cyclone DDS told to send datagrams of up to 65,000 bytes and fragments of 60,000: what Korvan's
// sockets read must not have shrunk with what it sends.
TEST_P(LargerDatagrams, APeersLargerDatagramsStillArrive) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    LossyLink link(0);
    ASSERT_TRUE(link.linked()) << "could not make the namespaces and their veth";
    auto listener = start_listener(link, GetParam().profile);
    ASSERT_TRUE(listener) << "korvan listen did not subscribe";

    const std::string large_datagrams =
        "CYCLONEDDS_URI=<General><MaxMessageSize>65000B</MaxMessageSize>"
        "<FragmentSize>60000B</FragmentSize></General>";
    auto send = start_in(link.sender(),
                         {CYCLONE_PEER_PATH, "send", "--from", "cyclone", "--to", "far", "--size",
                          std::to_string(64 * kKiB), "--timeout", "30"},
                         {large_datagrams});
    std::optional<int> status;
    const std::string said = run_to_end(*send, 60s, status);
    ASSERT_TRUE(status) << "cyclone-peer send still running after 60 s:\n" << said;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << said;
    std::string seen;
    EXPECT_TRUE(dumped(*listener, "cyclone", 64 * kKiB, 30s, seen)) << "the listener wrote:\n"
                                                                    << seen;
}

INSTANTIATE_TEST_SUITE_P(Listeners, LargerDatagrams, ::testing::ValuesIn(kListeners),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
