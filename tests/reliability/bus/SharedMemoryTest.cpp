// A stream over shared memory long enough that the sender's segment recycles its buffers many
// times over, in sizes that make a buffer go to a message of another size: every message must
// still be read to its end. Fast DDS 3 with statistics reserved more of a buffer than it copied,
// and receivers read the stale end of a recycled buffer as submessages (docs/reliability.md).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "BusPeer.hpp"
#include "TestDomain.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::BusPeer;

// What Fast DDS says when a message does not parse to its end; none of it may be said.
constexpr std::array<const char*, 4> kUnreadable = {"SubMsg of invalid length", "PAD messages",
                                                    "Inconsistent acknack", "lease expired"};

std::vector<std::string> unreadable_lines(BusPeer& peer) {
    std::vector<std::string> found;
    for (const auto& line : peer.log_lines()) {
        for (const char* words : kUnreadable) {
            if (line.find(words) != std::string::npos) {
                found.push_back(line);
            }
        }
    }
    return found;
}

// Empty when `peer` read every message to its end; else how many lines said otherwise, and the
// first of them.
std::string unreadable_said_by(BusPeer& peer) {
    const auto lines = unreadable_lines(peer);
    return lines.empty() ? ""
                         : std::to_string(lines.size()) + " lines, the first: " + lines.front();
}

TEST(SharedMemory, EveryMessageIsReadToItsEndAfterTheSegmentRecycles) {
    test_support::TestDomain domain;
    BusPeer sender(domain.id(), "sender");
    sender.bus().create_pub("Command");
    BusPeer receiver(domain.id(), "receiver");
    receiver.subscribe("Command", "dest = 'receiver'");
    ASSERT_TRUE(sender.bus().wait_for_subscribers("Command", 1, 10s));

    // Some 10 MB through a 4 MiB segment, in sizes that differ from one message to the next.
    constexpr std::size_t kMessages = 20000;
    const std::array<std::size_t, 3> sizes = {4, 1024, 200};
    for (std::size_t i = 0; i < kMessages; ++i) {
        const std::vector<std::uint8_t> payload(sizes[i % sizes.size()],
                                                static_cast<std::uint8_t>(i));
        sender.bus().publish("Command", "sender", "receiver", "command", payload.data(),
                             payload.size(), "", "");
    }
    EXPECT_TRUE(receiver.wait_for_messages(kMessages, 120s))
        << receiver.messages().size() << " of " << kMessages << " arrived";
    EXPECT_EQ(unreadable_said_by(receiver), "") << "in the receiver's log";
    EXPECT_EQ(unreadable_said_by(sender), "") << "in the sender's log";
}

}  // namespace
