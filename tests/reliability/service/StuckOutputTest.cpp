// Outputs that nobody reads, and a hostile message size: what they must not do to the service or
// to anyone else on the bus.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BusPeer.hpp"
#include "Process.hpp"
#include "ServiceRun.hpp"
#include "Summary.hpp"
#include "TestDomain.hpp"

namespace {

using namespace std::chrono_literals;
using reliability::ServiceRun;
using test_support::BusPeer;
using Clock = std::chrono::steady_clock;

const std::string kService = "Gnss_Hardware_Service";

std::uint64_t status_kib(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stoull(line.substr(field.size() + 1));
        }
    }
    return 0;
}

std::size_t unread_bytes(int fd) {
    int count = 0;
    return ioctl(fd, FIONREAD, &count) == 0 ? static_cast<std::size_t>(count) : 0;
}

// A program that reads the bus and dumps what it gets: the service, and korvan listen in its
// place, which must hold up the same way.
struct Reader {
    std::string name;
    bool sends_commands;
    std::vector<std::string> command;
};

void PrintTo(const Reader& reader, std::ostream* out) {
    *out << reader.name;
}

std::vector<Reader> readers() {
    return {
        {"service", true, {SERVICE_PATH}},
        {"korvan_listen", false, {KORVAN_PATH, "listen", "--as", kService}},
    };
}

// The reader with its standard output a FIFO that this test holds open but does not read, as a
// pipe into a program that has stopped reading.
class BlockedStdout : public ::testing::TestWithParam<Reader> {
  protected:
    void SetUp() override {
        fifo_ = reliability::scenario_file("blocked-stdout-" + GetParam().name + ".fifo");
        std::remove(fifo_.c_str());
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        reader_ = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader_, 0);
        std::vector<std::string> args = {"-c", "out=$1; shift; exec \"$@\" >\"$out\"", "sh", fifo_};
        args.insert(args.end(), GetParam().command.begin(), GetParam().command.end());
        program_ = std::make_unique<test_support::Process>("/bin/sh", args);
        gnss_ = std::make_unique<BusPeer>(domain_.id(), "Gnss_Service");
        gnss_->subscribe("Command", "dest = 'Gnss_Service'");
        flooder_ = std::make_unique<BusPeer>(domain_.id(), "flooder");
        flooder_->bus().create_pub("Command");
        ASSERT_TRUE(flooder_->bus().wait_for_subscribers("Command", kService, 10s));
        // Dumps of 4 KiB payloads are 16 KiB or more each; the pipe holds 64 KiB.
        for (int i = 0; i < kFirst; ++i) {
            send_numbered(i);
        }
        for (const auto deadline = Clock::now() + 20s;
             unread_bytes(reader_) < 40000 && Clock::now() < deadline;) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_GE(unread_bytes(reader_), 40000u) << "the reader's output never filled the pipe";
    }

    void TearDown() override {
        // Reading lets a reader that is still running go, and stop end it.
        if (program_) {
            program_->signal(SIGTERM);
            for (const auto deadline = Clock::now() + 5s;
                 !program_->wait(0ms) && Clock::now() < deadline;) {
                drain(100ms);
            }
            program_.reset();
        }
        if (reader_ >= 0) close(reader_);
        std::remove(fifo_.c_str());
    }

    void send_numbered(int i) {
        const std::vector<std::uint8_t> data(4096, static_cast<std::uint8_t>(i));
        flooder_->bus().publish("Command", "flooder", kService, "m" + std::to_string(i),
                                data.data(), data.size(), "", "");
    }

    // Reads what the reader wrote, for `period`.
    void drain(std::chrono::milliseconds period) {
        char buffer[65536];
        for (const auto end = Clock::now() + period; Clock::now() < end;) {
            const ssize_t n = read(reader_, buffer, sizeof buffer);
            if (n > 0) {
                drained_.append(buffer, static_cast<std::size_t>(n));
            } else {
                std::this_thread::sleep_for(10ms);
            }
        }
    }

    static constexpr int kFirst = 40;
    test_support::TestDomain domain_{0};
    std::string fifo_;
    int reader_ = -1;
    std::string drained_;
    std::unique_ptr<BusPeer> gnss_;
    std::unique_ptr<BusPeer> flooder_;
    std::unique_ptr<test_support::Process> program_;
};

TEST_P(BlockedStdout, TheReaderStaysOnTheBusAndItsDumpsComeWholeAndInOrderOnceDrained) {
    reliability::Summary summary("blocked stdout, " + GetParam().name);
    const std::size_t commands_before = gnss_->messages().size();
    // Longer than the service's 3 s lease, and long enough for two more of its commands.
    const auto blocked_since = Clock::now();

    // Other peers' traffic on the same topics does not wait for the reader.
    BusPeer a(domain_.id(), "bystander_a");
    BusPeer b(domain_.id(), "bystander_b");
    b.subscribe("Command", "dest = 'bystander_b'");
    a.bus().create_pub("Command");
    ASSERT_TRUE(a.bus().wait_for_subscribers("Command", 3, 10s));
    constexpr std::size_t kBystander = 2000;
    for (std::size_t i = 0; i < kBystander; ++i) {
        a.bus().publish("Command", "bystander_a", "bystander_b", "m", nullptr, 0, "", "");
    }
    EXPECT_TRUE(b.wait_for_messages(kBystander, 30s));

    // A peer that comes now matches the reader.
    BusPeer newcomer(domain_.id(), "newcomer");
    newcomer.bus().create_pub("Telemetry");
    EXPECT_TRUE(newcomer.bus().wait_for_subscribers("Telemetry", 1, 10s));

    // The service goes on sending its command every 3 s, and nobody loses either of them.
    if (GetParam().sends_commands) {
        EXPECT_TRUE(gnss_->wait_for_messages(commands_before + 2, 10s));
    }
    std::this_thread::sleep_for(blocked_since + 4s - Clock::now());
    for (const auto& line : gnss_->log_lines()) {
        EXPECT_EQ(line.find("lost participant " + kService), std::string::npos) << line;
    }
    EXPECT_NE(unread_bytes(reader_), 0u) << "the pipe was read after all";

    constexpr int kMore = 10;
    for (int i = kFirst; i < kFirst + kMore; ++i) {
        send_numbered(i);
    }
    for (const auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
        drain(200ms);
        if (reliability::parse_output(drained_).dumps.size() >= kFirst + kMore) break;
    }
    const auto parsed = reliability::parse_output(drained_);
    EXPECT_TRUE(parsed.broken.empty()) << parsed.broken.front();
    ASSERT_EQ(parsed.dumps.size(), static_cast<std::size_t>(kFirst + kMore));
    for (int i = 0; i < kFirst + kMore; ++i) {
        EXPECT_EQ(parsed.dumps[i].type, "m" + std::to_string(i)) << "out of order";
        EXPECT_EQ(parsed.dumps[i].data, std::vector<std::uint8_t>(4096, std::uint8_t(i)));
    }
    summary.add("bystander messages while blocked", kBystander);
    summary.add("dumps once drained, whole and in order", parsed.dumps.size());
}

TEST_P(BlockedStdout, SigtermEndsTheReaderWithinAboutASecondAndItLeavesTheBus) {
    reliability::Summary summary("SIGTERM with stdout blocked, " + GetParam().name);
    const auto start = Clock::now();
    program_->signal(SIGTERM);
    const auto status = program_->wait(5s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ASSERT_TRUE(status) << "still running 5 s after SIGTERM";
    program_.reset();
    // About a second, with room for a loaded machine.
    EXPECT_LT(took, 3s) << took.count() << " ms";
    EXPECT_TRUE(gnss_->wait_for_log(
        [](const std::string& line) { return line == "participant " + kService + " left"; }, 5s));
    summary.add("SIGTERM to exit (ms)", static_cast<std::uint64_t>(took.count()));
}

INSTANTIATE_TEST_SUITE_P(Readers, BlockedStdout, ::testing::ValuesIn(readers()),
                         [](const auto& info) { return info.param.name; });

// `korvan spy | sleep 1000`: the spy's output fills and it stops writing; nobody else notices.
TEST(StuckSpy, NeverHoldsBackAnotherPeersSend) {
    test_support::TestDomain domain;
    reliability::Summary summary("stuck spy");
    // Its standard output is a pipe that is never read here.
    test_support::Process spy(KORVAN_PATH, {"spy", "--domain", std::to_string(domain.id())});
    BusPeer receiver(domain.id(), "receiver");
    receiver.subscribe("Command", "dest = 'receiver'");
    BusPeer sender(domain.id(), "sender");
    sender.bus().create_pub("Command");
    ASSERT_TRUE(sender.bus().wait_for_subscribers("Command", 2, 10s));

    // Five times the writer's history; each spy line is about 200 characters.
    constexpr std::size_t kSent = 5000;
    const std::vector<std::uint8_t> data(64, 0xAB);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kSent; ++i) {
        sender.bus().publish("Command", "sender", "receiver", "m", data.data(), data.size(), "",
                             "");
    }
    EXPECT_TRUE(receiver.wait_for_messages(kSent, 30s));
    EXPECT_TRUE(sender.bus().wait_for_delivery("Command", 10s));
    summary.add("messages sent past the stuck spy", kSent);
    summary.add(
        "send and delivery (ms)",
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    spy.signal(SIGKILL);
    spy.wait(5s);
}

// A hostile 100 MiB message costs the service less than twice the 64 MiB limit, is said in one
// line, and its memory comes back.
TEST(HostileSize, A100MiBMessageIsDroppedWithOneLineAndBoundedMemory) {
    test_support::TestDomain domain(0);
    reliability::Summary summary("100 MiB message");
    ServiceRun service(reliability::scenario_file("hostile-size-output.txt"));
    ASSERT_TRUE(service.wait_until_ready(10s));
    BusPeer peer(domain.id(), "hostile");
    peer.bus().create_pub("Command");
    ASSERT_TRUE(peer.bus().wait_for_subscribers("Command", 1, 10s));
    ASSERT_TRUE(service.wait_for_output_containing("discovered participant hostile", 10s));
    const std::uint64_t before_kib = status_kib(service.pid(), "VmRSS");

    {
        const std::vector<std::uint8_t> huge(100u << 20, 0x5A);
        peer.bus().publish("Command", "hostile", kService, "huge", huge.data(), huge.size(), "",
                           "");
        ASSERT_TRUE(peer.bus().wait_for_delivery("Command", 60s));
    }
    peer.bus().publish("Command", "hostile", kService, "after", nullptr, 0, "", "");
    ASSERT_TRUE(service.wait_for_dumps(1, 10s));
    const std::uint64_t peak_kib = status_kib(service.pid(), "VmHWM");
    const std::uint64_t after_kib = status_kib(service.pid(), "VmRSS");
    const auto parsed = reliability::parse_output(service.output());
    service.stop();

    ASSERT_EQ(parsed.dumps.size(), 1u);
    EXPECT_EQ(parsed.dumps[0].type, "after");
    std::size_t lines = 0;
    for (const auto& line : parsed.log_lines) {
        if (line.rfind("dropped a message of ", 0) == 0) {
            ++lines;
            EXPECT_NE(line.find(" on Command from participant hostile: larger than the limit of "
                                "67108864 bytes"),
                      std::string::npos)
                << line;
        }
    }
    EXPECT_EQ(lines, 1u);
    EXPECT_LT(peak_kib - before_kib, 2u * 64u * 1024u)
        << "peak grew by " << peak_kib - before_kib << " KiB";
    EXPECT_LT(after_kib, before_kib + 16u * 1024u) << "kept " << after_kib - before_kib << " KiB";
    summary.add("resident before (KiB)", before_kib);
    summary.add("peak (KiB)", peak_kib);
    summary.add("resident after (KiB)", after_kib);
}

}  // namespace
