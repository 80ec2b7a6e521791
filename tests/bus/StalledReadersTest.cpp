// Which readers a writer lets go of and when it tries them again, on a clock the test moves by
// hand: the bound is 5 s (20 s while the reader's participant is still learning of the writer),
// the first wait 10 s, the longest 40 s.
#include <gtest/gtest.h>

#include "StalledReaders.hpp"

namespace {

using namespace std::chrono_literals;
using korvan::ReaderStanding;
using korvan::StalledReaders;
using Guid = StalledReaders::Guid;
using Guids = std::vector<Guid>;

Guid reader(std::uint8_t n) {
    Guid guid;
    guid.guidPrefix.value[0] = n;
    guid.entityId.value[3] = 0x07;
    return guid;
}

const Guid kA = reader(1);
const Guid kB = reader(2);

class StalledReadersTest : public ::testing::Test {
  protected:
    StalledReaders stalled{5s, 20s, 10s, 40s};
    StalledReaders::Clock::time_point start{};

    Guids observe(std::vector<ReaderStanding> readers, std::chrono::milliseconds at) {
        return stalled.observe(readers, start + at);
    }
    Guids due(std::chrono::milliseconds at) { return stalled.due(start + at); }
};

// One observation stream per case: the reader's acknowledged sequence and whether it lacks any,
// at each time; it must be found stalled exactly at `stalls_at` (or never, for -1 ms).
struct Case {
    const char* name;
    std::vector<std::pair<std::chrono::milliseconds, ReaderStanding>> seen;
    std::chrono::milliseconds stalls_at;
};

TEST_F(StalledReadersTest, AReaderStallsOnlyAfterTheBoundBehindWithNoAcknowledgement) {
    const Case cases[] = {
        {"behind and silent for the bound",
         {{0ms, {kA, 0, true}}, {4999ms, {kA, 0, true}}, {5s, {kA, 0, true}}},
         5s},
        {"acknowledging now and then, however slowly",
         {{0ms, {kA, 0, true}}, {4s, {kA, 1, true}}, {8s, {kA, 2, true}}, {12s, {kA, 3, true}}},
         -1ms},
        {"caught up in between starts over",
         {{0ms, {kA, 5, true}}, {3s, {kA, 5, false}}, {6s, {kA, 5, true}}, {10s, {kA, 5, true}}},
         -1ms},
        {"idle, with nothing to acknowledge", {{0ms, {kA, 9, false}}, {30s, {kA, 9, false}}}, -1ms},
        {"the clock starts at the first sight, not at the match",
         {{20s, {kA, 0, true}}, {24s, {kA, 0, true}}, {25s, {kA, 0, true}}},
         25s},
        {"its participant still learning of the writer, for the longer bound",
         {{0ms, {kA, 0, true, true}}, {19999ms, {kA, 0, true, true}}, {20s, {kA, 0, true, true}}},
         20s},
        {"once its participant has learnt of the writer, the bound runs from the last sight "
         "while it was learning",
         {{0ms, {kA, 0, true, true}},
          {7s, {kA, 0, true, true}},
          {8s, {kA, 0, true, false}},
          {11999ms, {kA, 0, true, false}},
          {12s, {kA, 0, true, false}}},
         12s},
        {"seen learning only at first sight, the bound runs from it",
         {{0ms, {kA, 0, true, true}}, {6s, {kA, 0, true, false}}},
         6s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StalledReaders fresh{5s, 20s, 10s, 40s};
        std::chrono::milliseconds found = -1ms;
        for (const auto& [at, standing] : c.seen) {
            if (!fresh.observe({standing}, start + at).empty() && found < 0ms) {
                found = at;
            }
        }
        EXPECT_EQ(found.count(), c.stalls_at.count());
    }
}

TEST_F(StalledReadersTest, OthersKeepTheirOwnClocks) {
    EXPECT_EQ(observe({{kA, 0, true}, {kB, 0, true}}, 0ms), Guids{});
    EXPECT_EQ(observe({{kA, 0, true}, {kB, 1, true}}, 3s), Guids{});
    EXPECT_EQ(observe({{kA, 0, true}, {kB, 1, true}}, 5s), Guids{kA});
}

TEST_F(StalledReadersTest, ALetGoReaderIsNamedOnceAndTriedAgainAfterADoublingWait) {
    observe({{kA, 0, true}}, 0ms);
    ASSERT_EQ(observe({{kA, 0, true}}, 5s), Guids{kA});
    EXPECT_TRUE(stalled.let_go(kA, start + 5s));
    EXPECT_EQ(due(14999ms), Guids{});
    EXPECT_EQ(due(15s), Guids{kA});
    EXPECT_EQ(due(16s), Guids{}) << "handed out twice";

    // Back, and still deaf: let go again, unnamed, for twice as long.
    observe({{kA, 0, true}}, 16s);
    ASSERT_EQ(observe({{kA, 0, true}}, 21s), Guids{kA});
    EXPECT_EQ(stalled.next_wait(kA), 20s);
    EXPECT_FALSE(stalled.let_go(kA, start + 21s));
    EXPECT_EQ(due(40s), Guids{});
    EXPECT_EQ(due(41s), Guids{kA});
    // The waits stop growing at the longest.
    observe({{kA, 0, true}}, 42s);
    observe({{kA, 0, true}}, 47s);
    EXPECT_FALSE(stalled.let_go(kA, start + 47s));
    EXPECT_EQ(stalled.next_wait(kA), 40s);
}

TEST_F(StalledReadersTest, AReaderThatCameBackAndAcknowledgedStartsOverFromTheFirstWait) {
    observe({{kA, 0, true}}, 0ms);
    observe({{kA, 0, true}}, 5s);
    stalled.let_go(kA, start + 5s);
    ASSERT_EQ(due(15s), Guids{kA});
    observe({{kA, 100, true}}, 16s);
    observe({{kA, 150, true}}, 17s);
    EXPECT_EQ(stalled.next_wait(kA), 10s);
    EXPECT_EQ(stalled.next_due(), std::nullopt);
}

TEST_F(StalledReadersTest, AReaderGoneFromTheBusIsForgotten) {
    observe({{kA, 0, true}}, 0ms);
    observe({{kA, 0, true}}, 5s);
    EXPECT_TRUE(stalled.let_go(kA, start + 5s));
    stalled.forget(kA);
    EXPECT_EQ(due(60s), Guids{});
    EXPECT_EQ(stalled.next_due(), std::nullopt);
    // Named again if it ever comes back under the same GUID and stalls.
    observe({{kA, 0, true}}, 60s);
    observe({{kA, 0, true}}, 65s);
    EXPECT_TRUE(stalled.let_go(kA, start + 65s));
}

}  // namespace
