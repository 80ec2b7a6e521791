// Payloads of the sizes where transports and dumps change their ways (none, one byte, each side of
// Fast DDS's 64 KiB fragment, megabytes) and of every byte value, sent to the real service.
#include <gtest/gtest.h>

#include <map>

#include "BusPeer.hpp"
#include "Dump.hpp"
#include "Lines.hpp"
#include "ServiceRun.hpp"
#include "Summary.hpp"
#include "TestDomain.hpp"

namespace {

using namespace std::chrono_literals;
using reliability::ServiceRun;

const std::string kService = "Gnss_Hardware_Service";
const std::string kSender = "Payload_Peer";

// No byte repeats at a fixed short distance, so a shifted or truncated piece shows.
std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    return data;
}

std::vector<std::uint8_t> every_byte_value() {
    std::vector<std::uint8_t> data(256);
    for (unsigned i = 0; i < 256; ++i) {
        data[i] = static_cast<std::uint8_t>(i);
    }
    return data;
}

struct PayloadCase {
    std::string name;
    std::vector<std::uint8_t> data;
};

std::vector<PayloadCase> payload_cases() {
    return {
        {"empty", {}},
        {"1 byte", {0x00}},
        {"64 KiB - 1", pattern(65535)},
        {"64 KiB + 1", pattern(65537)},
        {"1 MiB", pattern(1 << 20)},
        {"4 MiB", pattern(4 << 20)},
        {"every byte value", every_byte_value()},
    };
}

TEST(Payloads, EverySizeAndByteValueArrivesAndDumpsExactly) {
    test_support::TestDomain domain(0);
    reliability::Summary summary("payloads");
    ServiceRun service(reliability::scenario_file("payloads-service-output.txt"));
    ASSERT_TRUE(service.wait_until_ready(10s));
    test_support::BusPeer peer(domain.id(), kSender);
    for (const char* topic : {"Command", "Telemetry"}) {
        peer.bus().create_pub(topic);
        ASSERT_TRUE(peer.bus().wait_for_subscribers(topic, 1, 10s));
    }

    // DDS keeps the order of each writer's samples, not across topics: a 4 MiB command may well
    // be dumped before the 1 MiB telemetry sent ahead of it, so each topic is checked on its own.
    const auto cases = payload_cases();
    const std::vector<std::string> topics = {"Command", "Telemetry"};
    std::map<std::string, std::string> expected;
    for (const auto& c : cases) {
        for (const auto& topic : topics) {
            peer.bus().publish(topic, kSender, kService, c.name, c.data.data(), c.data.size(), "",
                               "");
            expected[topic] += dump::format_message(topic, kSender, kService, c.name, c.data.data(),
                                                    c.data.size());
        }
    }
    const std::size_t sent = cases.size() * topics.size();
    EXPECT_TRUE(service.wait_for_dumps(sent, 30s));
    const auto parsed = reliability::parse_output(service.output());
    service.stop();

    ASSERT_EQ(parsed.dumps.size(), sent);
    EXPECT_EQ(parsed.broken, std::vector<std::string>{});
    std::size_t exact = 0;
    std::uint64_t bytes = 0;
    for (const auto& topic : topics) {
        std::vector<const reliability::Dump*> on_topic;
        for (const auto& dump : parsed.dumps) {
            if (dump.heading == topic) on_topic.push_back(&dump);
        }
        ASSERT_EQ(on_topic.size(), cases.size()) << topic;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto& c = cases[i];
            const auto& dump = *on_topic[i];
            EXPECT_EQ(dump.type, c.name) << topic;
            EXPECT_EQ(dump.source, kSender);
            const bool same = dump.data == c.data;
            EXPECT_TRUE(same) << topic << ", " << c.name << ": " << dump.data.size()
                              << " bytes dumped of " << c.data.size();
            exact += same ? 1 : 0;
            bytes += c.data.size();
        }
    }
    // The very characters too, not only what they parse to: the dumps' three lines, each topic's
    // in the order sent.
    std::map<std::string, std::string> dumped;
    const auto lines = test_support::split_lines(reliability::dump_text(service.output()));
    for (std::size_t i = 0; i + 2 < lines.size(); i += 3) {
        const std::string topic = lines[i].substr(0, lines[i].find(' '));
        dumped[topic] += lines[i] + "\n" + lines[i + 1] + "\n" + lines[i + 2] + "\n";
    }
    for (const auto& topic : topics) {
        EXPECT_TRUE(dumped[topic] == expected[topic])
            << topic << ": the dumps differ from the dump format's own text";
    }

    std::string tried;
    for (const auto& c : cases) tried += (tried.empty() ? "" : ", ") + c.name;
    summary.add("payloads tried, on both topics", tried);
    summary.add("messages sent", sent);
    summary.add("dumped byte for byte", exact);
    summary.add("payload bytes", bytes);
    summary.add("broken dumps", parsed.broken.size());
}

}  // namespace
