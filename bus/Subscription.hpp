// A reader on one topic. What it takes is queued for the delivery thread, as much as the queue
// has room for: when it is full, the rest stays in the reader's history (which, being reliable,
// then holds back the writers that send to it) until the delivery thread resumes it. An
// observer takes all the same and drops what does not fit, so it never holds anyone back; it
// counts what it missed. A handler that promised never to block is run at once on the thread
// that took the message whenever the delivery thread has nothing queued or running, so that it
// keeps its place among what that thread runs, and is queued like any other otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <korvan/Types.hpp>

#include "Delivery.hpp"
#include "FastDds.hpp"
#include "Security.hpp"
#include "WireFormat.hpp"

namespace korvan {

// Told, on a Fast DDS thread, of a message refused for its size, or of one that does not decode
// (a size of 0).
using RefusedHandler = std::function<void(const dds::rtps::GUID_t& writer, const std::string& topic,
                                          std::uint64_t size)>;

class Subscription : public eprosima::fastdds::dds::DataReaderListener, public Delivery::Intake {
  public:
    // Without a binding (an unauthenticated participant), any source is taken as written.
    Subscription(Delivery& delivery, std::string topic, TracedMessageHandler handler,
                 security::SourceBinding* binding, RefusedHandler refused,
                 MissedHandler missed = {}, HandlerPromise promise = HandlerPromise::none);

    bool observer() const { return static_cast<bool>(missed_); }

    void on_data_available(eprosima::fastdds::dds::DataReader* reader) override;
    void resume() override;

    // When the last sample was taken; the epoch if none was.
    std::chrono::steady_clock::time_point last_sample() const {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(last_sample_.load()));
    }

    // How long its handler has been running on the thread that received the message, now; zero
    // when it is not running there.
    std::chrono::steady_clock::duration running_here(
        std::chrono::steady_clock::time_point now) const;

    // The reader Fast DDS made for this subscription. Samples can come before create_datareader
    // returns it (a durable writer's history as the reader matches), so the first call of
    // on_data_available may be the one that tells it.
    void attach(eprosima::fastdds::dds::DataReader* reader) { reader_ = reader; }

  private:
    struct Missed {
        MissedHandler handler;
        std::atomic<std::uint64_t> count{0};
        std::atomic<bool> report_queued{false};
    };

    void take();
    void take_what_fits();
    template <typename Deliver>
    void hand_over(Deliver&& deliver, std::size_t bytes);
    bool vouched(const eprosima::fastdds::dds::SampleInfo& info, const wire::Message& sample);
    void count_missed(std::uint64_t more);

    Delivery& delivery_;
    const std::string topic_;
    // Shared with the queued deliveries, which may outlive the subscription when abandoned.
    struct Target {
        TracedMessageHandler call;
        std::string topic;
    };
    const std::shared_ptr<Target> handler_;
    security::SourceBinding* const binding_;
    const RefusedHandler refused_;
    const MissedHandler missed_;
    const bool never_blocks_;
    const std::shared_ptr<Missed> missed_state_;
    std::atomic<eprosima::fastdds::dds::DataReader*> reader_{nullptr};
    // Fast DDS's threads and the delivery thread both take; one at a time keeps the order.
    std::mutex take_mutex_;
    // Set by each call to take, so that the one taking goes on.
    std::atomic<bool> pending_{false};
    // The last sequence number seen from each writer, for an observer's count of what it missed.
    std::map<dds::rtps::GUID_t, std::int64_t> last_seen_;
    std::atomic<std::chrono::steady_clock::rep> last_sample_{0};
    // When the handler running on a receiving thread started; 0 when none runs there.
    std::atomic<std::chrono::steady_clock::rep> running_here_since_{0};
};

}  // namespace korvan
