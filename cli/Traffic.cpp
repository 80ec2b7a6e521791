/*
 * Runs one watch of the bus, from the command line's flags to the exit status. selection_from and
 * ending_from turn the flags into a Watch, and watch_traffic joins the bus and subscribes to the
 * chosen topics with handlers from a single Taker. Messages then arrive on the bus's threads,
 * where the Taker filters and counts them, while the calling thread sleeps until a stop, the
 * deadline or the next one-second tick. The two sides meet in the Cancellation, which the Taker
 * requests at its last message, and in atomic counters.
 */
#include "Traffic.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

namespace cli {
namespace {

constexpr std::chrono::seconds kTick{1};

// Counts what `seen` was handed, up to the ending's count, and then wakes the main thread.
class Taker {
  public:
    Taker(const Watch& watch, korvan::Cancellation& stop) : watch_(watch), stop_(stop) {}

    // One Taker makes the handlers of all the watched topics, so --count is reached by their
    // messages together. The topic is copied into the handler, which outlives this call, but
    // `this` is kept as a pointer.
    korvan::TracedMessageHandler handler_for(const std::string& topic) {
        return [this, topic](std::string source, std::string dest, std::string type,
                             std::string extra1, std::string extra2,
                             const std::vector<std::uint8_t>& data,
                             const korvan::MessageOrigin& origin) {
            const auto received = std::chrono::system_clock::now();
            // Filtered messages do not use up the count. The second test covers the time between
            // the stop request and leaving the bus: with --count 2, a third matching message finds
            // taken_ at 2 and is dropped.
            if (!watch_.selection.passes(source, dest, type) ||
                (watch_.ending.count && taken_ >= *watch_.ending.count)) {
                return;
            }
            watch_.seen({topic, source, dest, type, extra1, extra2, data, received, origin});
            // Counted after `seen` returns, so the last message has been handled before the main
            // thread is woken. Without --count the optional is empty and equals no number, so no
            // stop is requested here.
            if (++taken_ == watch_.ending.count) {
                stop_.request();
            }
        };
    }

    std::uint32_t taken() const { return taken_; }

  private:
    const Watch& watch_;
    korvan::Cancellation& stop_;
    // Handlers never overlap, but the main thread reads it too.
    std::atomic<std::uint32_t> taken_{0};
};

}  // namespace

bool Selection::passes(const std::string& source_text, const std::string& dest_text,
                       const std::string& type_text) const {
    return (!source || *source == source_text) && (!dest || *dest == dest_text) &&
           (!type || *type == type_text);
}

std::vector<Flag> selection_flags() {
    return {
        topic_flag("this topic only (default both)"),
        {"from", "NAME", "only messages whose source is NAME"},
        {"to", "NAME", "only messages whose destination is NAME"},
        {"type", "TEXT", "only messages whose type is TEXT"},
    };
}

// The names read here must stay the same as those in selection_flags.
Selection selection_from(const Arguments& arguments) {
    Selection selection;
    selection.topics = chosen_topics(arguments);
    selection.source = arguments.value("from");
    selection.dest = arguments.value("to");
    selection.type = arguments.value("type");
    return selection;
}

std::vector<Flag> ending_flags(bool with_count) {
    std::vector<Flag> flags;
    if (with_count) {
        flags.push_back({"count", "N", "end after N messages"});
    }
    flags.push_back({"timeout", "S",
                     with_count ? "end after S seconds unless --count messages came first, exit 1"
                                : "end after S seconds, exit 1"});
    flags.push_back({"duration", "S", "end after S seconds, exit 0"});
    return flags;
}

Ending ending_from(const Arguments& arguments) {
    Ending ending;
    // The lower bound is 1 because the stop is requested after a message is taken: a count of 0
    // would drop them all and not end the watch.
    if (const auto count = arguments.value("count")) {
        ending.count = parse_unsigned("count", *count, 1);
    }
    ending.timeout = timeout_from(arguments);
    ending.duration = duration_from(arguments);
    return ending;
}

int watch_traffic(const BusOptions& bus_options, const Watch& watch, korvan::Cancellation& stop) {
    // Declared before the bus, so it is destroyed after it: the handlers given to the bus point to
    // it.
    Taker taker(watch, stop);
    // Taken before joining, so the time the join needs counts towards the limit. At most one of
    // the two is set, as duration_from refuses both; with neither, the deadline is the clock's
    // maximum.
    const auto end =
        deadline_after(watch.ending.timeout ? watch.ending.timeout : watch.ending.duration);
    const auto bus = join_bus(bus_options, watch.participant, stop, korvan::BusView::whole_domain);
    if (!bus->graph().whole_domain) {
        // Keeps what follows the first hyphen of the participant's name. Without a hyphen, npos +
        // 1 wraps to 0 and the whole name is shown.
        write_stderr("korvan " + watch.participant.substr(watch.participant.find('-') + 1) +
                     ": a Discovery Server's client is told only of part of the domain");
    }
    // Per topic, since each observer counts its own.
    std::vector<std::unique_ptr<std::atomic<std::uint64_t>>> missed;
    for (const std::string& topic : watch.selection.topics) {
        // No filter: every message, to whatever name.
        if (watch.observe) {
            // Each counter has its own heap allocation, so the reference held by the callback
            // stays good when the vector grows for the next topic.
            auto& count = *missed.emplace_back(std::make_unique<std::atomic<std::uint64_t>>(0));
            bus->create_traced_observer(topic, taker.handler_for(topic),
                                        [&count](std::uint64_t total) { count = total; });
        } else {
            bus->create_traced_sub(topic, taker.handler_for(topic), "", {});
        }
    }
    const auto say_missed = [&missed, &watch] {
        std::uint64_t total = 0;
        for (const auto& count : missed) {
            total += *count;
        }
        if (total > 0) {
            write_stderr("korvan " + watch.verb + ": missed " + std::to_string(total) +
                         " message(s) it could not keep up with");
        }
    };
    // The ticks keep a fixed schedule from the start, however long each one takes.
    auto tick = watch.every_second ? Clock::now() + kTick : Clock::time_point::max();
    for (;;) {
        // A stop is looked at first, so a count reached just before the deadline gives kDone even
        // with --timeout. Without every_second the tick is the clock's maximum and this waits for
        // the stop or the end alone.
        if (stop.wait_until(std::min(tick, end))) {
            say_missed();
            return kDone;
        }
        // Tested before the tick is served, so a tick due at the deadline is not run. With
        // --duration 3 and a join of 0.2 s, ticks fall at 1.2 s and 2.2 s, and the watch ends at 3
        // s.
        if (Clock::now() >= end) {
            break;
        }
        watch.every_second();
        tick += kTick;
    }
    say_missed();
    // Past the loop the deadline has passed; if it was not the time-out's, it was --duration's,
    // which is a success.
    if (!watch.ending.timeout) {
        return kDone;
    }
    write_stderr("korvan " + watch.verb + ": timed out after " +
                 seconds_text(*watch.ending.timeout) + " with " + std::to_string(taker.taken()) +
                 " message(s)");
    return kTimedOut;
}

}  // namespace cli
