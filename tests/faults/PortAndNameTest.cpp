// What a participant says when its start goes wrong in ways that used to go unsaid: a discovery
// port held by another socket, and a second participant of the same name. Real service processes
// in a network namespace of the test's own, over UDP on its loopback.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Namespace.hpp"
#include "Process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::Namespace;
using test_support::Process;

const std::string kLoopbackProfile =
    "FASTRTPS_DEFAULT_PROFILES_FILE=" PROFILES_DIR "/loopback-udp.xml";

std::unique_ptr<Process> start_service(const Namespace& ns) {
    return ns.start({SERVICE_PATH}, {kLoopbackProfile});
}

// A UDP socket bound in `ns` to `port` without sharing it, as a sending socket that took the port
// is; -1 if it could not be made. Made on a thread of its own, which alone enters the namespace.
int hold_port(const Namespace& ns, std::uint16_t port) {
    int held = -1;
    std::thread([&] {
        const int ns_fd = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns_fd < 0 || ::setns(ns_fd, CLONE_NEWNET) != 0) return;
        ::close(ns_fd);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            held = fd;
        } else {
            ::close(fd);
        }
    }).join();
    return held;
}

// What the process wrote until it ended, and how it ended; no status if it is still running.
struct Ending {
    std::vector<std::string> lines;
    std::optional<int> status;
};

Ending run_to_end(Process& process, std::chrono::milliseconds timeout) {
    Ending ending;
    for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
        if (const auto line = process.read_line(500ms)) {
            ending.lines.push_back(*line);
        } else if ((ending.status = process.wait(0ms))) {
            break;
        }
    }
    return ending;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

TEST(HeldDiscoveryPort, TheServiceEndsNamingThePortInsteadOfJoiningDeaf) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    Namespace ns("port");
    ASSERT_TRUE(ns.ready());
    const int held = hold_port(ns, 7400);
    ASSERT_GE(held, 0) << "could not hold the port";

    auto service = start_service(ns);
    const auto [lines, status] = run_to_end(*service, 15s);
    ::close(held);
    ASSERT_TRUE(status) << "still running:\n" << joined(lines);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << joined(lines);
    bool said = false;
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("joined domain"), std::string::npos) << line;
        said = said || line.find(
                           "cannot join domain 0 as Gnss_Hardware_Service: its discovery "
                           "port, UDP 7400, is held by another socket") == 0;
    }
    EXPECT_TRUE(said) << joined(lines);
}

TEST(DuplicateName, EachOfTwoServicesOfOneNameSaysSoOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    Namespace ns("name");
    ASSERT_TRUE(ns.ready());
    auto first = start_service(ns);
    auto second = start_service(ns);

    // Every line from the start, for long enough for discovery and for a line said twice to show;
    // the second's lines wait in its pipe meanwhile.
    auto window = 10s;
    for (Process* service : {first.get(), second.get()}) {
        std::size_t said = 0;
        std::string seen;
        service->wait_for_line(
            [&](const std::string& line) {
                seen += line + "\n";
                if (line.rfind("another participant is named Gnss_Hardware_Service", 0) == 0) {
                    ++said;
                }
                return false;
            },
            window);
        EXPECT_EQ(said, 1u) << seen;
        window = 2s;
    }
}

}  // namespace
