// Korvan between separate participants on a real Fast DDS domain.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numeric>
#include <thread>

#include <korvan/Korvan.hpp>

#include "BusPeer.hpp"
#include "TestDomain.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::BusPeer;
using test_support::TestDomain;

// Sends messages between participants on a test domain and checks filtering, order, completeness
// and handler serialisation, then the log, the peer watch, stopping, health figures and failure
// reports. In the fixture tests a sender publishes on Command; a test subscribes its receivers,
// waits until they are matched, publishes, and mostly ends with a sentinel whose arrival shows
// that what was sent before it has come. Later tests build their own participants where they need
// a log sink, a lease or a stop of their own. Handlers and sinks run on other threads, so results
// are polled against deadlines, and objects the callbacks fill are declared before the participant
// that calls them.
std::vector<std::uint8_t> bytes_counting(std::size_t size) {
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) {
        // The second term keeps the pattern from repeating every 256 bytes: byte 0 is 0, byte 256
        // is 1792 + 1, cut to 1, and byte 65536 is cut to 5. A block that is swapped, repeated or
        // shifted by such a distance therefore shows.
        data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    return data;
}

class BusTest : public ::testing::Test {
  protected:
    // Comes before `sender`, which takes its id from it, and is destroyed after it.
    TestDomain domain;
    BusPeer sender{domain.id(), "sender"};

    // Makes just the publisher; a test adds its subscribers and then calls expect_subscribers()
    // before sending.
    void SetUp() override { sender.bus().create_pub("Command"); }

    void send(const std::string& dest, const std::vector<std::uint8_t>& data,
              const std::string& type = "command") {
        sender.bus().publish("Command", "sender", dest, type, data.data(), data.size(), "e1", "e2");
    }

    // Sent behind the others: once it has arrived, all sent before it that will arrive has.
    void send_sentinel(const std::string& dest, const std::string& type = "command") {
        // No data with a length of 0 is a valid empty message, unlike no data with a length above
        // 0, which publish refuses. `dest` and `type` must pass the receiver's filter, or the
        // sentinel is dropped and the wait fails.
        sender.bus().publish("Command", "sender", dest, type, nullptr, 0, "sentinel", "");
    }

    // What `peer` received before the sentinel.
    static std::vector<test_support::Received> until_sentinel(BusPeer& peer) {
        // Waits for one message more in each round, so the 10 s limit applies to the gap before
        // the next message and not to the whole run.
        for (std::size_t count = 1; peer.wait_for_messages(count, 10s); ++count) {
            auto got = peer.messages();
            // The earlier messages were searched in previous rounds, so the search starts at index
            // `count` - 1, which exists because the wait has just succeeded.
            const auto sentinel =
                std::find_if(got.begin() + (count - 1), got.end(),
                             [](const auto& m) { return m.extra1 == "sentinel"; });
            if (sentinel != got.end()) {
                // The sentinel was sent last, so anything behind it is a repeat or out of order.
                EXPECT_EQ(sentinel + 1, got.end()) << "something came after the sentinel";
                got.erase(sentinel, got.end());
                return got;
            }
        }
        ADD_FAILURE() << "the sentinel never arrived";
        // Hands back what did come, so that the caller's own checks show how far it got.
        return peer.messages();
    }

    void expect_subscribers(std::size_t count) {
        // A failed ASSERT leaves this helper, not the test that called it; the test goes on and
        // its later checks run too.
        ASSERT_TRUE(sender.bus().wait_for_subscribers("Command", count, 10s));
    }
};

TEST_F(BusTest, FilterPassesOnlyMessagesAddressedToTheSubscriber) {
    BusPeer receiver(domain.id(), "receiver");
    receiver.subscribe("Command", "dest = 'receiver'");
    expect_subscribers(1);

    // Comes before the accepted messages, so a filter that let it through would change the first
    // entry as well as the count.
    send("someone_else", {1});
    send("receiver", {0x55, 0xAA});
    // Has the subscriber's name as its beginning, so a comparison by prefix would let it through.
    send("receiver_2", {2});
    send("receiver", {});
    send_sentinel("receiver");

    const auto got = until_sentinel(receiver);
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
    // Written without spaces on purpose: both spellings must select by destination.
    beta.subscribe("Command", "dest='beta'");
    expect_subscribers(2);

    // Messages 0, 2 and 4 go to alpha, 1 and 3 to beta, so the second message is 2 for one and 3
    // for the other.
    for (int i = 0; i < 5; ++i) {
        send(i % 2 == 0 ? "alpha" : "beta", {static_cast<std::uint8_t>(i)});
    }

    // One sentinel for each receiver, since the filters keep either from seeing the other's.
    send_sentinel("alpha");
    send_sentinel("beta");

    const auto a = until_sentinel(alpha);
    const auto b = until_sentinel(beta);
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
    // Must be of type telemetry, because this filter tests the type as well as the destination.
    send_sentinel("receiver", "telemetry");

    const auto got = until_sentinel(receiver);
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
        // The payload is the counter itself, so the receiver can check the place of each message
        // and not just the count.
        sender.bus().publish("Command", "sender", "receiver", "command", &i, sizeof i, "", "");
    }
    // Waits for the full count before the sentinel is sent, so that the time measured covers the
    // burst alone.
    ASSERT_TRUE(receiver.wait_for_messages(kCount, 60s));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Any repeat would come before it.
    send_sentinel("receiver");
    const auto got = until_sentinel(receiver);
    // A lost message would have failed the wait above; a repeated one makes this count too high.
    ASSERT_EQ(got.size(), kCount);
    for (std::uint32_t i = 0; i < kCount; ++i) {
        std::uint32_t value = 0;
        ASSERT_EQ(got[i].data.size(), sizeof value);
        // Copied out because a byte buffer need not be aligned for a 32-bit integer.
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

    // Nothing, one byte, one byte to either side of 64 KiB, and 4 MiB. A UDP datagram cannot carry
    // more than 65535 bytes, so the larger ones have to be split and put together again.
    const std::vector<std::size_t> sizes = {0, 1, 65535, 65537, 4u << 20};
    for (std::size_t size : sizes) {
        send("receiver", bytes_counting(size));
    }
    ASSERT_TRUE(receiver.wait_for_messages(sizes.size(), 30s));
    const auto got = receiver.messages();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Messages of one writer arrive in the order sent, so the index gives the size.
        EXPECT_EQ(got[i].data, bytes_counting(sizes[i])) << sizes[i] << " bytes";
    }
}

}  // namespace

namespace {

TEST_F(BusTest, HandlersAndLogSinkNeverOverlapUnderLoadFromSeveralWriters) {
    constexpr int kWriters = 4;
    constexpr int kEach = 1000;
    std::atomic<int> inside{0}, overlaps{0}, delivered{0};
    auto one_at_a_time = [&] {
        // fetch_add returns the value before the addition: 0 means that nobody else was inside,
        // and anything else is an overlap.
        if (inside.fetch_add(1) != 0) overlaps++;
        // Staying inside for 20 microseconds widens the window in which a second call would be
        // caught. It spins because a sleep that short usually lasts much longer.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
        while (std::chrono::steady_clock::now() < until) {
        }
        inside.fetch_sub(1);
    };
    auto handler = [&](std::string, std::string, std::string, std::string, std::string,
                       const std::vector<std::uint8_t>&) {
        one_at_a_time();
        delivered++;
    };
    // The log sink goes through the same gate as the handlers, so a line logged during a delivery
    // counts as an overlap. The counters are declared earlier and thus outlive the receiver that
    // updates them.
    korvan::Korvan receiver(domain.id(), 3000, "receiver",
                            [&](const std::string&) { one_at_a_time(); });
    // Two topics mean two subscriptions in one participant, and their handlers must exclude each
    // other too.
    receiver.create_sub("Command", handler, "dest = 'receiver'", {});
    receiver.create_sub("Telemetry", handler, "dest = 'receiver'", {});

    std::vector<std::unique_ptr<BusPeer>> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.push_back(std::make_unique<BusPeer>(domain.id(), "writer" + std::to_string(w)));
        writers.back()->bus().create_pub("Command");
        writers.back()->bus().create_pub("Telemetry");
    }
    // Once in many runs under AddressSanitizer on two cores this test outlived ctest's timeout
    // with nothing said; each phase now has a deadline of its own and says how far it got, so
    // that a slow bus and a hang tell themselves apart.
    const auto began = std::chrono::steady_clock::now();
    const auto seconds_so_far = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    };
    std::atomic<int> published{0};
    std::vector<std::thread> threads;
    for (auto& writer : writers) {
        // `bus` is bound as a reference to this writer's own bus, so the thread does not depend on
        // the loop variable, which has moved on by the time it runs.
        threads.emplace_back([&bus = writer->bus(), &published, began] {
            // A failed ASSERT ends this thread's function alone; its messages are then missing
            // from `published`, and the count check fails as well.
            ASSERT_TRUE(bus.wait_for_subscribers("Command", 1, 10s));
            ASSERT_TRUE(bus.wait_for_subscribers("Telemetry", 1, 10s));
            // Stops at 60 s from the common start, so a slow bus shows up as a low count instead
            // of a hang.
            for (int i = 0; i < kEach && std::chrono::steady_clock::now() < began + 60s; ++i) {
                const char* topic = i % 2 == 0 ? "Command" : "Telemetry";
                bus.publish(topic, "w", "receiver", "t", &i, sizeof i, "", "");
                ++published;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::printf("published %d of %d in %.1f s, %d delivered so far\n", published.load(),
                kWriters * kEach, seconds_so_far(), delivered.load());
    // Compares with what was published, not with the 4000 intended, so a run cut short does not
    // wait the full 30 s for messages nobody sent.
    for (auto until = std::chrono::steady_clock::now() + 30s;
         delivered < published && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
    }
    std::printf("delivered %d by %.1f s; leaving the bus\n", delivered.load(), seconds_so_far());
    // Flushed before the participants are torn down, so that the line is out even if leaving the
    // bus hangs.
    std::fflush(stdout);
    EXPECT_EQ(published, kWriters * kEach);
    EXPECT_EQ(delivered, kWriters * kEach);
    EXPECT_EQ(overlaps, 0);
}

TEST(BusLog, TellsWhatTheParticipantDidAndWhoCameAndWent) {
    TestDomain domain;
    // Declared before the watcher, so that they outlive its delivery thread, which fills them.
    std::vector<std::pair<std::string, bool>> peers;
    std::mutex mutex;
    BusPeer watcher(domain.id(), "watcher");
    watcher.bus().create_pub("Command");
    watcher.subscribe("Telemetry", "dest = 'watcher'");
    watcher.bus().watch_peers([&](const std::string& name, bool present) {
        std::lock_guard<std::mutex> lock(mutex);
        peers.emplace_back(name, present);
    });
    {
        // A newline and an escape character in the name: the log must write them as `\x0A` and
        // `\x1B` to stay on one line, while the peer watch gets the name as it is.
        BusPeer odd(domain.id(), "odd\nname\x1b");
        const bool seen = watcher.wait_for_log(
            [](const std::string& l) { return l == "discovered participant odd\\x0Aname\\x1B"; },
            10s);
        // Printed before the ASSERT, which would leave the block and destroy the newcomer together
        // with its log.
        if (!seen) {
            std::printf("the newcomer's log:\n");
            for (const auto& line : odd.log_lines()) std::printf("  %s\n", line.c_str());
        }
        ASSERT_TRUE(seen);
    }
    // The newcomer was destroyed at the end of the block above, and that departure is what is
    // awaited here.
    ASSERT_TRUE(watcher.wait_for_log(
        [](const std::string& l) { return l == "participant odd\\x0Aname\\x1B left"; }, 10s));

    std::vector<std::string> first;
    for (const auto& line : watcher.log_lines()) {
        // rfind with position 0 tests for a prefix. Fast DDS's own lines can come in between at
        // any time, so they are left out before the first three are taken.
        if (line.rfind("Fast DDS ", 0) != 0 && first.size() < 3) first.push_back(line);
    }
    EXPECT_EQ(first, (std::vector<std::string>{
                         "joined domain " + std::to_string(domain.id()) + " as watcher",
                         "publisher ready on Command",
                         "subscription on Telemetry with filter dest = 'watcher'"}));
    // The watch's callback may come a little after the log line.
    for (const auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Ready when the newest entry is a departure. The lock is released before the sleep,
            // or the callback could not add to the list.
            if (peers.size() >= 2 && !peers.back().second) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    // Over UDP an announcement still on its way when the peer leaves can bring it back for a
    // moment, so it may come and go more than once; it always comes first, goes last, and
    // never comes twice without going between.
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(peers.size(), 2u);
    for (std::size_t i = 0; i < peers.size(); ++i) {
        // Arrivals sit at even indexes and departures at odd ones, which rules out two of a kind
        // in a row.
        EXPECT_EQ(peers[i], std::make_pair(std::string("odd\nname\x1b"), i % 2 == 0)) << i;
    }
    // An even count means that the last entry is a departure.
    EXPECT_EQ(peers.size() % 2, 0u);
}

TEST(BusPeers, WatchingStartsWithThoseAlreadyKnown) {
    TestDomain domain;
    BusPeer early(domain.id(), "early");
    // Before the watcher, so that it outlives the delivery thread that fills it.
    std::vector<std::string> names;
    BusPeer watcher(domain.id(), "watcher");
    // Makes sure that `early` is known before the watch begins; otherwise it could be reported as
    // a newcomer and the test would show nothing.
    ASSERT_TRUE(watcher.wait_for_log(
        [](const std::string& l) { return l == "discovered participant early"; }, 10s));
    watcher.bus().watch_peers([&](const std::string& name, bool present) {
        if (present) names.push_back(name);
    });
    // Checked right after the call with no wait, so peers already known have to be reported before
    // watch_peers returns.
    EXPECT_EQ(names, std::vector<std::string>{"early"});
}

// A stop ends every wait for a peer: the first message to an addressee nobody serves goes at
// the request, not at the end of the 30 s lease, and the waits after it return at once.
TEST(BusStop, EndsTheWaitsForPeersThatNeverCome) {
    TestDomain domain;
    korvan::Cancellation stop;
    // A lease of 30 s, far beyond the limit checked below, so that ending by the stop and ending
    // by the lease cannot be confused. The bus and the requester each get their own copy of
    // `stop`, and a request on one must reach the other.
    korvan::Korvan bus(domain.id(), 30000, "stopped", {}, korvan::BusView::own_topics,
                       korvan::KorvanLimits{}, stop);
    bus.create_pub("Command", korvan::FirstMessage::waits_for_addressee);
    std::thread requester([stop]() mutable {
        // Gives the publish time to begin waiting, so that the stop has to interrupt a wait and
        // not merely prevent one.
        std::this_thread::sleep_for(500ms);
        stop.request();
    });
    const auto started = std::chrono::steady_clock::now();
    bus.publish("Command", "stopped", "nobody", "command", nullptr, 0, "", "");
    const auto published = std::chrono::steady_clock::now() - started;
    requester.join();
    // The stop comes after about 0.5 s and the lease ends at 30 s; 15 s tells them apart and
    // leaves room for a slow machine.
    EXPECT_LT(published, 15s) << "the first message waited on past the stop";

    const auto after = std::chrono::steady_clock::now();
    // These begin after the stop. They report failure by their result and do not throw, and the
    // three together must stay below 15 s although each was allowed 60 s.
    EXPECT_FALSE(bus.wait_for_subscribers("Command", "nobody", 60s));
    EXPECT_FALSE(bus.wait_for_subscribers("Command", 1, 60s));
    EXPECT_EQ(bus.wait_for_delivery("Command", "nobody", 60s),
              korvan::Acknowledgement::no_addressee);
    EXPECT_LT(std::chrono::steady_clock::now() - after, 15s) << "a wait went on past the stop";
}

// What a watchdog reads (Korvan::health): the delivery thread runs the probe each look queues,
// Fast DDS's event thread one of its own every 250 ms, on either generation of Fast DDS, and no
// receiving thread stays inside with a datagram.
TEST(BusHealth, TheDeliveryAndEventThreadsAreSeenMoving) {
    TestDomain domain;
    BusPeer peer(domain.id(), "watched");
    // The starting point for both counters. The call also queues a delivery probe, which a later
    // look can find done.
    const korvan::Health first = peer.bus().health();
    korvan::Health last = first;
    // Looks again until the event thread has ticked twice and a delivery probe has run. At 250 ms
    // a tick that takes about half a second; 10 s is the limit for a loaded machine.
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline &&
         (last.event_ticks < first.event_ticks + 2 ||
          last.delivery_probes == first.delivery_probes);
         last = peer.bus().health()) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(last.event_ticks, first.event_ticks + 2)
        << "the event thread's probe ran " << last.event_ticks - first.event_ticks
        << " times in 10 s";
    EXPECT_GT(last.delivery_probes, first.delivery_probes) << "the delivery probe never ran";
    // Its receiving threads have had its own announcements at least, and are not inside with one.
    EXPECT_LT(last.longest_receive, 1s);
}

struct FailureCase {
    // Becomes the end of the test's name, so it must be unique among the cases and hold just
    // letters, digits and underscores.
    const char* name;
    // Must throw a KorvanError; returning normally fails the test.
    std::function<void(korvan::Korvan&)> operation;
    // Compared whole, both with the exception's text and with the logged line.
    const char* message;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class BusFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(BusFailure, IsLoggedAsOneLineAndRaised) {
    TestDomain domain;
    std::mutex mutex;
    std::vector<std::string> lines;
    // Fast DDS's own lines come from its logging thread whenever it gets to them; only the
    // layer's lines are counted.
    korvan::Korvan bus(domain.id(), 3000, "failing", [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        if (line.rfind("Fast DDS ", 0) != 0) lines.push_back(line);
    });
    bus.create_pub("Command");
    // Lines reach the sink from the delivery thread; a failure's line is there before the throw.
    std::unique_lock<std::mutex> lock(mutex);
    // Waits for the line that create_pub causes, so that it cannot arrive later and be counted as
    // the failure's. The condition is evaluated with the lock held.
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         std::find(lines.begin(), lines.end(), "publisher ready on Command") == lines.end() &&
         std::chrono::steady_clock::now() < deadline;) {
        // Released while sleeping, because the sink needs the same mutex to add the awaited line.
        lock.unlock();
        std::this_thread::sleep_for(5ms);
        lock.lock();
    }
    const std::size_t before = lines.size();
    // The operation logs its failure through the sink, which takes this mutex; holding it here
    // could block the call for good.
    lock.unlock();
    try {
        GetParam().operation(bus);
        FAIL() << "no exception";
    } catch (const korvan::KorvanError& error) {
        EXPECT_EQ(error.what(), std::string(GetParam().message));
    }
    lock.lock();
    // The failure must add exactly one line, and it must be there as soon as the exception is
    // caught.
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), GetParam().message);
}

// The test creates a publisher on Command alone, so the Telemetry cases fail for want of one,
// while the other two get past that point and fail on their data or their filter.
INSTANTIATE_TEST_SUITE_P(
    Operations, BusFailure,
    ::testing::Values(
        FailureCase{
            "publish_without_publisher",
            [](korvan::Korvan& bus) { bus.publish("Telemetry", "a", "b", "c", "x", 1, "", ""); },
            "cannot publish on Telemetry: no publisher was created for it"},
        FailureCase{
            "publish_without_data",
            [](korvan::Korvan& bus) { bus.publish("Command", "a", "b", "c", nullptr, 5, "", ""); },
            "cannot publish on Command: no data for 5 bytes"},
        FailureCase{"malformed_filter",
                    [](korvan::Korvan& bus) {
                        // An empty handler will do, as the filter is rejected before a message
                        // could reach it.
                        bus.create_sub("Command", korvan::MessageHandler{}, "dest = = 'x'", {});
                    },
                    "cannot subscribe to Command: Fast DDS rejected the filter dest = = 'x'"},
        FailureCase{"wait_without_publisher",
                    [](korvan::Korvan& bus) { bus.wait_for_subscribers("Telemetry", 1, 10ms); },
                    "cannot wait for subscribers on Telemetry: no publisher was created for it"}),
    [](const auto& info) { return std::string(info.param.name); });

// By the default RTPS rule a domain's ports start at 7400 + 250 * domain: 65400 for domain 232,
// but 82400 for 300, which no 16-bit port can hold.
TEST(BusFailure, DomainOutOfRangeIsRefused) {
    std::vector<std::string> lines;
    EXPECT_THROW(
        korvan::Korvan(300, 3000, "nobody", [&](const std::string& l) { lines.push_back(l); }),
        korvan::KorvanError);
    // Guards the call to back() below, which is undefined on an empty vector.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "cannot join domain 300 as nobody: its port numbers would pass 65535 (with Fast "
              "DDS's default ports, domains go up to 232)");
}

}  // namespace
