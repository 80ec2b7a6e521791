// korvan against the service itself, on domain 0, as docs/cli.md shows them together.
#include <signal.h>

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>

#include "BusPeer.hpp"
#include "Dump.hpp"
#include "KorvanCli.hpp"
#include "TestDomain.hpp"

namespace {

using namespace std::chrono_literals;
using cli_test::run_korvan;
using cli_test::split_lines;
using cli_test::start_korvan;
using test_support::BusPeer;
using test_support::Process;
using test_support::TestDomain;

// The payload these tests expect in each command the service sends by itself, so it appears below
// as the dump's bytes, as spy's "55, AA, 55, AA" and as the JSON "55AA55AA".
const std::vector<std::uint8_t> kCommand = {0x55, 0xAA, 0x55, 0xAA};

// Holds domain 0 for the whole of each test. The processes are locals of the test bodies, so they
// are gone before the fixture gives the domain up.
class WithService : public ::testing::Test {
  protected:
    TestDomain domain{0};

    // Returns once the service has logged its Telemetry subscription. A service that never gets
    // there is recorded as a failure but still returned, since gtest's ASSERT macros cannot be
    // used in a function that returns a value.
    std::unique_ptr<Process> start_service() {
        auto service = std::make_unique<Process>(SERVICE_PATH, std::vector<std::string>{});
        EXPECT_TRUE(service->wait_for_line_containing("subscription on Telemetry", 10s))
            << "the service did not finish its set-up";
        return service;
    }

    // The next `count` lines that begin as a dump's do.
    static std::vector<std::string> next_dump_lines(Process& process, std::size_t count) {
        // Other log lines in between are skipped. The 5 s limit applies to each line, not to the
        // whole, so six lines may take up to 30 s.
        std::vector<std::string> lines;
        while (lines.size() < count) {
            const auto line = process.wait_for_line(
                [](const std::string& text) {
                    // rfind with position 0 can match only at the start of the line, so a prefix
                    // that turns up later in a line does not count.
                    return text.rfind("Command received", 0) == 0 ||
                           text.rfind("Telemetry received", 0) == 0 ||
                           text.rfind("Type: ", 0) == 0 || text.rfind("Data (", 0) == 0;
                },
                5s);
            // A timeout gives back a shorter list rather than failing here; the callers'
            // comparisons then show what is missing.
            if (!line) break;
            lines.push_back(*line);
        }
        return lines;
    }
};

TEST_F(WithService, SendIsDumpedByTheServiceAndSpySeesBothWays) {
    auto service = start_service();
    auto spy = start_korvan({"spy"});
    // spy subscribes too, and a send counts every subscriber: without waiting for both, it
    // could go out before the service's subscription has matched.
    const auto sent = run_korvan({"send", "--to", "Gnss_Hardware_Service", "--from", "Gnss_Service",
                                  "--wait-peers", "2", "1", "A", "FF"},
                                 15s);
    EXPECT_EQ(sent.status, 0);
    // /dev/null gives an empty payload. Without --from or a type, the message is expected to carry
    // the source korvan-cli and the type telemetry.
    const auto sent_telemetry =
        run_korvan({"send", "--to", "Gnss_Hardware_Service", "--topic", "Telemetry", "--file",
                    "/dev/null", "--wait-peers", "2"},
                   15s);
    EXPECT_EQ(sent_telemetry.status, 0);

    std::vector<std::string> expected = split_lines(
        dump::format_message("Command", "Gnss_Service", "Gnss_Hardware_Service", "command",
                             std::vector<std::uint8_t>{1, 0xA, 0xFF}.data(), 3));
    // The second send starts only after the first has ended, so the Command dump is expected
    // before the Telemetry one although they are on different topics.
    for (const auto& line : split_lines(dump::format_message(
             "Telemetry", "korvan-cli", "Gnss_Hardware_Service", "telemetry", nullptr, 0))) {
        expected.push_back(line);
    }
    EXPECT_EQ(next_dump_lines(*service, 6), expected);

    // spy's own set-up ran while the first send waited, so it has seen that and the rest.
    EXPECT_TRUE(spy->wait_for_line_containing(
        "Command Gnss_Service -> Gnss_Hardware_Service (command) 3 bytes: 1, A, FF", 5s));
    EXPECT_TRUE(spy->wait_for_line_containing(
        "Command Gnss_Hardware_Service -> Gnss_Service (command) 4 bytes: 55, AA, 55, AA", 5s));
}

TEST_F(WithService, ListenAsGnssServiceShowsTheServicesCommand) {
    auto dumps = start_korvan({"listen", "--as", "Gnss_Service", "--count", "1"});
    auto json = start_korvan({"listen", "--as", "Gnss_Service", "--count", "1", "--json"});
    // Both have joined before the service's first command, or get the one 3 s later.
    auto service = start_service();

    // With --count 1 the listener ends by itself, so this reads to the end of its output, and the
    // comparison also proves that it printed nothing besides the dump.
    std::vector<std::string> lines;
    while (auto line = dumps->read_line(6s)) lines.push_back(*line);
    EXPECT_EQ(lines,
              split_lines(dump::format_message("Command", "Gnss_Hardware_Service", "Gnss_Service",
                                               "command", kCommand.data(), kCommand.size())));
    const auto json_line = json->read_line(6s);
    ASSERT_TRUE(json_line);
    // Compared only up to the opening quote of "received", whose value differs from run to run.
    EXPECT_EQ(json_line->rfind("{\"topic\":\"Command\",\"source\":\"Gnss_Hardware_Service\","
                               "\"dest\":\"Gnss_Service\",\"type\":\"command\",\"extra1\":\"\","
                               "\"extra2\":\"\",\"size\":4,\"payload\":\"55AA55AA\","
                               "\"received\":\"",
                               0),
              0u)
        << *json_line;
    for (auto* listener : {dumps.get(), json.get()}) {
        const auto status = listener->wait(2s);
        ASSERT_TRUE(status);
        EXPECT_EQ(cli_test::shell_status(*status), 0);
    }
}

TEST_F(WithService, PeersSeeTheServiceComeAndGoWhenKilled) {
    // Watching starts before the service does, so that its arrival is seen as a "joined" event.
    auto watch = start_korvan({"peers", "--watch"});
    auto service = start_service();
    EXPECT_TRUE(watch->wait_for_line_containing("joined Gnss_Hardware_Service", 5s));

    const auto listed = run_korvan({"peers"}, 10s);
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(std::find_if(listed.lines.begin(), listed.lines.end(),
                           [](const std::string& line) {
                               // The space after the name makes this match the whole name, not a
                               // longer one that begins the same way.
                               return line.rfind("Gnss_Hardware_Service ", 0) == 0;
                           }),
              listed.lines.end());

    // SIGKILL cannot be caught, so the service has no chance to announce its leaving, and the
    // watcher can learn of it only when the lease runs out.
    service->signal(SIGKILL);
    // Its lease is 3 s.
    EXPECT_TRUE(watch->wait_for_line_containing("left Gnss_Hardware_Service", 6s));
}

// A service's dumps, three lines each, by topic: only each topic keeps its order.
std::map<std::string, std::vector<std::string>> dumps_by_topic(
    const std::vector<std::string>& lines) {
    std::map<std::string, std::vector<std::string>> dumps;
    // Adding to i, rather than subtracting from the unsigned size, keeps lists of fewer than two
    // lines from wrapping round. An incomplete group at the end is dropped: 7 lines give the
    // groups at 0 and 3.
    for (std::size_t i = 0; i + 2 < lines.size(); i += 3) {
        const std::string topic = lines[i].substr(0, lines[i].find(' '));
        dumps[topic].push_back(lines[i] + "\n" + lines[i + 1] + "\n" + lines[i + 2] + "\n");
    }
    return dumps;
}

// "" when both have the same dumps in each topic's order; else the first that differs, cut
// short, as a 70,000-byte dump would drown the report.
std::string first_difference(const std::vector<std::string>& got,
                             const std::vector<std::string>& wanted) {
    const auto got_dumps = dumps_by_topic(got), wanted_dumps = dumps_by_topic(wanted);
    for (const char* topic : {"Command", "Telemetry"}) {
        // The conditional yields a temporary vector either way, and binding it to a const
        // reference keeps it alive for the rest of the loop body.
        const auto& a = got_dumps.count(topic) ? got_dumps.at(topic) : std::vector<std::string>{};
        const auto& b =
            wanted_dumps.count(topic) ? wanted_dumps.at(topic) : std::vector<std::string>{};
        // Running to the longer list makes a missing or an extra dump show up as "(none)" on one
        // side.
        for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
            const std::string x = i < a.size() ? a[i] : "(none)";
            const std::string y = i < b.size() ? b[i] : "(none)";
            // The full texts are compared and only the report is cut, so a difference past the
            // first 300 characters is still found.
            if (x != y) {
                return std::string(topic) + " dump " + std::to_string(i) + ": got\n" +
                       x.substr(0, 300) + "\nwanted\n" + y.substr(0, 300);
            }
        }
    }
    return "";
}

TEST_F(WithService, ReplayOfARecordedCaptureIsDumpedByteForByteAsTheOriginalWas) {
    const std::string path =
        ::testing::TempDir() + "korvan-capture-" + std::to_string(::getpid()) + ".jsonl";
    struct Sent {
        std::string topic, source, type;
        std::vector<std::uint8_t> data;
    };
    std::vector<std::uint8_t> every_byte(256), fragmented(70000);
    for (int i = 0; i < 256; ++i) every_byte[i] = static_cast<std::uint8_t>(i);
    // A fixed seed gives the same 70,000 bytes in each run.
    std::mt19937 random(7);
    for (auto& byte : fragmented) byte = static_cast<std::uint8_t>(random());
    // Three messages per topic, with payloads of 4 + 256 + 0 + 70000 + 1 + 2 = 70263 bytes, the
    // totals checked in replay's summary below. The third has line breaks in its source and type:
    // printed raw, they would start lines that next_dump_lines takes for parts of a dump.
    const std::vector<Sent> sent = {
        {"Command", "Gnss_Service", "command", kCommand},
        {"Telemetry", "Gnss_Service", "telemetry", every_byte},
        {"Command", "forged\nCommand received from x to y", "Type: x\r\x1b[2J\\", {}},
        {"Telemetry", "Gnss_Service", "", fragmented},
        {"Command", "\xC3\xA9\x7F", "command", {0x00}},
        {"Telemetry", "Gnss_Service", "telemetry", {0xFF, 0x00}},
    };
    std::vector<std::string> expected;
    for (const Sent& s : sent) {
        for (auto& line :
             split_lines(dump::format_message(s.topic, s.source, "Gnss_Hardware_Service", s.type,
                                              s.data.data(), s.data.size()))) {
            expected.push_back(line);
        }
    }

    std::vector<std::string> original;
    auto service = start_service();
    // The recorder stops by itself after six kept messages, so its exit also shows that it has
    // them all.
    auto record = start_korvan(
        {"record", path, "--to", "Gnss_Hardware_Service", "--count", std::to_string(sent.size())});
    {
        BusPeer peer(0, "Gnss_Service");
        for (const char* topic : {"Command", "Telemetry"}) {
            peer.bus().create_pub(topic);
            // The service and the recorder.
            ASSERT_TRUE(peer.bus().wait_for_subscribers(topic, 2, 10s)) << topic;
        }
        // And one addressed elsewhere, which neither keeps.
        peer.bus().publish("Command", "Gnss_Service", "Gnss_Service", "command", kCommand.data(),
                           kCommand.size(), "", "");
        for (const Sent& s : sent) {
            peer.bus().publish(s.topic, s.source, "Gnss_Hardware_Service", s.type, s.data.data(),
                               s.data.size(), "x", "");
        }
        // Read while the peer is still there: a 70,000-byte dump is more than a pipe holds, so
        // the service takes no more until its output is read.
        original = next_dump_lines(*service, expected.size());
        const auto recorded = record->wait(10s);
        ASSERT_TRUE(recorded);
        EXPECT_EQ(cli_test::shell_status(*recorded), 0);
    }
    // The first run is checked against the formatter before it serves as the reference for the
    // replay.
    EXPECT_EQ(first_difference(original, expected), "");
    // The first service must be gone before the second starts, or both would be on the domain
    // during the replay.
    service->signal(SIGTERM);
    ASSERT_TRUE(service->wait(5s));

    auto second = start_service();
    cli_test::Finished replay;
    // run_korvan blocks until the replay ends, while the service's output has to be read meanwhile
    // or its full pipe would hold it up; hence the thread.
    std::thread replaying([&] { replay = run_korvan({"replay", path}, 30s); });
    const auto replayed = next_dump_lines(*second, expected.size());
    // The join must come before replay is read, as the thread writes it, and before any ASSERT,
    // which could return while the thread is still joinable and so end the program.
    replaying.join();
    EXPECT_EQ(replay.status, 0);
    ASSERT_EQ(replay.lines.size(), 1u) << ::testing::PrintToString(replay.lines);
    // The summary is checked in two parts, before and after the elapsed time, which varies.
    EXPECT_EQ(replay.lines[0].rfind("replayed 6 messages (70263 payload bytes) in ", 0), 0u)
        << replay.lines[0];
    EXPECT_EQ(replay.lines[0].substr(replay.lines[0].find(':')), ": 3 on Command, 3 on Telemetry");
    EXPECT_EQ(first_difference(replayed, original), "");
    std::remove(path.c_str());
}

}  // namespace
