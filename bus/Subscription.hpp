// A reader on one topic, handing each message it takes to its handler.
#pragma once

#include <atomic>
#include <chrono>

#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>

#include "Delivery.hpp"
#include "Korvan.hpp"
#include "Security.hpp"
#include "WireFormat.hpp"

namespace korvan {

class Subscription : public eprosima::fastdds::dds::DataReaderListener {
  public:
    // Without a binding (an unauthenticated participant), any source is taken as written.
    Subscription(Delivery& delivery, MessageHandler handler, std::string topic,
                 security::SourceBinding* binding)
        : delivery_(delivery),
          handler_(std::move(handler)),
          topic_(std::move(topic)),
          binding_(binding) {}

    void on_data_available(eprosima::fastdds::dds::DataReader* reader) override;

    // When the last sample was taken; the epoch if none was.
    std::chrono::steady_clock::time_point last_sample() const {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(last_sample_.load()));
    }

    eprosima::fastdds::dds::DataReader* reader = nullptr;

  private:
    bool vouched(const eprosima::fastdds::dds::SampleInfo& info);
    void deliver();

    Delivery& delivery_;
    MessageHandler handler_;
    const std::string topic_;
    security::SourceBinding* binding_;
    wire::Message message_;
    std::atomic<std::chrono::steady_clock::rep> last_sample_{0};
};

}  // namespace korvan
