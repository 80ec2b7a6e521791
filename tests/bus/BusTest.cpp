// Korvan between separate participants on a real Fast DDS domain.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <thread>

#include "BusPeer.hpp"
#include "Korvan.hpp"
#include "TestDomain.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::BusPeer;
using test_support::TestDomain;

std::vector<std::uint8_t> bytes_counting(std::size_t size) {
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    return data;
}

class BusTest : public ::testing::Test {
  protected:
    TestDomain domain;
    BusPeer sender{domain.id(), "sender"};

    void SetUp() override { sender.bus().create_pub("Command"); }

    void send(const std::string& dest, const std::vector<std::uint8_t>& data,
              const std::string& type = "command") {
        sender.bus().publish("Command", "sender", dest, type, data.data(), data.size(), "e1", "e2");
    }

    void expect_subscribers(std::size_t count) {
        ASSERT_TRUE(sender.bus().wait_for_subscribers("Command", count, 10s));
    }
};

TEST_F(BusTest, FilterPassesOnlyMessagesAddressedToTheSubscriber) {
    BusPeer receiver(domain.id(), "receiver");
    receiver.subscribe("Command", "dest = 'receiver'");
    expect_subscribers(1);

    send("someone_else", {1});
    send("receiver", {0x55, 0xAA});
    send("receiver_2", {2});
    send("receiver", {});

    ASSERT_TRUE(receiver.wait_for_messages(2, 5s));
    std::this_thread::sleep_for(300ms);
    const auto got = receiver.messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].source, "sender");
    EXPECT_EQ(got[0].dest, "receiver");
    EXPECT_EQ(got[0].type, "command");
    EXPECT_EQ(got[0].extra1, "e1");
    EXPECT_EQ(got[0].extra2, "e2");
    EXPECT_EQ(got[0].data, (std::vector<std::uint8_t>{0x55, 0xAA}));
    EXPECT_TRUE(got[1].data.empty());
}

TEST_F(BusTest, TwoSubscribersWithDifferentFiltersOnOneTopic) {
    BusPeer alpha(domain.id(), "alpha");
    BusPeer beta(domain.id(), "beta");
    alpha.subscribe("Command", "dest = 'alpha'");
    beta.subscribe("Command", "dest='beta'");
    expect_subscribers(2);

    for (int i = 0; i < 5; ++i) {
        send(i % 2 == 0 ? "alpha" : "beta", {static_cast<std::uint8_t>(i)});
    }

    ASSERT_TRUE(alpha.wait_for_messages(3, 5s));
    ASSERT_TRUE(beta.wait_for_messages(2, 5s));
    std::this_thread::sleep_for(300ms);
    const auto a = alpha.messages();
    const auto b = beta.messages();
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(a[1].data[0], 2);
    EXPECT_EQ(b[1].data[0], 3);
}

TEST_F(BusTest, SqlFilterExpressionsStillWork) {
    BusPeer receiver(domain.id(), "receiver");
    receiver.subscribe("Command", "dest = 'receiver' AND type = 'telemetry'");
    expect_subscribers(1);

    send("receiver", {1}, "command");
    send("receiver", {2}, "telemetry");

    ASSERT_TRUE(receiver.wait_for_messages(1, 5s));
    std::this_thread::sleep_for(300ms);
    const auto got = receiver.messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, std::vector<std::uint8_t>{2});
}

TEST_F(BusTest, BurstArrivesCompleteInOrderAndOnce) {
    constexpr std::uint32_t kCount = 10000;
    BusPeer receiver(domain.id(), "receiver");
    receiver.subscribe("Command", "dest = 'receiver'");
    expect_subscribers(1);

    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; i < kCount; ++i) {
        sender.bus().publish("Command", "sender", "receiver", "command", &i, sizeof i, "", "");
    }
    ASSERT_TRUE(receiver.wait_for_messages(kCount, 60s));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    std::this_thread::sleep_for(200ms);
    const auto got = receiver.messages();
    ASSERT_EQ(got.size(), kCount);
    for (std::uint32_t i = 0; i < kCount; ++i) {
        std::uint32_t value = 0;
        ASSERT_EQ(got[i].data.size(), sizeof value);
        std::memcpy(&value, got[i].data.data(), sizeof value);
        ASSERT_EQ(value, i) << "message " << i << " out of order";
    }
    RecordProperty(
        "burst_ms",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    std::printf("burst of %u messages took %lld ms\n", kCount,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

TEST_F(BusTest, EmptyAndLargePayloadsArriveWhole) {
    BusPeer receiver(domain.id(), "receiver");
    receiver.subscribe("Command", "dest = 'receiver'");
    expect_subscribers(1);

    const std::vector<std::size_t> sizes = {0, 1, 65535, 65537, 4u << 20};
    for (std::size_t size : sizes) {
        send("receiver", bytes_counting(size));
    }
    ASSERT_TRUE(receiver.wait_for_messages(sizes.size(), 30s));
    const auto got = receiver.messages();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(got[i].data, bytes_counting(sizes[i])) << sizes[i] << " bytes";
    }
}

}  // namespace
