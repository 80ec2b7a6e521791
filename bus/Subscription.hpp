// A reader on one topic, handing each message it takes to its handler.
#pragma once

#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>

#include "Delivery.hpp"
#include "Korvan.hpp"
#include "WireFormat.hpp"

namespace korvan {

class Subscription : public eprosima::fastdds::dds::DataReaderListener {
  public:
    Subscription(Delivery& delivery, MessageHandler handler)
        : delivery_(delivery), handler_(std::move(handler)) {}

    void on_data_available(eprosima::fastdds::dds::DataReader* reader) override;

    eprosima::fastdds::dds::DataReader* reader = nullptr;

  private:
    void deliver();

    Delivery& delivery_;
    MessageHandler handler_;
    wire::Message message_;
};

}  // namespace korvan
