// Payloads of the sizes where transports and dumps change their ways (none, one byte, each side of
// Fast DDS's 64 KiB fragment, megabytes) and of every byte value, sent to the real service.
#include <gtest/gtest.h>

#include "BusPeer.hpp"
#include "Dump.hpp"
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

    const auto cases = payload_cases();
    std::string expected;
    for (const auto& c : cases) {
        for (const char* topic : {"Command", "Telemetry"}) {
            peer.bus().publish(topic, kSender, kService, c.name, c.data.data(), c.data.size(), "",
                               "");
            expected += dump::format_message(topic, kSender, kService, c.name, c.data.data(),
                                             c.data.size());
        }
    }
    const std::size_t sent = cases.size() * 2;
    EXPECT_TRUE(service.wait_for_dumps(sent, 30s));
    const auto parsed = reliability::parse_output(service.output());
    service.stop();

    ASSERT_EQ(parsed.dumps.size(), sent);
    EXPECT_EQ(parsed.broken, std::vector<std::string>{});
    std::size_t exact = 0;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < sent; ++i) {
        const auto& c = cases[i / 2];
        const auto& dump = parsed.dumps[i];
        EXPECT_EQ(dump.heading, i % 2 == 0 ? "Command" : "Telemetry") << c.name;
        EXPECT_EQ(dump.type, c.name);
        EXPECT_EQ(dump.source, kSender);
        const bool same = dump.data == c.data;
        EXPECT_TRUE(same) << c.name << ": " << dump.data.size() << " bytes dumped of "
                          << c.data.size();
        exact += same ? 1 : 0;
        bytes += c.data.size();
    }
    // The very characters too, not only what they parse to.
    const std::string dumped = reliability::dump_text(service.output());
    EXPECT_TRUE(dumped == expected) << "the dumps differ from the dump format's own text";

    std::string tried;
    for (const auto& c : cases) tried += (tried.empty() ? "" : ", ") + c.name;
    summary.add("payloads tried, on both topics", tried);
    summary.add("messages sent", sent);
    summary.add("dumped byte for byte", exact);
    summary.add("payload bytes", bytes);
    summary.add("broken dumps", parsed.broken.size());
}

}  // namespace
