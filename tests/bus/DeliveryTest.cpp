// What reaches handlers, and what a slow, stuck or failing handler may hold back: nothing but the
// writers that send to it.
#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <korvan/Korvan.hpp>

#include "BusPeer.hpp"
#include "Delivery.hpp"
#include "TestDomain.hpp"
#include "WireFormat.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::BusPeer;
using test_support::TestDomain;
using Clock = std::chrono::steady_clock;

// Holds back whoever waits on it until opened; shared, so that a thread abandoned in it can still
// come out after the test is over.
class Gate {
  public:
    // A wait that starts after open() returns at once, since the predicate reads the flag before
    // sleeping.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the same mutex the waiters check it with, so a waiter cannot read false and
        // then sleep through the notification. Nothing sets it back, so one gate serves for one
        // hold, and afterwards lets every later caller through.
        open_ = true;
        opened_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// What a handler was given, with a wait for a count of it.
class Inbox {
  public:
    // Called from whichever thread runs the handler, while the test thread waits in wait_for or
    // wait_for_type; the lock covers both.
    void add(const std::string& dest, const std::string& type, const std::string& extra1) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back({dest, type, extra1});
        changed_.notify_all();
    }
    // True once at least `count` items are in, including those that came before the call, and
    // false on timeout. More may have arrived, so a test that needs an exact number checks the
    // size of items() afterwards.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return items_.size() >= count; });
    }
    bool wait_for_type(const std::string& type, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Rescans the whole list at each wake-up, so an item of that type is found wherever it
        // stands and whenever it came.
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& item : items_) {
                if (item.type == type) return true;
            }
            return false;
        });
    }
    struct Item {
        std::string dest, type, extra1;
    };
    // Returns a copy made under the lock, so the caller can index it while handlers go on adding.
    std::vector<Item> items() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Item> items_;
};

// Log lines, for counting those a test expects once.
class Lines {
  public:
    // The sink captures this object by address. A test must declare its Lines before the
    // participant that logs to it, so that the participant is destroyed first.
    korvan::LogSink sink() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
            changed_.notify_all();
        };
    }
    // `match` runs with the mutex held, so it must not call back into this object: the mutex is
    // not recursive.
    bool wait_for(const std::function<bool(const std::string&)>& match,
                  std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& line : lines_) {
                if (match(line)) return true;
            }
            return false;
        });
    }
    // Counts only what has been logged so far. Call wait_for first when the line may still be on
    // its way.
    std::size_t count(const std::function<bool(const std::string&)>& match) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t n = 0;
        for (const auto& line : lines_) n += match(line) ? 1 : 0;
        return n;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// With position 0, rfind can match only at index 0, so it does not search the rest of the text. An
// empty `start` matches any text.
bool starts_with(const std::string& text, const std::string& start) {
    return text.rfind(start, 0) == 0;
}

// The source is the text "sender" whichever participant the bus belongs to, so replies addressed
// to the source go to dest 'sender'. An empty `data` publishes a size of 0.
void send(korvan::Korvan& bus, const std::string& dest, const std::string& type,
          const std::vector<std::uint8_t>& data = {}, const std::string& extra1 = "") {
    bus.publish("Command", "sender", dest, type, data.data(), data.size(), extra1, "");
}

// `fail` throws from inside the handler, and `line` is the complete log line expected for it,
// compared for equality rather than searched for.
struct ThrowCase {
    const char* name;
    std::function<void()> fail;
    const char* line;
};

// GoogleTest finds this by argument lookup when it prints a parameter; without it, a failing case
// would be shown as raw bytes.
void PrintTo(const ThrowCase& c, std::ostream* os) {
    *os << c.name;
}

// Whichever thread runs the handler: the delivery thread, or the receiving thread for a handler
// that promised never to block.
class HandlerThrows
    : public ::testing::TestWithParam<std::tuple<ThrowCase, korvan::HandlerPromise>> {};

// Sends two failing messages, each followed by a good one. The good ones must arrive in order,
// which shows that a throw ends neither the thread that ran the handler nor the subscription.
TEST_P(HandlerThrows, IsOneLineAndDeliveryGoesOn) {
    const ThrowCase& c = std::get<0>(GetParam());
    TestDomain domain;
    Lines lines;
    Inbox inbox;
    // Declared after `lines` and `inbox`, which its callbacks use by reference, so it is destroyed
    // before them.
    korvan::Korvan receiver(domain.id(), 3000, "receiver", lines.sink());
    receiver.create_sub(
        "Command",
        [&](std::string, std::string dest, std::string type, std::string extra1, std::string,
            const std::vector<std::uint8_t>&) {
            // The throw leaves the handler before add, so a failing message leaves no item and the
            // inbox holds only the "after" messages.
            if (type == "fail") c.fail();
            inbox.add(dest, type, extra1);
        },
        "", {}, std::get<1>(GetParam()));
    BusPeer sender(domain.id(), "sender");
    sender.bus().create_pub("Command");
    ASSERT_TRUE(sender.bus().wait_for_subscribers("Command", 1, 10s));

    // Failing and good messages alternate so that delivery has to go on after the second failure
    // as well as the first.
    send(sender.bus(), "receiver", "fail");
    send(sender.bus(), "receiver", "after", {}, "1");
    send(sender.bus(), "receiver", "fail");
    send(sender.bus(), "receiver", "after", {}, "2");

    ASSERT_TRUE(inbox.wait_for(2, 10s));
    const auto items = inbox.items();
    EXPECT_EQ(items[0].extra1, "1");
    EXPECT_EQ(items[1].extra1, "2");
    const auto failure = [&](const std::string& line) { return line == c.line; };
    ASSERT_TRUE(lines.wait_for(failure, 10s));
    // One line per failure, and nothing else said of them.
    EXPECT_EQ(lines.count(failure), 2u);
}

// Three kinds of exception times two promises give six cases. The int covers the path where there
// is no what() to quote.
INSTANTIATE_TEST_SUITE_P(
    Failures, HandlerThrows,
    ::testing::Combine(
        ::testing::Values(
            ThrowCase{"runtime_error", [] { throw std::runtime_error("publish timed out"); },
                      "the handler on Command failed: publish timed out; delivery goes on"},
            ThrowCase{"bad_alloc", [] { throw std::bad_alloc(); },
                      "the handler on Command failed: std::bad_alloc; delivery goes on"},
            ThrowCase{"not_std", [] { throw 42; },
                      "the handler on Command failed: an exception that is not a "
                      "std::exception; delivery goes on"}),
        ::testing::Values(korvan::HandlerPromise::none, korvan::HandlerPromise::never_blocks)),
    [](const auto& info) {
        // Test names must be unique within the suite, so the promise adds a suffix: "bad_alloc"
        // and "bad_alloc_never_blocks".
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == korvan::HandlerPromise::never_blocks ? "_never_blocks"
                                                                                : "");
    });

// Every line given to this sink throws, yet joining, matching and delivery have to work as usual,
// and the text of the line has to turn up on stderr together with the reason.
TEST(Delivery, ASinkThatThrowsStopsNothingAndItsLinesGoToStderr) {
    TestDomain domain;
    Inbox inbox;
    // Capture starts before the participant exists because the line checked below is about
    // joining. The inner block destroys the participant before the captured text is read, so its
    // last lines are in it too.
    testing::internal::CaptureStderr();
    {
        korvan::Korvan receiver(domain.id(), 3000, "receiver", [](const std::string&) {
            throw std::runtime_error("sink broken");
        });
        receiver.create_sub(
            "Command",
            [&](std::string, std::string dest, std::string type, std::string extra1, std::string,
                const std::vector<std::uint8_t>&) { inbox.add(dest, type, extra1); },
            "", {});
        BusPeer sender(domain.id(), "sender");
        sender.bus().create_pub("Command");
        ASSERT_TRUE(sender.bus().wait_for_subscribers("Command", 1, 10s));
        send(sender.bus(), "receiver", "one");
        EXPECT_TRUE(inbox.wait_for(1, 10s));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // The original line and the sink's own error are expected as one line, so neither hides the
    // other.
    EXPECT_NE(err.find("korvan: joined domain " + std::to_string(domain.id()) +
                       " as receiver (the log sink failed: sink broken)\n"),
              std::string::npos)
        << err;
}

// A handler that blocks fills its queue; then its readers stop taking. The writer that sends to
// it is held back, nothing is lost, and neither the participant's discovery nor other peers'
// traffic on the same topic waits.
TEST(Delivery, ABlockedHandlerHoldsBackOnlyTheWritersThatSendToIt) {
    TestDomain domain;
    // The handler takes a copy of this pointer, so the gate lives as long as anything can still be
    // waiting on it.
    auto gate = std::make_shared<Gate>();
    Inbox inbox;
    korvan::KorvanLimits limits;
    // Far fewer than the 300 messages sent below, so the queue fills while the gate is closed.
    limits.queue_messages = 4;
    korvan::Korvan stuck(domain.id(), 3000, "stuck", {}, korvan::BusView::own_topics, limits);
    // The filter keeps the bystander's messages, addressed to 'other', away from this reader. The
    // writer that sends to 'stuck' is the one that fills it.
    stuck.create_sub("Command",
                     [&, gate](std::string, std::string dest, std::string type, std::string extra1,
                               std::string, const std::vector<std::uint8_t>&) {
                         gate->wait();
                         inbox.add(dest, type, extra1);
                     },
                     "dest = 'stuck'", {});
    // Created before the handler blocks; the newcomer's subscription to it later tests whether
    // discovery still works.
    stuck.create_pub("Telemetry");

    BusPeer sender(domain.id(), "sender");
    BusPeer bystander(domain.id(), "bystander");
    BusPeer other(domain.id(), "other");
    other.subscribe("Command", "dest = 'other'");
    // Two subscribers are the readers of 'stuck' and 'other'. Both writers must have matched both
    // before anything is sent, or the counts below could fall short for reasons unrelated to
    // blocking.
    for (BusPeer* peer : {&sender, &bystander}) {
        peer->bus().create_pub("Command");
        ASSERT_TRUE(peer->bus().wait_for_subscribers("Command", 2, 10s));
    }

    constexpr int kToStuck = 300;
    // Runs on its own thread because its publish is expected to be held back. On the test thread
    // it could wait for a gate that is opened only further down.
    std::thread to_stuck([&] {
        for (int i = 0; i < kToStuck; ++i) {
            send(sender.bus(), "stuck", "m", {}, std::to_string(i));
        }
    });
    constexpr std::size_t kBystander = 3000;
    // Runs on the test thread with the gate still closed, so a bystander that was held back would
    // stall here.
    for (std::size_t i = 0; i < kBystander; ++i) {
        bystander.bus().publish("Command", "bystander", "other", "m", nullptr, 0, "", "");
    }
    EXPECT_TRUE(other.wait_for_messages(kBystander, 30s));

    // A peer that comes now still matches the stuck participant.
    BusPeer newcomer(domain.id(), "newcomer");
    // Nothing has opened the gate yet, so this match has to come about while the handler is
    // blocked.
    newcomer.subscribe("Telemetry", "");
    EXPECT_TRUE(stuck.wait_for_subscribers("Telemetry", 1, 10s));

    // Must come before the join: the sending thread may be waiting for room that only the handler
    // can make.
    gate->open();
    to_stuck.join();
    // The wait is satisfied by 300 or more, and the exact size check after it catches duplicates.
    // Since extra1 carries the send index, item 17 must read "17", which shows both loss and
    // reordering.
    ASSERT_TRUE(inbox.wait_for(kToStuck, 30s));
    const auto items = inbox.items();
    ASSERT_EQ(items.size(), static_cast<std::size_t>(kToStuck));
    for (int i = 0; i < kToStuck; ++i) {
        ASSERT_EQ(items[i].extra1, std::to_string(i)) << "out of order or lost";
    }
}

// The handler publishes on the topic its own participant reads, more than that reader's history
// holds, with a queue so small that the reader stops taking: the publish must not wait for it
// forever, since only the delivery thread it blocks would resume it.
TEST(DeliveryToItself, AHandlerThatPublishesDoesNotDeadlockOnItsOwnReaders) {
    TestDomain domain;
    korvan::KorvanLimits limits;
    // The smallest queue in these tests, against a burst of 7000, so the reader's queue is full
    // long before the handler returns.
    limits.queue_messages = 2;
    korvan::Korvan echo(domain.id(), 3000, "echo", {}, korvan::BusView::own_topics, limits);
    echo.create_pub("Command");
    constexpr std::size_t kBurst = 7000;
    std::atomic<std::size_t> own{0};
    // The empty filter lets this reader receive the echo's own pongs as well as the ping, which is
    // what makes the participant a reader of its own traffic.
    echo.create_sub("Command",
                    [&](std::string source, std::string, std::string type, std::string, std::string,
                        const std::vector<std::uint8_t>&) {
                        // Pongs are only counted. Without this return each of them would set off
                        // another 7000 messages.
                        if (type != "ping") {
                            ++own;
                            return;
                        }
                        // Runs on the delivery thread, which also has to run the handler for the
                        // pongs, so none of them can be counted until this loop has ended.
                        for (std::size_t i = 0; i < kBurst; ++i) {
                            echo.publish("Command", "echo", source, "pong", nullptr, 0, "", "");
                        }
                    },
                    "", {});
    BusPeer sender(domain.id(), "sender");
    // The pongs go to the ping's source, and send() fills that in as "sender", so this filter
    // picks them up.
    sender.subscribe("Command", "dest = 'sender'");
    sender.bus().create_pub("Command");
    ASSERT_TRUE(sender.bus().wait_for_subscribers("Command", 1, 10s));
    ASSERT_TRUE(echo.wait_for_subscribers("Command", 1, 10s));

    send(sender.bus(), "echo", "ping");
    EXPECT_TRUE(sender.wait_for_messages(kBurst, 60s)) << sender.messages().size();
    // Polls because the counter has no condition variable. The sender having its 7000 says nothing
    // of the echo's own reader, whose pongs may still be queued.
    for (const auto deadline = Clock::now() + 10s; own < kBurst && Clock::now() < deadline;) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(own.load(), kBurst) << "the echo's own reader lost some";
}

// A creation that fails logs with the entities' lock held, while a handler that publishes takes
// that lock on the delivery thread: neither may wait for the other (ThreadSanitizer watches the
// order too).
TEST(Delivery, ACreationThatFailsWhileAHandlerPublishesGoesThrough) {
    TestDomain domain;
    Lines lines;
    korvan::Korvan busy(domain.id(), 3000, "busy", lines.sink());
    busy.create_pub("Telemetry");
    std::atomic<int> handled{0};
    busy.create_sub("Command",
                    [&](std::string, std::string, std::string, std::string, std::string,
                        const std::vector<std::uint8_t>&) {
                        // Nobody subscribes to this topic here; the publish is made for the lock
                        // it takes. The counter goes up after it, so a message counts as handled
                        // once its publish has returned.
                        busy.publish("Telemetry", "busy", "nobody", "echo", nullptr, 0, "", "");
                        ++handled;
                    },
                    "", {});
    BusPeer sender(domain.id(), "sender");
    sender.bus().create_pub("Command");
    ASSERT_TRUE(sender.bus().wait_for_subscribers("Command", 1, 10s));

    constexpr int kSent = 300;
    // Sent from a second thread so that the handler is publishing while the test thread goes
    // through its failing creations.
    std::thread load([&] {
        for (int i = 0; i < kSent; ++i) {
            send(sender.bus(), "busy", "m");
        }
    });
    for (int i = 0; i < 30; ++i) {
        // The doubled equals sign makes the filter invalid, so creation throws and the empty
        // handler is not called. Thirty attempts give the two threads many chances to meet.
        EXPECT_THROW(busy.create_sub("Command", korvan::MessageHandler{}, "dest = = 'x'", {}),
                     korvan::KorvanError);
    }
    load.join();
    // All 300 must be handled: a failed creation may neither stop the delivery thread nor cost the
    // working subscription a message.
    for (const auto deadline = Clock::now() + 20s; handled < kSent && Clock::now() < deadline;) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(handled.load(), kSent);
}

// Chooses which callback gets stuck: the log sink or a message handler.
struct BlockCase {
    const char* name;
    bool in_sink;  // else in a handler
};

void PrintTo(const BlockCase& c, std::ostream* os) {
    *os << c.name;
}

class LeavingWhileBlocked : public ::testing::TestWithParam<BlockCase> {};

// As when the service's output is a pipe nobody reads and it is told to stop.
TEST_P(LeavingWhileBlocked, LeavesTheBusAndEndsWithinAboutASecond) {
    TestDomain domain;
    // Joins before the leaver, whose discovery of it produces the log line that blocks the sink in
    // the in_sink case.
    BusPeer watcher(domain.id(), "watcher");
    // Both callbacks hold the gate and the flag by value through shared pointers. The blocked
    // thread can outlive the participant, and references to locals of this test would then dangle.
    auto gate = std::make_shared<Gate>();
    auto blocked = std::make_shared<std::atomic<bool>>(false);
    const bool in_sink = GetParam().in_sink;
    // Held by pointer so that the destructor can be started and timed at a chosen point.
    auto leaver = std::make_unique<korvan::Korvan>(
        domain.id(), 3000, "leaver", [gate, blocked, in_sink](const std::string& line) {
            // Blocks on discovery lines alone, so the participant can still log its other lines
            // and be set up normally.
            if (in_sink && starts_with(line, "discovered participant")) {
                *blocked = true;
                gate->wait();
            }
        });
    // Subscribed in both cases, because the watcher waits for a subscriber either way. In the
    // in_sink case no message is sent, so this handler does not run.
    leaver->create_sub("Command",
                       [gate, blocked](std::string, std::string, std::string, std::string,
                                       std::string, const std::vector<std::uint8_t>&) {
                           *blocked = true;
                           gate->wait();
                       },
                       "", {});
    watcher.bus().create_pub("Command");
    ASSERT_TRUE(watcher.bus().wait_for_subscribers("Command", 1, 10s));
    if (!in_sink) {
        send(watcher.bus(), "leaver", "m");
    }
    // Leaving counts only if a thread is really stuck by then; without this wait an idle
    // participant could be destroyed quickly and prove nothing.
    for (const auto deadline = Clock::now() + 10s; !*blocked && Clock::now() < deadline;) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(*blocked);

    const auto start = Clock::now();
    // The gate is still closed, so the stuck callback cannot finish. The destructor has to return
    // without it.
    leaver.reset();
    const auto took = Clock::now() - start;
    // About a second, with room for a loaded machine.
    EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    // Checked on the other side of the bus: the watcher must see the participant leave while its
    // callback is still blocked.
    EXPECT_TRUE(watcher.wait_for_log(
        [](const std::string& line) { return line == "participant leaver left"; }, 10s));
    // Lets the thread left behind come out of the gate; until then it would stay there for the
    // rest of the process.
    gate->open();
}

INSTANTIATE_TEST_SUITE_P(Blocked, LeavingWhileBlocked,
                         ::testing::Values(BlockCase{"in_sink", true},
                                           BlockCase{"in_handler", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The limit is on a message's encoding; one exactly at it passes.
TEST(Delivery, AMessageOverTheSizeLimitIsDroppedWithOneLineNamingItsSender) {
    TestDomain domain;
    Lines lines;
    Inbox inbox;
    korvan::KorvanLimits limits;
    // 1 << 20 is 1048576, the number the expected log line spells out.
    limits.max_message_bytes = 1u << 20;
    korvan::Korvan receiver(domain.id(), 3000, "receiver", lines.sink(),
                            korvan::BusView::own_topics, limits);
    receiver.create_sub("Command",
                        [&](std::string, std::string dest, std::string type, std::string extra1,
                            std::string, const std::vector<std::uint8_t>& data) {
                            // Records the size of the data in place of its contents. extra1 is
                            // empty here, so a message with 1000 bytes is stored as ":1000".
                            inbox.add(dest, type, extra1 + ":" + std::to_string(data.size()));
                        },
                        "", {});
    BusPeer sender(domain.id(), "sender");
    sender.bus().create_pub("Command");
    ASSERT_TRUE(sender.bus().wait_for_subscribers("Command", 1, 10s));
    // The log line must name the sender, so the test first waits until the receiver has logged
    // that it discovered that participant.
    ASSERT_TRUE(lines.wait_for(
        [](const std::string& line) { return line == "discovered participant sender"; }, 10s));

    // Uses the same source, dest, type and empty extras as the sends below, so it gives their
    // encoded size. It passes only the size of the data, not the data.
    const auto encoded = [](std::size_t size) {
        return korvan::wire::encoded_size({"sender", "receiver", "big", "", "", nullptr, size});
    };
    // Starts from the limit less the encoding of an empty message, then steps down while the whole
    // is still too large, in case the overhead grows with the data. The result encodes to at most
    // the limit.
    std::size_t at_limit = limits.max_message_bytes - encoded(0);
    while (encoded(at_limit) > limits.max_message_bytes) --at_limit;
    // The first, second and last are over the limit, the third fits exactly and the fourth easily.
    // Drops on both sides of the good ones show that dropping does not end delivery.
    for (const std::size_t size :
         {at_limit + 1, std::size_t{3} << 20, at_limit, std::size_t{1000}, at_limit + 1}) {
        send(sender.bus(), "receiver", "big", std::vector<std::uint8_t>(size, 7));
    }
    // Sent last by the same writer, so once it arrives the five messages before it have been
    // either delivered or dropped.
    send(sender.bus(), "receiver", "sentinel");

    ASSERT_TRUE(inbox.wait_for_type("sentinel", 30s));
    const auto items = inbox.items();
    // The two that fit and the sentinel.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].extra1, ":" + std::to_string(at_limit));
    EXPECT_EQ(items[1].extra1, ":1000");
    const auto dropped = [](const std::string& line) {
        return starts_with(line, "dropped a message");
    };
    ASSERT_TRUE(lines.wait_for(dropped, 10s));
    EXPECT_EQ(lines.count(dropped), 1u) << "the three drops come within one window";
    EXPECT_TRUE(lines.wait_for(
        [&](const std::string& line) {
            // The size in the line is that of the first drop, at_limit + 1, and not of the 3 MiB
            // message dropped after it.
            return line == "dropped a message of " + std::to_string(encoded(at_limit + 1)) +
                               " bytes on Command from participant sender: larger than the "
                               "limit of 1048576 bytes";
        },
        1s));
}

// Items queued from several threads just as the delivery thread goes to sleep: a wake-up lost
// there leaves an item queued until the next one comes, and the last never runs.
TEST(Delivery, ItemsQueuedAsTheThreadFallsAsleepAllRun) {
    korvan::Delivery delivery({}, 100000, std::size_t{1} << 30);
    // Four threads with 3000 items each make 12000 runs to account for.
    constexpr int kThreads = 4;
    constexpr int kItems = 3000;
    std::atomic<int> ran{0};
    std::vector<std::thread> producers;
    for (int thread = 0; thread < kThreads; ++thread) {
        producers.emplace_back([&, thread] {
            for (int item = 0; item < kItems; ++item) {
                delivery.push([&ran] { ++ran; }, 1);
                // The pauses let the queue run dry so that the thread goes to sleep again and
                // again. Thread 0 pauses 50 microseconds at items 0, 16, 32 and thread 1 pauses
                // 100 at items 15, 31, 47, so the producers drift against each other and pushes
                // land at varied moments.
                if ((item + thread) % 16 == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(50 * (thread + 1)));
                }
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    // Nothing is pushed after the joins, so no later item can cover for a missed wake-up: it would
    // show as a count short of 12000.
    for (const auto deadline = Clock::now() + 30s;
         ran < kThreads * kItems && Clock::now() < deadline;) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(ran.load(), kThreads * kItems);
    // The queue is empty by now, so stopping has nothing left to wait for.
    EXPECT_TRUE(delivery.stop(10s));
}

// An observer that does not keep up never holds back a writer; it says what it missed.
TEST(Delivery, AStuckObserverHoldsBackNoWriterAndCountsWhatItMissed) {
    TestDomain domain;
    auto gate = std::make_shared<Gate>();
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> missed{0};
    korvan::KorvanLimits limits;
    // Small against the 5000 messages sent, so the stuck observer is bound to miss some.
    limits.queue_messages = 8;
    korvan::Korvan spy(domain.id(), 3000, "spy", {}, korvan::BusView::own_topics, limits);
    // The first callback gets the messages and the second the number missed. The second is given a
    // running total, which is why it is stored and not added.
    spy.create_observer(
        "Command",
        [&, gate](std::string, std::string, std::string, std::string, std::string,
                  const std::vector<std::uint8_t>&) {
            gate->wait();
            ++delivered;
        },
        [&](std::uint64_t total) { missed = total; });
    BusPeer sender(domain.id(), "sender");
    BusPeer receiver(domain.id(), "receiver");
    receiver.subscribe("Command", "dest = 'receiver'");
    sender.bus().create_pub("Command");
    // The two are the spy's observer and the receiver's reader. The spy must be matched before the
    // first send, or messages it was not there for would upset the sum at the end.
    ASSERT_TRUE(sender.bus().wait_for_subscribers("Command", 2, 10s));

    // Several times the writer's history, which a reader holding back would fill.
    constexpr std::uint64_t kSent = 5000;
    // Runs on the test thread with the gate closed, so an observer that held back the writer would
    // stall this loop.
    for (std::uint64_t i = 0; i < kSent; ++i) {
        send(sender.bus(), "receiver", "m");
    }
    EXPECT_TRUE(receiver.wait_for_messages(kSent, 30s));
    // Must succeed while the observer is still stuck, so the delivery of a message cannot depend
    // on the observer having handled it.
    EXPECT_TRUE(sender.bus().wait_for_delivery("Command", 10s));

    gate->open();
    // Each message ends up on one side or the other: if 9 were delivered, 4991 must be reported as
    // missed. The sum may reach 5000 only some time after the gate opens, hence the polling.
    for (const auto deadline = Clock::now() + 10s;
         delivered + missed < kSent && Clock::now() < deadline;) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(missed.load(), 0u);
    EXPECT_EQ(delivered + missed, kSent);
}

// Linux limits a thread name to 16 bytes with its terminator, and "korvan-delivery" fills that
// exactly with 15 characters. The buffer starts zeroed, so a failed call gives an empty name.
std::string thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

constexpr korvan::HandlerPromise kNeverBlocks = korvan::HandlerPromise::never_blocks;

// What handlers and the log sink saw, in the one order they saw it.
class Timeline {
  public:
    // Handlers and the sink add from different threads under one lock, so the position in the list
    // is the order in which they got here.
    void add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(entry);
        changed_.notify_all();
    }
    // Waits for at least `count` matching entries, old ones included. `match` runs under the lock
    // and must not call back into the timeline.
    bool wait_for_count(const std::function<bool(const std::string&)>& match, std::size_t count,
                        std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return static_cast<std::size_t>(
                       std::count_if(entries_.begin(), entries_.end(), match)) >= count;
        });
    }
    std::vector<std::string> entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
};

// Puts each entry on an indented line of its own, for the text of a failed expectation.
std::string joined(const std::vector<std::string>& entries) {
    std::string text;
    for (const auto& entry : entries) text += "\n  " + entry;
    return text;
}

// Sends messages of `type` one by one, each once the one before was handled, until one was
// handled on a thread other than the delivery thread (a log line queued at that moment sends it
// there instead). The entry it left, or "" if none of 20 was.
std::string send_until_handled_off_delivery(korvan::Korvan& sender, Timeline& timeline,
                                            const std::string& type) {
    // Matches the start only, so a handler may add more after the thread name, as the ping handler
    // below does.
    const auto of_type = [&](const std::string& entry) {
        return starts_with(entry, type + " on ");
    };
    // `sent` is also the total number of entries of this type to wait for, so the type must be new
    // to the timeline: entries left from earlier use would satisfy the wait too soon.
    for (std::size_t sent = 1; sent <= 20; ++sent) {
        send(sender, "receiver", type);
        if (!timeline.wait_for_count(of_type, sent, 10s)) return "";
        const auto entries = timeline.entries();
        // Searching from the back finds the entry of the message just sent, since the next one is
        // not sent until this one is handled.
        const auto last = std::find_if(entries.rbegin(), entries.rend(), of_type);
        if (*last != type + " on korvan-delivery") return *last;
        // Gives the delivery thread time to fall idle, so that the next message has a chance to
        // run on the receiving thread.
        std::this_thread::sleep_for(200ms);
    }
    return "";
}

// Checks both sides of the choice of thread: a message that comes while a log line is being
// written must queue behind it, and one that comes when all is idle must run where it was
// received.
TEST(NeverBlockingHandler, WaitsBehindALineStillBeingWrittenAndRunsOnTheReceivingThreadOnceIdle) {
    TestDomain domain;
    Timeline timeline;
    const auto gate = std::make_shared<Gate>();
    const std::string held = "subscription on Command with filter (none)";
    korvan::Korvan receiver(domain.id(), 3000, "receiver",
                            [&timeline, gate, held](const auto& line) {
                                // The wait comes before add, so the line enters the timeline only
                                // after the gate opens. A message handled in the meantime would
                                // stand ahead of it and fail the order check.
                                if (line == held) gate->wait();
                                timeline.add("line: " + line);
                            });
    receiver.create_sub(
        "Command",
        [&](std::string, std::string, std::string type, std::string, std::string,
            const std::vector<std::uint8_t>&) { timeline.add(type + " on " + thread_name()); },
        "", {}, kNeverBlocks);
    BusPeer sender(domain.id(), "sender");
    sender.bus().create_pub("Command");
    // Kept in a variable instead of asserted at once: a failed assertion returns from the test,
    // and with the gate closed the receiver would be destroyed while its sink is still held.
    const bool matched = sender.bus().wait_for_subscribers("Command", 1, 10s);
    if (matched) send(sender.bus(), "receiver", "first");
    // Acknowledged: the receiving thread has handed it over while the line was still being written.
    const auto acknowledged = matched ? sender.bus().wait_for_delivery("Command", "receiver", 10s)
                                      : korvan::Acknowledgement::no_addressee;
    // From here on the assertions may return early, since nothing is held any more.
    gate->open();
    ASSERT_TRUE(matched);
    ASSERT_EQ(acknowledged, korvan::Acknowledgement::acknowledged);
    ASSERT_TRUE(timeline.wait_for_count(
        [](const auto& entry) { return starts_with(entry, "first on "); }, 1, 10s));
    const auto entries = timeline.entries();
    const auto line_at = std::find(entries.begin(), entries.end(), "line: " + held);
    const auto first_at = std::find(entries.begin(), entries.end(), "first on korvan-delivery");
    EXPECT_TRUE(line_at < first_at) << "the message must wait on the delivery thread behind the "
                                       "line before it; saw:"
                                    << joined(entries);

    // Uses a type other than "first", because the helper counts the entries of its type from zero.
    const std::string later = send_until_handled_off_delivery(sender.bus(), timeline, "later");
    EXPECT_FALSE(later.empty()) << "no message ran on the receiving thread; saw:"
                                << joined(timeline.entries());
}

// From the receiving thread the handler makes three calls: a publish that works, one on a topic
// without a publisher, and a wait, which is refused. Each result is seen elsewhere: at the sender,
// in the log, and in the timeline.
TEST(NeverBlockingHandler, ItsPublishGoesOutFromTheDeliveryThreadAndOtherCallsFailWithALine) {
    TestDomain domain;
    Lines lines;
    Timeline timeline;
    korvan::Korvan receiver(domain.id(), 3000, "receiver", lines.sink());
    receiver.create_pub("Command");
    // The filter keeps the receiver's own pongs, addressed to 'sender', from coming back to this
    // handler.
    receiver.create_sub(
        "Command",
        [&](std::string source, std::string, std::string type, std::string, std::string,
            const std::vector<std::uint8_t>& data) {
            // On the delivery thread it only leaves the entry that tells the helper to try again.
            // Any pong therefore comes from a ping handled on the receiving thread.
            if (thread_name() == "korvan-delivery") {
                timeline.add(type + " on korvan-delivery");
                return;
            }
            receiver.publish("Command", "receiver", source, "pong", data.data(), data.size(), "",
                             "");
            // Failing later, on the delivery thread: there is no publisher on it.
            receiver.publish("Nowhere", "receiver", source, "lost", nullptr, 0, "", "");
            // Stays "nothing" if the wait below does not throw, so the comparison of the entry
            // then fails with a readable text.
            std::string refused = "nothing";
            try {
                receiver.wait_for_subscribers("Command", 1, 10s);
            } catch (const korvan::KorvanError& error) {
                refused = error.what();
            }
            timeline.add(type + " on the receiving thread, refused: " + refused);
        },
        "dest = 'receiver'", {}, kNeverBlocks);
    BusPeer sender(domain.id(), "sender");
    sender.bus().create_pub("Command");
    sender.subscribe("Command", "dest = 'sender'");
    // Both directions must be matched: this one for the pings, the next for the pongs.
    ASSERT_TRUE(sender.bus().wait_for_subscribers("Command", 1, 10s));
    ASSERT_TRUE(receiver.wait_for_subscribers("Command", 1, 10s));

    const std::string handled = send_until_handled_off_delivery(sender.bus(), timeline, "ping");
    ASSERT_FALSE(handled.empty()) << "no ping ran on the receiving thread; saw:"
                                  << joined(timeline.entries());
    // The same text is expected twice, as the exception's message in the handler and as a line in
    // the log.
    const std::string refusal =
        "cannot wait for subscribers from a handler that promised never to block: it may call "
        "nothing of the bus but publish";
    EXPECT_EQ(handled, "ping on the receiving thread, refused: " + refusal);
    EXPECT_TRUE(lines.wait_for([&](const auto& line) { return line == refusal; }, 10s));
    EXPECT_TRUE(lines.wait_for(
        [](const auto& line) {
            return line == "cannot publish on Nowhere: no publisher was created for it";
        },
        10s));
    EXPECT_TRUE(sender.wait_for_messages(1, 10s)) << "no pong came back";
    // Also shows that the "lost" message, sent to the same dest, did not get through on some other
    // topic's publisher.
    for (const auto& message : sender.messages()) EXPECT_EQ(message.type, "pong");
}

// The handler blocks the receiving thread on purpose, and longest_receive must grow to a second
// while it is still stuck, without waiting for it to return.
TEST(NeverBlockingHandler, OneStuckOnTheReceivingThreadShowsInHealth) {
    TestDomain domain;
    Timeline timeline;
    const auto gate = std::make_shared<Gate>();
    korvan::Korvan receiver(domain.id(), 3000, "receiver", {});
    receiver.create_sub(
        "Command",
        [&timeline, gate](std::string, std::string, std::string type, std::string, std::string,
                          const std::vector<std::uint8_t>&) {
            const std::string thread = thread_name();
            // Added before the gate, so the helper sees the entry and returns while the handler is
            // still held.
            timeline.add(type + " on " + thread);
            // Breaking its promise, as a handler that meets a full disk's hung write would.
            if (thread != "korvan-delivery") gate->wait();
        },
        "", {}, kNeverBlocks);
    BusPeer sender(domain.id(), "sender");
    sender.bus().create_pub("Command");
    ASSERT_TRUE(sender.bus().wait_for_subscribers("Command", 1, 10s));
    const std::string stuck = send_until_handled_off_delivery(sender.bus(), timeline, "stuck");
    std::chrono::milliseconds longest{0};
    // Skipped when no message ran on the receiving thread, as there is nothing to see then.
    // Otherwise it asks every 50 ms and stops at the first reading of a second or more, so the
    // usual run takes little over a second of the ten allowed.
    for (const auto until = Clock::now() + 10s; !stuck.empty() && Clock::now() < until;) {
        longest = receiver.health().longest_receive;
        if (longest >= 1s) break;
        std::this_thread::sleep_for(50ms);
    }
    // Opened before the assertions, so that an early return does not destroy the receiver with its
    // receiving thread still held.
    gate->open();
    ASSERT_FALSE(stuck.empty()) << "no message ran on the receiving thread; saw:"
                                << joined(timeline.entries());
    EXPECT_GE(longest, 1s) << "health did not see the receiving thread held in the handler";
}

}  // namespace
