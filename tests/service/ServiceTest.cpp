// The built service as a real process on domain 0, watched by real peers.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "BusPeer.hpp"
#include "Dump.hpp"
#include "Lines.hpp"
#include "Period.hpp"
#include "Process.hpp"
#include "TestDomain.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::BusPeer;
using test_support::Process;
using test_support::split_lines;
using test_support::TestDomain;

// The payload expected in each command the service sends; the tests also send it back to the
// service as an ordinary message.
const std::vector<std::uint8_t> kCommand = {0x55, 0xAA, 0x55, 0xAA};

// Tells by its start whether a line belongs to a dump. Searching backwards from position 0 with
// rfind can match only at the start of the line, so "Type: sentinel" counts and a log line that
// merely mentions "Type: " further on does not.
bool is_dump_line(const std::string& line) {
    for (const char* start :
         {"Command received from ", "Telemetry received from ", "Type: ", "Data ("}) {
        if (line.rfind(start, 0) == 0) return true;
    }
    return false;
}

// Drops the log lines from between the dumps and keeps the order, so that the caller can walk the
// result in steps of three.
std::vector<std::string> dump_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> dumps;
    for (const auto& line : lines) {
        if (is_dump_line(line)) dumps.push_back(line);
    }
    return dumps;
}

// The service's output up to and with the last line of the `count`th dump of type "sentinel".
std::vector<std::string> lines_until_sentinels(Process& service, std::size_t count,
                                               std::chrono::milliseconds timeout) {
    std::vector<std::string> lines;
    // One deadline for the whole call: each read gets only the time still left, so a steady flow
    // of other lines cannot stretch the wait.
    const auto until = Clock::now() + timeout;
    std::size_t seen = 0;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        // Past the deadline the difference is negative; the clamp turns it into a read with no
        // waiting time.
        auto line = service.read_line(std::max(left, 0ms));
        if (!line) {
            // ADD_FAILURE marks the test failed without leaving the function, which an ASSERT
            // could not do here because a value is returned. The caller still gets the lines read
            // so far.
            ADD_FAILURE() << "only " << seen << " of " << count << " sentinels dumped";
            break;
        }
        lines.push_back(*line);
        // A dump's data line follows its type line, so the loop ends one line after the last
        // awaited type line. With a count of 2, the second "Type: sentinel" raises seen to 2, and
        // the line after it is stored and ends the loop.
        if (*line == "Type: sentinel") {
            ++seen;
        } else if (seen == count && lines.size() >= 2 &&
                   lines[lines.size() - 2] == "Type: sentinel") {
            break;
        }
    }
    return lines;
}

// Shared by the tests below: the domain their peers join, and a way to start the service that
// returns once its set-up is logged.
class Service : public ::testing::Test {
  protected:
    TestDomain domain{0};

    std::unique_ptr<Process> start_service(const std::vector<std::string>& args = {}) {
        // Taken before the process exists, so times measured from it include the service's whole
        // start-up.
        started = Clock::now();
        auto service = std::make_unique<Process>(SERVICE_PATH, args);
        // This is the last of the five set-up lines that LogsItsSetUpInOrder expects, so once it
        // is read both publishers and both subscriptions have been reported.
        const auto ready = service->wait_for_line_containing("subscription on Telemetry", 10s);
        EXPECT_TRUE(ready) << "the service did not finish its set-up";
        return service;
    }

    Clock::time_point started;
};

TEST_F(Service, LogsItsSetUpInOrder) {
    Process service(SERVICE_PATH, {});
    // Fast DDS's own warnings may come between, such as its notes on ports that a killed
    // process left behind.
    std::vector<std::string> lines;
    // Counts only the lines that are kept, so skipped warnings do not use up the five. Each read
    // has its own 10 s.
    while (lines.size() < 5) {
        auto line = service.read_line(10s);
        // Ends the test before an empty result would be dereferenced below.
        ASSERT_TRUE(line);
        if (line->rfind("Fast DDS ", 0) != 0) lines.push_back(*line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "joined domain 0 as Gnss_Hardware_Service",
                         "publisher ready on Command",
                         "publisher ready on Telemetry",
                         "subscription on Command with filter dest = 'Gnss_Hardware_Service'",
                         "subscription on Telemetry with filter dest = 'Gnss_Hardware_Service'",
                     }));
}

TEST_F(Service, SendsItsCommandAtOnceAndEvery3Seconds) {
    // The subscriber is created before the service starts, so that it is already on the bus when
    // the first command goes out.
    BusPeer gnss(domain.id(), "Gnss_Service");
    gnss.subscribe("Command", "dest = 'Gnss_Service'");
    auto service = start_service();

    // Five commands; the first is left out of the mean, since it may wait at the subscriber for
    // the match and arrive late.
    ASSERT_TRUE(gnss.wait_for_messages(5, 25s));
    const auto got = gnss.messages();
    const auto first_after = got[0].at - started;
    // The limit lies below the 3 s period: a service that waited one period before its first send
    // would arrive after 3000 ms at the earliest and fail here.
    EXPECT_LT(first_after, 2500ms)
        << "first command "
        << std::chrono::duration_cast<std::chrono::milliseconds>(first_after).count()
        << " ms after start, not at once";
    std::vector<Clock::time_point> arrivals;
    for (const auto& message : got) {
        EXPECT_EQ(message.topic, "Command");
        EXPECT_EQ(message.source, "Gnss_Hardware_Service");
        EXPECT_EQ(message.dest, "Gnss_Service");
        EXPECT_EQ(message.type, "command");
        EXPECT_EQ(message.extra1, "");
        EXPECT_EQ(message.extra2, "");
        EXPECT_EQ(message.data, kCommand);
        arrivals.push_back(message.at);
    }
    // With exactly five arrivals the mean is the time from the second to the fifth, divided by
    // three.
    const auto mean = test_support::expect_three_second_period(arrivals);
    std::printf("first command %lld ms after start, then one every %lld ms on average\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(first_after).count()),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(mean).count()));
}

TEST_F(Service, DumpsExactlyWhatIsAddressedToIt) {
    auto service = start_service();
    BusPeer peer(domain.id(), "Gnss_Service");
    peer.bus().create_pub("Command");
    peer.bus().create_pub("Telemetry");
    // Publishing waits until the service's reader is matched on both topics, since a message sent
    // before the match might not reach it.
    ASSERT_TRUE(peer.bus().wait_for_subscribers("Command", 1, 10s));
    ASSERT_TRUE(peer.bus().wait_for_subscribers("Telemetry", 1, 10s));

    struct Send {
        const char* topic;
        const char* dest;
        const char* type;
        std::vector<std::uint8_t> data;
    };
    // Three entries carry the service's exact name. The others differ by a wholly different name,
    // an added suffix or the case of the letters, and have one-byte payloads of their own, so a
    // wrongly dumped one can be told from the output. The last entry has a line break in its type
    // and no data.
    const Send sends[] = {
        {"Command", "Gnss_Hardware_Service", "command", kCommand},
        {"Command", "Gnss_Service", "command", {1}},
        {"Telemetry", "Gnss_Hardware_Service", "telemetry", {0x00, 0x0F, 0x10}},
        {"Telemetry", "Gnss_Hardware_Service_2", "telemetry", {2}},
        {"Command", "gnss_hardware_service", "command", {3}},
        {"Command", "Gnss_Hardware_Service", "x\ny", {}},
    };
    for (const auto& s : sends) {
        peer.bus().publish(s.topic, "Gnss_Service", s.dest, s.type, s.data.data(), s.data.size(),
                           "extra", "extra");
    }
    // Behind everything else on each topic, so that once both are dumped nothing sent before
    // them can still come.
    for (const char* topic : {"Command", "Telemetry"}) {
        peer.bus().publish(topic, "Gnss_Service", "Gnss_Hardware_Service", "sentinel", nullptr, 0,
                           "", "");
    }

    // DDS keeps each writer's order, not an order across topics, so each topic's dumps are
    // compared on their own.
    std::map<std::string, std::vector<std::string>> expected;
    for (const auto& s : sends) {
        // The same exact comparison as the service's filter, done here in plain code, picks the
        // messages whose dumps are expected.
        if (std::string(s.dest) == "Gnss_Hardware_Service") {
            for (auto& line : split_lines(dump::format_message(
                     s.topic, "Gnss_Service", s.dest, s.type, s.data.data(), s.data.size()))) {
                expected[s.topic].push_back(line);
            }
        }
    }
    std::map<std::string, std::vector<std::string>> dumped;
    // Two sentinels are awaited because one was sent on each topic.
    const auto dumps = dump_lines(lines_until_sentinels(*service, 2, 15s));
    // A dump is three lines: header, type and data. A remainder would mean a partial dump, and the
    // loop below would then read past the end.
    ASSERT_EQ(dumps.size() % 3, 0u);
    for (std::size_t i = 0; i < dumps.size(); i += 3) {
        // The header starts with the topic, so "Command received from ..." gives "Command".
        const std::string topic = dumps[i].substr(0, dumps[i].find(' '));
        // Sentinels mark the end of the output and are not in the expected dumps.
        if (dumps[i + 1] == "Type: sentinel") continue;
        dumped[topic].insert(dumped[topic].end(), dumps.begin() + i, dumps.begin() + i + 3);
    }
    // Comparing the whole maps catches a missing, an extra and a reordered dump alike.
    EXPECT_EQ(dumped, expected);
    EXPECT_EQ(expected["Command"][4], "Type: x\\x0Ay");
}

TEST_F(Service, IgnoresItsArguments) {
    BusPeer gnss(domain.id(), "Gnss_Service");
    gnss.subscribe("Command", "dest = 'Gnss_Service'");
    // If the service obeyed these, it would be on domain 7, where this peer hears nothing, or
    // would send under another name.
    auto service = start_service({"--domain", "7", "Other_Name", "-h"});

    ASSERT_TRUE(gnss.wait_for_messages(1, 5s));
    EXPECT_EQ(gnss.messages()[0].source, "Gnss_Hardware_Service");
    EXPECT_EQ(gnss.messages()[0].data, kCommand);
}

TEST_F(Service, PeersSeeAKilledServiceGoWithinItsLease) {
    // Before the watcher, so that they outlive the delivery thread that sets them.
    std::mutex mutex;
    std::optional<Clock::time_point> gone;
    bool seen = false;
    BusPeer watcher(domain.id(), "watcher");
    watcher.bus().watch_peers([&](const std::string& name, bool present) {
        std::lock_guard<std::mutex> lock(mutex);
        if (name != "Gnss_Hardware_Service") return;
        if (present)
            seen = true;
        else
            gone = Clock::now();
    });
    auto service = start_service();
    // The service must have been discovered before it is killed, or there would be no loss to
    // report.
    ASSERT_TRUE(watcher.wait_for_log(
        [](const std::string& line) {
            return line == "discovered participant Gnss_Hardware_Service";
        },
        5s));

    const auto killed = Clock::now();
    // SIGKILL cannot be caught, so the service has no chance to announce that it leaves, and the
    // watcher must find out by itself.
    service->signal(SIGKILL);
    ASSERT_TRUE(watcher.wait_for_log(
        [](const std::string& line) {
            return line.rfind("lost participant Gnss_Hardware_Service", 0) == 0;
        },
        6s));
    // The log line and the peer handler are separate callbacks, so the line may be seen before
    // gone is set; this gives the handler up to one second more.
    for (auto until = Clock::now() + 1s; Clock::now() < until;) {
        std::lock_guard<std::mutex> lock(mutex);
        if (gone) break;
    }
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_TRUE(seen);
    ASSERT_TRUE(gone);
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(*gone - killed);
    EXPECT_LT(after, 4000ms);
    std::printf("killed service seen gone after %lld ms\n", static_cast<long long>(after.count()));
    // A killed participant leaves its shared-memory files behind; Fast DDS's tool removes those
    // of dead processes.
    Process clean("/usr/bin/fastdds", {"shm", "clean"});
    EXPECT_TRUE(clean.wait(10s));
}

// Every line of the file, as far as it is written now.
std::vector<std::string> file_lines(const std::string& path) {
    // A file that does not exist yet reads as empty text and gives no lines. A last line still
    // being written has no newline and is left out, so half a line is not taken for a whole one.
    std::ifstream file(path);
    return split_lines(std::string(std::istreambuf_iterator<char>(file), {}));
}

// Reads the file afresh every 50 ms until one line equals the wanted text in full or the time is
// up.
bool file_has_line(const std::string& path, const std::string& wanted,
                   std::chrono::milliseconds timeout) {
    for (const auto until = Clock::now() + timeout; Clock::now() < until;) {
        const auto lines = file_lines(path);
        if (std::find(lines.begin(), lines.end(), wanted) != lines.end()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Into a regular file the dumps are written on Fast DDS's receiving threads, the log lines on the
// delivery thread: a sender's dump still comes after the line that says it was discovered and
// before the one that says it left, and every dump stays whole.
TEST_F(Service, IntoAFileDumpsKeepTheirPlaceAmongTheLogLines) {
    // A writable array, because mkdtemp puts the folder's real name in place of the Xs.
    char pattern[] = "/tmp/korvan-service-output-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    const std::string output = folder + "/stdout";
    {
        // Bash takes the arguments after the script as $0 and $1, here the service's path and the
        // output file. With exec the service replaces bash in the same process, so the SIGTERM
        // below reaches the service itself.
        Process service("/bin/bash", {"-c", "exec \"$0\" >\"$1\"", SERVICE_PATH, output});
        ASSERT_TRUE(file_has_line(
            output, "subscription on Telemetry with filter dest = 'Gnss_Hardware_Service'", 10s));
        const std::vector<std::string> senders = {"Sender_1", "Sender_2", "Sender_3"};
        for (const auto& name : senders) {
            BusPeer peer(domain.id(), name);
            peer.bus().create_pub("Command");
            ASSERT_TRUE(peer.bus().wait_for_subscribers("Command", 1, 10s));
            for (std::uint8_t i = 0; i < 20; ++i) {
                peer.bus().publish("Command", name, "Gnss_Hardware_Service", "command", &i, 1, "",
                                   "");
            }
            // The peer is destroyed at the end of this pass, so its messages must be acknowledged
            // first, or it could leave before all 20 have arrived.
            ASSERT_EQ(peer.bus().wait_for_delivery("Command", "Gnss_Hardware_Service", 10s),
                      korvan::Acknowledgement::acknowledged);
        }
        EXPECT_TRUE(file_has_line(output, "participant Sender_3 left", 10s));
        service.signal(SIGTERM);
        EXPECT_TRUE(service.wait(5s));
    }
    // Read after the service has ended, so the file no longer grows.
    const auto lines = file_lines(output);
    std::system(("rm -rf " + folder).c_str());
    // Gives the index of the first equal line, or lines.size() if there is none. A missing
    // discovery line thus lies behind every dump and fails the EXPECT_LT below.
    const auto at = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    for (const std::string name : {"Sender_1", "Sender_2", "Sender_3"}) {
        const auto discovered = at("discovered participant " + name);
        const auto left = at("participant " + name + " left");
        std::size_t dumps = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i] != "Command received from " + name + " to Gnss_Hardware_Service") continue;
            ++dumps;
            EXPECT_LT(discovered, static_cast<std::ptrdiff_t>(i))
                << name << "'s dump at line " << i;
            EXPECT_GT(left, static_cast<std::ptrdiff_t>(i)) << name << "'s dump at line " << i;
            // Keeps the two lines read next within the vector when a header stands at the very
            // end.
            ASSERT_LT(i + 2, lines.size());
            EXPECT_EQ(lines[i + 1], "Type: command") << "a dump cut at line " << i;
            EXPECT_EQ(lines[i + 2].rfind("Data (1 bytes)", 0), 0u)
                << "a dump cut at line " << i << ": " << lines[i + 2];
        }
        EXPECT_EQ(dumps, 20u) << name;
    }
}

}  // namespace
