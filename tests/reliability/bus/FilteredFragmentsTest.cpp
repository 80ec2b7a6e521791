// Payloads just past Fast DDS's 64 KiB fragment boundary go out as several fragments: two
// filtered subscriptions on one topic must each still get whole messages, exactly those their
// filters pass and in the order sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "BusPeer.hpp"
#include "Summary.hpp"
#include "TestDomain.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::BusPeer;

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>(i * 13 + seed);
    }
    return data;
}

struct Send {
    std::string dest;
    std::size_t size;
};

// Each destination once just over one fragment and once over two, and a small one to both.
const std::vector<Send> kSends = {
    {"A", 65537}, {"B", 65537}, {"AB", 65537}, {"A", 131073}, {"B", 131073}, {"AB", 64},
};

struct Subscription {
    std::string filter;
    // Indexes into kSends of what the filter passes.
    std::vector<std::size_t> passes;
};

struct FilterCase {
    std::string name;
    bool one_participant;
    Subscription first, second;
};

std::vector<FilterCase> filter_cases() {
    // Korvan's own filter for one field, and Fast DDS's SQL filter for anything wider.
    const Subscription a{"dest = 'A'", {0, 3}};
    const Subscription b{"dest = 'B'", {1, 4}};
    const Subscription both{"dest = 'AB'", {2, 5}};
    const Subscription a_or_both{"dest = 'A' OR dest = 'AB'", {0, 2, 3, 5}};
    const Subscription b_or_both{"dest = 'B' OR dest = 'AB'", {1, 2, 4, 5}};
    return {
        {"DisjointFiltersInTwoParticipants", false, a, b},
        {"SameFilterInTwoParticipants", false, both, both},
        {"DisjointFiltersInOneParticipant", true, a, b},
        {"OverlappingSqlFiltersInTwoParticipants", false, a_or_both, b_or_both},
    };
}

void PrintTo(const FilterCase& c, std::ostream* out) {
    *out << c.name;
}

// What one participant's record should hold: the messages of its subscriptions, each in order.
std::vector<std::size_t> expected_for(const std::vector<const Subscription*>& subscriptions) {
    std::vector<std::size_t> expected;
    for (const Subscription* s : subscriptions) {
        expected.insert(expected.end(), s->passes.begin(), s->passes.end());
    }
    std::sort(expected.begin(), expected.end());
    return expected;
}

// The indexes of the sends that arrived whole, in the order they arrived; SIZE_MAX for one that
// matches no send.
std::vector<std::size_t> identify(const std::vector<test_support::Received>& got,
                                  const std::vector<std::vector<std::uint8_t>>& payloads) {
    std::vector<std::size_t> found;
    for (const auto& message : got) {
        std::size_t index = SIZE_MAX;
        for (std::size_t i = 0; i < kSends.size(); ++i) {
            if (message.dest == kSends[i].dest && message.data == payloads[i]) index = i;
        }
        found.push_back(index);
    }
    return found;
}

class FilteredFragments : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilteredFragments, EachSubscriptionGetsWholeExactlyWhatItsFilterPasses) {
    const FilterCase& param = GetParam();
    reliability::Summary summary("filtered-fragments-" + param.name);
    test_support::TestDomain domain;
    BusPeer sender(domain.id(), "sender");
    sender.bus().create_pub("Command");
    BusPeer first(domain.id(), "receiver_1");
    std::optional<BusPeer> second;
    if (!param.one_participant) second.emplace(domain.id(), "receiver_2");
    BusPeer& second_receiver = param.one_participant ? first : *second;
    first.subscribe("Command", param.first.filter);
    second_receiver.subscribe("Command", param.second.filter);
    ASSERT_TRUE(sender.bus().wait_for_subscribers("Command", 2, 10s));

    std::vector<std::vector<std::uint8_t>> payloads;
    for (std::size_t i = 0; i < kSends.size(); ++i) {
        payloads.push_back(pattern(kSends[i].size, static_cast<std::uint8_t>(i)));
        sender.bus().publish("Command", "sender", kSends[i].dest, "command", payloads[i].data(),
                             payloads[i].size(), "", "");
    }

    std::vector<std::pair<BusPeer*, std::vector<const Subscription*>>> records;
    if (param.one_participant) {
        records.push_back({&first, {&param.first, &param.second}});
    } else {
        records.push_back({&first, {&param.first}});
        records.push_back({&second_receiver, {&param.second}});
    }
    std::size_t expected_count = 0, received = 0, right = 0;
    // Fast DDS's SQL filter reads the whole sample into dynamic data, at seconds per 100 KiB: on
    // two busy cores the overlapping case took 20 to 25 s beside one other test and 37 s in the
    // full suite. Nothing here promises a time, so one generous deadline covers every receiver.
    const auto deadline = std::chrono::steady_clock::now() + 100s;
    for (auto& [receiver, subscriptions] : records) {
        const auto expected = expected_for(subscriptions);
        expected_count += expected.size();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        receiver->wait_for_messages(expected.size(), std::max(left, 0ms));
        std::this_thread::sleep_for(300ms);
        auto arrived = identify(receiver->messages(), payloads);
        received += arrived.size();
        // Two subscriptions in one participant each keep their own order, not one between them.
        if (subscriptions.size() > 1) std::sort(arrived.begin(), arrived.end());
        EXPECT_EQ(arrived, expected)
            << "indexes of the sends that arrived whole, for " << subscriptions.front()->filter;
        right += arrived == expected ? expected.size() : 0;
    }
    summary.add("sent", std::to_string(kSends.size()) + " messages of 65537, 131073 and 64 bytes");
    summary.add("subscriptions", param.first.filter + " | " + param.second.filter +
                                     (param.one_participant ? " (one participant)" : ""));
    summary.add("deliveries expected", expected_count);
    summary.add("received", received);
    summary.add("whole, exact and in order", right);
}

INSTANTIATE_TEST_SUITE_P(Cases, FilteredFragments, ::testing::ValuesIn(filter_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
