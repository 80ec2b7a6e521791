// A publisher on one topic, counting the subscribers of other participants it has matched; its
// own participant's subscriptions match it too, and do not count. Its first message waits for
// discovery to settle, since a message sent before a subscriber has matched never reaches it: a
// service that sends at once on start would otherwise lose it to every peer already on the bus.
// A reader that makes no progress holds it only for a bounded time (StallGuard).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include <korvan/Cancellation.hpp>
#include <korvan/Types.hpp>

#include "Audience.hpp"
#include "Changes.hpp"
#include "Discovery.hpp"
#include "FastDds.hpp"
#include "RemoteReaders.hpp"
#include "StallGuard.hpp"
#include "WireFormat.hpp"

namespace korvan {

class Writer : public eprosima::fastdds::dds::DataWriterListener {
  public:
    // On an authenticated bus (`secure`), discovery takes the handshake and the keys too. Every
    // match is told to `changes`, which the waits below watch; `let_go` is told of each reader it
    // stopped waiting for, once per reader.
    Writer(const dds::rtps::GuidPrefix_t& own, bool secure, const Discovery& discovery,
           Changes& changes, const RemoteReaders& readers, StallGuard::Named let_go);

    // Once `writer` is set.
    void adopt();

    void on_publication_matched(
        eprosima::fastdds::dds::DataWriter*,
        const eprosima::fastdds::dds::PublicationMatchedStatus& status) override;

    std::size_t remote_subscribers();
    // Whether `count` remote subscribers are matched by the timeout; false at once on a stop.
    bool wait_for_subscribers(std::size_t count, std::chrono::milliseconds timeout,
                              const Cancellation& stop);

    // Returns once remote subscribers have matched and no more came for a while, or when the
    // discovery window since the writer's creation is over; at once for an older writer.
    void wait_for_discovery_to_settle();

    // Writes one message, waiting for room in the history up to the publish patience, or until
    // `give_up` says so; `before_attempt` runs before each try.
    dds::ReturnCode write(wire::MessageView& message, const std::function<bool()>& give_up,
                          const std::function<void()>& before_attempt);

    // Whether a subscription of `dest` is matched by the timeout; false at once on a stop.
    bool wait_for_addressee(const std::string& dest, std::chrono::milliseconds timeout,
                            const Cancellation& stop);

    // Whether every subscription of `dest` matched since before the first message has
    // acknowledged everything written before this call, waiting up to `timeout`; `before_attempt`
    // runs between looks, and `give_up` ends the wait early.
    Acknowledgement wait_for_delivery_to(const std::string& dest, std::chrono::milliseconds timeout,
                                         const std::function<bool()>& give_up,
                                         const std::function<void()>& before_attempt);

    bool follows_each_reader() const { return guard_.follows_each_reader(); }

    // Whether each of `readers` has acknowledged every message written so far; where single
    // readers cannot be followed, whether every reader has.
    bool acknowledged_by(const std::vector<dds::rtps::GUID_t>& readers);

    // While waiting for acknowledgements: lets go of the readers that stalled.
    void let_go_of_stalled();

    // What is left of `period` since the writer's creation.
    std::chrono::milliseconds left_of(std::chrono::milliseconds period) const;

    eprosima::fastdds::dds::DataWriter* writer = nullptr;
    FirstMessage first_message = FirstMessage::at_once;
    std::once_flag settled;
    Audience audience;

  private:
    void count(const dds::rtps::GUID_t& reader, int change);

    const dds::rtps::GuidPrefix_t own_;
    Changes& changes_;
    const std::chrono::milliseconds window_;
    const std::chrono::milliseconds quiet_;
    const std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
    std::mutex mutex_;
    int remote_ = 0;
    std::chrono::steady_clock::time_point last_change_ = created_;
    StallGuard guard_;
};

// What a failed write says in a log line.
std::string return_code_text(const dds::ReturnCode& code);

}  // namespace korvan
