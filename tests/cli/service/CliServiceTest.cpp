// korvan against the service itself, on domain 0, as its README shows them together.
#include <signal.h>

#include <gtest/gtest.h>

#include "Dump.hpp"
#include "KorvanCli.hpp"
#include "TestDomain.hpp"

namespace {

using namespace std::chrono_literals;
using cli_test::run_korvan;
using cli_test::split_lines;
using cli_test::start_korvan;
using test_support::Process;
using test_support::TestDomain;

const std::vector<std::uint8_t> kCommand = {0x55, 0xAA, 0x55, 0xAA};

class WithService : public ::testing::Test {
  protected:
    TestDomain domain{0};

    std::unique_ptr<Process> start_service() {
        auto service = std::make_unique<Process>(SERVICE_PATH, std::vector<std::string>{});
        EXPECT_TRUE(service->wait_for_line_containing("subscription on Telemetry", 10s))
            << "the service did not finish its set-up";
        return service;
    }

    // The next `count` lines that begin as a dump's do.
    static std::vector<std::string> next_dump_lines(Process& process, std::size_t count) {
        std::vector<std::string> lines;
        while (lines.size() < count) {
            const auto line = process.wait_for_line(
                [](const std::string& text) {
                    return text.rfind("Command received", 0) == 0 ||
                           text.rfind("Telemetry received", 0) == 0 ||
                           text.rfind("Type: ", 0) == 0 || text.rfind("Data (", 0) == 0;
                },
                5s);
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
    const auto sent_telemetry =
        run_korvan({"send", "--to", "Gnss_Hardware_Service", "--topic", "Telemetry", "--file",
                    "/dev/null", "--wait-peers", "2"},
                   15s);
    EXPECT_EQ(sent_telemetry.status, 0);

    std::vector<std::string> expected = split_lines(
        dump::format_message("Command", "Gnss_Service", "Gnss_Hardware_Service", "command",
                             std::vector<std::uint8_t>{1, 0xA, 0xFF}.data(), 3));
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

    std::vector<std::string> lines;
    while (auto line = dumps->read_line(6s)) lines.push_back(*line);
    EXPECT_EQ(lines,
              split_lines(dump::format_message("Command", "Gnss_Hardware_Service", "Gnss_Service",
                                               "command", kCommand.data(), kCommand.size())));
    const auto json_line = json->read_line(6s);
    ASSERT_TRUE(json_line);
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
    auto watch = start_korvan({"peers", "--watch"});
    auto service = start_service();
    EXPECT_TRUE(watch->wait_for_line_containing("joined Gnss_Hardware_Service", 5s));

    const auto listed = run_korvan({"peers"}, 10s);
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(std::find(listed.lines.begin(), listed.lines.end(), "Gnss_Hardware_Service"),
              listed.lines.end());

    service->signal(SIGKILL);
    // Its lease is 3 s.
    EXPECT_TRUE(watch->wait_for_line_containing("left Gnss_Hardware_Service", 6s));
}

}  // namespace
