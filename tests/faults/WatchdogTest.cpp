// The service under a service manager's eyes: a datagram socket the test listens on stands for
// systemd's notification socket. The service must say READY=1 once it is on the bus, show what it
// does in STATUS=, ping the watchdog while it is healthy, and stop pinging once its delivery thread
// is wedged (its standard output, a pipe, no longer read), though its main loop goes on. The
// service runs in a network namespace of the test's own, over UDP on its loopback.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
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

const std::string kLoopbackProfile =
    "FASTRTPS_DEFAULT_PROFILES_FILE=" PROFILES_DIR "/loopback-udp.xml";

// The socket a service manager would listen on, at a path of its own.
class NotifySocket {
  public:
    NotifySocket() : path_("/tmp/krv-notify-" + std::to_string(::getpid())) {
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        bound_ =
            fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }

    bool bound() const { return bound_; }
    const std::string& path() const { return path_; }

    // The next message, nullopt if none came in time.
    std::optional<std::string> next(std::chrono::milliseconds timeout) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, n));
    }

    // Messages until one contains `text`; nullopt if none did in time.
    std::optional<std::string> next_containing(const std::string& text,
                                               std::chrono::milliseconds timeout) {
        for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
            const auto message = next(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (message && message->find(text) != std::string::npos) return message;
        }
        return std::nullopt;
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

std::unique_ptr<Process> start_in(const Namespace& ns, std::vector<std::string> command,
                                  const std::vector<std::string>& env) {
    return ns.start(command, env);
}

TEST(Watchdog, ReadyOnTheBusPingedWhileHealthyAndNotOnceTheDeliveryThreadIsWedged) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    Namespace ns("watchdog");
    ASSERT_TRUE(ns.ready());
    NotifySocket manager;
    ASSERT_TRUE(manager.bound());
    auto service =
        start_in(ns, {SERVICE_PATH},
                 {kLoopbackProfile, "NOTIFY_SOCKET=" + manager.path(), "WATCHDOG_USEC=20000000"});

    const auto ready = manager.next_containing("READY=1", 10s);
    ASSERT_TRUE(ready) << "no READY=1";
    EXPECT_NE(ready->find("STATUS=0 peers, 0 commands sent"), std::string::npos) << *ready;
    EXPECT_TRUE(service->wait_for_line_containing("joined domain 0", 1s))
        << "READY=1 before the service said it joined";
    EXPECT_TRUE(service->wait_for_line_containing("subscription on Telemetry", 5s));
    // A command every 3 s, each followed by its ping.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(manager.next_containing("WATCHDOG=1", 10s)) << "ping " << i;
    }

    // Dumps of 4 KiB payloads are 16 KiB or more each, and the pipe the test reads the service
    // through holds 64 KiB: once it is full, the delivery thread waits in a write for good.
    auto flood = start_in(ns,
                          {KORVAN_PATH, "send", "--to", "Gnss_Hardware_Service", "--count", "20",
                           "--text", std::string(4096, 'x'), "--timeout", "20"},
                          {kLoopbackProfile});
    const auto wedged = Clock::now();
    std::optional<Clock::time_point> last_ping;
    std::optional<std::string> stuck_status;
    for (const auto deadline = wedged + 30s; Clock::now() < deadline;) {
        const auto message = manager.next(1s);
        if (!message) continue;
        if (message->find("WATCHDOG=1") != std::string::npos) last_ping = Clock::now();
        if (message->find("delivery thread stuck") != std::string::npos) stuck_status = message;
    }
    ASSERT_TRUE(stuck_status) << "no status said the delivery thread was stuck";
    EXPECT_NE(stuck_status->find("commands sent"), std::string::npos) << *stuck_status;
    // It stops pinging within the 10 s a thread may stay still, a 3 s period and a margin for a
    // busy machine; it never pings again.
    ASSERT_TRUE(last_ping);
    EXPECT_LT(*last_ping - wedged, 20s);
    EXPECT_FALSE(manager.next_containing("WATCHDOG=1", 5s)) << "pinged again while wedged";
}

}  // namespace
